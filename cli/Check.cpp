#include "app/Files.h"
#include "app/Settings.h"
#include "app/UpdaterDlg.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Signatures.h"
#include "record/JsonWriter.h"
#include "runner/ErrorCodes.h"
#include "terminal/TerminalFrontEnd.h"
#include "terminal/Text.h"
#include "transfer/DataSection.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::array kCheckOptions{
    OptionDef{"dump-records", 'd', true},
    OptionDef{"json", 'j', false},
    kTrustedKeyOption,
    kRequireSignatureOption,
    OptionDef{"help", 'h', false},
};

std::string Hex2(int value)
{
    // The mask keeps the low byte, so the result is two digits for any int: 10 gives "0A", 300
    // gives "2C".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
    return buf;
}

// Named as updater-sim names what it received, so the two folders compare
// file by file.
std::string DumpFileName(size_t block, int id)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "block%02zu-id%s.bin", block, Hex2(id).c_str());
    return buf;
}

// check --json: one document for every ending.
struct CheckReport {
    std::string file;
    std::string sha256;
    std::optional<SignatureFacts> signature;
    // The count the header declares; it can exceed targets.size(), which stops at MAX_TARGETS.
    unsigned targetsDeclared = 0;
    std::vector<std::pair<int, std::string>> targets;
    std::vector<DataSectionSummary::Block> blocks;
    std::string error;   // the code (ErrorCodes.h); empty when the file is sound
    std::string message; // why, for people
    // What the loader said, in order, plus one line of our own when the file could not be opened.
    std::vector<std::string> messages;

    std::string Json() const
    {
        JsonArray targetList, blockList, messageList;
        for (const auto& [id, description] : targets)
            targetList.Json(JsonObject().Number("id", id).Text("description", description).Done());
        for (const auto& b : blocks)
            blockList.Json(JsonObject().Number("id", b.id).Number("length", b.length).Number("records", b.records).Done());
        for (const auto& m : messages)
            messageList.Text(m);
        return JsonObject()
            .StandAlone()
            .Text("file", file)
            .TextOrNull("sha256", sha256)
            .Json("signature", SignatureJson(signature))
            .Number("targets_declared", targetsDeclared)
            .Json("targets", targetList.Done())
            .Json("blocks", blockList.Done())
            .Json("ok", error.empty() ? "true" : "false")
            .TextOrNull("error", error)
            .TextOrNull("message", message)
            .Json("messages", messageList.Done())
            .Done();
    }
};

// Where check's results go: lines for people as it goes, or with --json
// nothing but one document at the end, whatever the ending.
struct CheckOutput {
    bool json = false;
    CheckReport report;

    void Line(const std::string& line) const
    {
        if (!json)
            PrintOut(line);
    }
    int Fail(const std::string& code, const std::string& why)
    {
        if (json) {
            report.error = code;
            report.message = why;
            PrintOut(report.Json());
        }
        return kExitFailure;
    }
    int Pass() const
    {
        if (json)
            PrintOut(report.Json());
        return kExitOk;
    }
};

// Made before the file is read: a folder that cannot be made stops check
// before it prints anything.
bool MakeDumpFolder(const std::string& dumpDir)
{
    std::error_code ec;
    const std::filesystem::path dir(std::u8string(dumpDir.begin(), dumpDir.end())); // UTF-8 on every platform
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        std::fprintf(stderr, "updater-cli check: cannot make the folder '%s': %s\n", dumpDir.c_str(),
                     ec ? ec.message().c_str() : "a file of that name is in the way");
        return false;
    }
    return true;
}

// The loader has refused the header and shown why; the file is closed again.
int ReportRefusedHeader(CUpdaterDlg& dlg, const std::string& file, CheckOutput& out)
{
    dlg.CloseUpdateFile();
    const auto& messages = out.report.messages;
    const std::string loaderSaid = messages.empty() ? "" : WithoutLineEnd(messages.back());
    // The loader says "not found" for every file it cannot open; a
    // second line says what is wrong with this one, as flash does.
    if (dlg.m_loadFailure == LoadFailure::CannotOpen) {
        if (const FileRead read = ReadRegularFile(file, 0); !read.error.empty()) {
            out.report.messages.push_back(file + ": " + read.error);
            out.Line(TerminalSafe(out.report.messages.back()));
        }
    }
    const std::string why = loaderSaid.empty() ? "the file cannot be loaded" : loaderSaid;
    return out.Fail(LoadFailureCode(dlg.m_loadFailure, file), why);
}

void ReportHeader(const CUpdaterDlg& dlg, const TerminalFrontEnd& ui, const std::string& file, CheckOutput& out)
{
    out.report.targetsDeclared = dlg.m_nTargets;
    for (unsigned k = 0; k < dlg.m_nTargets && k < MAX_TARGETS; ++k)
        out.report.targets.emplace_back(dlg.m_nTargetId[k], WithoutLineEnd(ui.Rows()[k].description));

    out.Line("File: " + TerminalSafe(file));
    // As the dialogs show it under the file: the signer, "Not signed", or why it is refused.
    out.Line(TerminalSafe(SignerLine(dlg.m_release->verdict)));
    out.Line("Targets declared: " + std::to_string(dlg.m_nTargets));
    for (const auto& row : ui.Rows())
        out.Line("  " + TerminalSafe(row.description));
}

// Walks the data section from where the loader left the file, as a transfer
// reads it, writing each sound block into `dumpDir` when given; the first
// write that fails is left in `dumpError` and no further block is written.
// The file is closed afterwards.
DataSectionSummary WalkBlocks(CUpdaterDlg& dlg, const std::optional<std::string>& dumpDir, std::string& dumpError)
{
    size_t visited = 0;
    BlockVisitor dump;
    if (dumpDir) {
        dump = [&](const DataSectionSummary::Block& block, const uint8_t* data) {
            const bool endsInSeparator = !dumpDir->empty() && (dumpDir->back() == '/' || dumpDir->back() == kSeparator);
            const std::string path = *dumpDir + (endsInSeparator ? "" : "/") + DumpFileName(visited++, block.id);
            // A link named like a dump is replaced, never written through: its
            // target may be any file of the user's.
            if (dumpError.empty())
                WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(data), block.length),
                                    LinkAtPath::Replace, dumpError);
        };
    }
    const unsigned rows = std::min<unsigned>(dlg.m_nTargets, MAX_TARGETS);
    DataSectionSummary summary = WalkDataSection(*dlg.m_pFile, rows, dump);
    dlg.CloseUpdateFile();
    return summary;
}

void ReportBlocks(const DataSectionSummary& summary, CheckOutput& out)
{
    out.Line("Data blocks:");
    for (size_t k = 0; k < summary.blocks.size(); ++k) {
        const auto& b = summary.blocks[k];
        out.Line("  block " + std::to_string(k + 1) + ": id " + std::to_string(b.id) + " (0x" + Hex2(b.id)
                 + "), length " + std::to_string(b.length) + ", " + std::to_string(b.records)
                 + (b.records == 1 ? " record" : " records"));
    }
    if (summary.blocks.empty())
        out.Line("  none");
    out.report.blocks = summary.blocks;
}

// What a transfer of the sound file would send.
std::string SendsLine(const DataSectionSummary& summary, unsigned targetsDeclared)
{
    size_t bytes = 0, records = 0;
    for (const auto& b : summary.blocks) {
        bytes += b.length;
        records += b.records;
    }
    return "OK: the end marker follows; a transfer sends " + std::to_string(summary.blocks.size()) + " of "
           + std::to_string(targetsDeclared) + " targets, " + std::to_string(records) + " records, "
           + std::to_string(bytes) + " bytes";
}

} // namespace

int RunCheck(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kCheckOptions, opts))
        return UsageError("check", *error);
    if (opts.Has("help")) {
        PrintHelp(kCheckHelp);
        return kExitOk;
    }
    if (opts.positionals.size() != 1)
        return UsageError("check", opts.positionals.empty() ? "no update file given"
                                                            : "give one update file, not " + std::to_string(opts.positionals.size()));
    const std::string& file = opts.positionals[0];
    std::string error;
    const auto policy = LoadSignaturePolicy(opts, error);
    if (!policy)
        return UsageError("check", error);
    const auto dumpDir = opts.Get("dump-records");
    if (dumpDir && !MakeDumpFolder(*dumpDir))
        return kExitFailure;

    CheckOutput out;
    out.json = opts.Has("json");
    out.report.file = file;

    // The loader exactly as the dialog runs it, with its messages on stdout.
    TerminalFrontEnd ui(ProgressMode::None);
    ui.SetPrintMessages(!out.json);
    CUpdaterDlg dlg(ui);
    ui.Attach(dlg);
    ui.SetFileField(file);
    dlg.m_trustStore = policy->store;
    dlg.m_bRequireSignature = policy->requireSignature;
    const bool loaded = dlg.LoadUpdateFile();
    out.report.messages = ui.Messages();
    // The digest and signer of the bytes checked: the file is not read again.
    if (dlg.m_release) {
        out.report.sha256 = dlg.m_release->sha256;
        out.report.signature = SignerFacts(dlg.m_release->verdict);
    }
    if (!loaded)
        return ReportRefusedHeader(dlg, file, out);
    const bool headerClean = ui.Messages().empty();
    ReportHeader(dlg, ui, file, out);

    std::string dumpError;
    const DataSectionSummary summary = WalkBlocks(dlg, dumpDir, dumpError);
    ReportBlocks(summary, out);

    if (!summary.Ok())
        out.Line("Error: " + TerminalSafe(file) + ": " + summary.error.Describe());
    // A transfer refuses the signature before it reads a block: its code first.
    if (const SignatureVerdict& verdict = dlg.m_release->verdict; !verdict.Allowed()) {
        out.Line("Error: the signature is refused (see above): a transfer sends nothing of this file");
        return out.Fail(SignatureFailureCode(verdict.failure), verdict.message);
    }
    if (!summary.Ok())
        return out.Fail("file_malformed", summary.error.Describe());
    if (!dumpError.empty()) {
        std::fprintf(stderr, "updater-cli check: %s\n", dumpError.c_str());
        return out.Fail("dump_failed", dumpError);
    }
    if (!headerClean) {
        out.Line("Error: " + TerminalSafe(file) + ": the header has target lines that cannot be read (see above)");
        return out.Fail("file_malformed", "the header has target lines that cannot be read");
    }
    out.Line(SendsLine(summary, dlg.m_nTargets));
    return out.Pass();
}
