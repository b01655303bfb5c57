/*
 * Loads an update file through the dialog's own loader, walks its data section and reports what it
 * holds, optionally writing each block to a folder. Arguments are settled first, then the dump
 * folder, the loader and the blocks. Findings gather in one CheckReport, printed as JSON under
 * --json, while the `out` lambda prints lines for people otherwise. The verdict on the blocks
 * waits until they are listed, so a malformed file still shows those that were read.
 */
#include "app/Files.h"
#include "app/Settings.h"
#include "app/UpdaterDlg.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "runner/ErrorCodes.h"
#include "runner/JsonWriter.h"
#include "terminal/TerminalFrontEnd.h"
#include "terminal/Text.h"
#include "transfer/DataSection.h"
#include "updatefile/Sha256.h"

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
    // The count the header declares; it can exceed targets.size(), which stops at MAX_TARGETS.
    unsigned targetsDeclared = 0;
    std::vector<std::pair<int, std::string>> targets;
    std::vector<DataSectionSummary::Block> blocks;
    std::string error;   // the code (ErrorCodes.h); empty when the file is sound
    std::string message; // why, for people
    // What the loader said, in order, plus one line of our own when the file could not be opened.
    std::vector<std::string> messages;

    // "ok" is derived from `error`, so a failing run must set `error` before it calls this.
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

} // namespace

int RunCheck(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kCheckOptions, opts))
        return UsageError("check", *error);
    // Looked at before the positionals are counted, so that --help works without a file.
    if (opts.Has("help")) {
        PrintHelp(kCheckHelp);
        return kExitOk;
    }
    if (opts.positionals.size() != 1)
        return UsageError("check", opts.positionals.empty() ? "no update file given"
                                                            : "give one update file, not " + std::to_string(opts.positionals.size()));
    const std::string& file = opts.positionals[0];
    const auto dumpDir = opts.Get("dump-records");
    if (dumpDir) {
        // The folder is made before the file is loaded, so a bad folder ends the run early. One
        // that already exists is no error.
        std::error_code ec;
        const std::filesystem::path dir(std::u8string(dumpDir->begin(), dumpDir->end())); // UTF-8 on every platform
        std::filesystem::create_directories(dir, ec);
        if (ec || !std::filesystem::is_directory(dir)) {
            std::fprintf(stderr, "updater-cli check: cannot make the folder '%s': %s\n", dumpDir->c_str(),
                         ec ? ec.message().c_str() : "a file of that name is in the way");
            return kExitFailure;
        }
    }

    const bool json = opts.Has("json");
    CheckReport report;
    report.file = file;
    // Lines for people, or nothing when the JSON document says it all.
    const auto out = [json](const std::string& line) {
        if (!json)
            PrintOut(line);
    };
    // Prints only the JSON document; without --json the reason must already have been printed by
    // the caller.
    const auto fail = [&](const std::string& code, const std::string& why) {
        if (json) {
            report.error = code;
            report.message = why;
            PrintOut(report.Json());
        }
        return kExitFailure;
    };

    // The loader exactly as the dialog runs it, with its messages on stdout.
    TerminalFrontEnd ui(ProgressMode::None);
    ui.SetPrintMessages(!json);
    // The dialog and its front end refer to each other: `ui` is declared first so that it outlives
    // `dlg`, and is attached before the file field is set and the load starts.
    CUpdaterDlg dlg(ui);
    ui.Attach(dlg);
    ui.SetFileField(file);
    const bool loaded = dlg.LoadUpdateFile();
    report.messages = ui.Messages();
    if (!loaded) {
        dlg.CloseUpdateFile();
        // Taken before the extra line below is added, so that `message` stays the loader's own
        // words.
        const std::string loaderSaid = report.messages.empty() ? "" : WithoutLineEnd(report.messages.back());
        // The loader says "not found" for every file it cannot open; a
        // second line says what is wrong with this one, as flash does.
        if (dlg.m_loadFailure == LoadFailure::CannotOpen) {
            // Only the error matters here, so the limit is 0 and no content is kept.
            if (const FileRead read = ReadRegularFile(file, 0); !read.error.empty()) {
                report.messages.push_back(file + ": " + read.error);
                out(TerminalSafe(report.messages.back()));
            }
        }
        const std::string why = loaderSaid.empty() ? "the file cannot be loaded" : loaderSaid;
        return fail(LoadFailureCode(dlg.m_loadFailure, file), why);
    }
    // A load can succeed and still leave messages about target lines. That is remembered here and
    // judged last, after the blocks have been walked and listed.
    const bool headerClean = ui.Messages().empty();
    report.sha256 = FileSha256(file).value_or("");
    report.targetsDeclared = dlg.m_nTargets;
    // The declared count may be larger than the tables, so MAX_TARGETS bounds the index too. The
    // same k picks the id and its row.
    for (unsigned k = 0; k < dlg.m_nTargets && k < MAX_TARGETS; ++k)
        report.targets.emplace_back(dlg.m_nTargetId[k], WithoutLineEnd(ui.Rows()[k].description));

    out("File: " + TerminalSafe(file));
    out("Targets declared: " + std::to_string(dlg.m_nTargets));
    for (const auto& row : ui.Rows())
        out("  " + TerminalSafe(row.description));

    std::string dumpError;
    size_t visited = 0;
    // Stays empty without --dump-records, and the walk then only gathers the summary.
    BlockVisitor dump;
    if (dumpDir) {
        dump = [&](const DataSectionSummary::Block& block, const uint8_t* data) {
            const bool endsInSeparator = !dumpDir->empty() && (dumpDir->back() == '/' || dumpDir->back() == kSeparator);
            // Folder "out" and a first block with id 10 give "out/block00-id0A.bin". File numbers
            // start at 0, while the list printed below starts at 1. `visited` advances even after
            // a failed write, so a number always tells the block's position.
            const std::string path = *dumpDir + (endsInSeparator ? "" : "/") + DumpFileName(visited++, block.id);
            // A link named like a dump is replaced, never written through: its
            // target may be any file of the user's.
            if (dumpError.empty())
                WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(data), block.length),
                                    LinkAtPath::Replace, dumpError);
        };
    }
    const unsigned rows = std::min<unsigned>(dlg.m_nTargets, MAX_TARGETS);
    // The walk reads from m_pFile, so the file may be closed only after it; the summary is all
    // that is used from there on.
    const DataSectionSummary summary = WalkDataSection(*dlg.m_pFile, rows, dump);
    dlg.CloseUpdateFile();

    out("Data blocks:");
    size_t bytes = 0, records = 0;
    for (size_t k = 0; k < summary.blocks.size(); ++k) {
        const auto& b = summary.blocks[k];
        out("  block " + std::to_string(k + 1) + ": id " + std::to_string(b.id) + " (0x" + Hex2(b.id)
              + "), length " + std::to_string(b.length) + ", " + std::to_string(b.records)
              + (b.records == 1 ? " record" : " records"));
        bytes += b.length;
        records += b.records;
    }
    if (summary.blocks.empty())
        out("  none");

    // Copied before the verdicts, so the JSON of a failing run carries the blocks too.
    report.blocks = summary.blocks;
    if (!summary.Ok()) {
        out("Error: " + TerminalSafe(file) + ": " + summary.error.Describe());
        return fail("file_malformed", summary.error.Describe());
    }
    // A malformed file is reported ahead of a failed dump. This reason goes to standard error with
    // or without --json, and under --json also into the document.
    if (!dumpError.empty()) {
        std::fprintf(stderr, "updater-cli check: %s\n", dumpError.c_str());
        return fail("dump_failed", dumpError);
    }
    if (!headerClean) {
        out("Error: " + TerminalSafe(file) + ": the header has target lines that cannot be read (see above)");
        return fail("file_malformed", "the header has target lines that cannot be read");
    }
    // Reached only when the blocks, the dump and the header all passed. Two blocks of 128 and 64
    // bytes in a file of three targets read "2 of 3 targets" and "192 bytes".
    out("OK: the end marker follows; a transfer sends " + std::to_string(summary.blocks.size()) + " of "
          + std::to_string(dlg.m_nTargets) + " targets, " + std::to_string(records) + " records, "
          + std::to_string(bytes) + " bytes");
    // The failing paths print their document in `fail`; this is the one for success.
    if (json)
        PrintOut(report.Json());
    return kExitOk;
}
