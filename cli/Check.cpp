#include "app/Settings.h"
#include "app/UpdaterDlg.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Files.h"
#include "cli/TerminalFrontEnd.h"
#include "cli/Text.h"
#include "transfer/DataSection.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

namespace {

constexpr std::array kCheckOptions{
    OptionDef{"dump-records", 'd', true},
    OptionDef{"help", 'h', false},
};

std::string Hex2(int value)
{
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
    const auto dumpDir = opts.Get("dump-records");
    if (dumpDir) {
        std::error_code ec;
        const std::filesystem::path dir(std::u8string(dumpDir->begin(), dumpDir->end())); // UTF-8 on every platform
        std::filesystem::create_directories(dir, ec);
        if (ec || !std::filesystem::is_directory(dir)) {
            std::fprintf(stderr, "updater-cli check: cannot make the folder '%s': %s\n", dumpDir->c_str(),
                         ec ? ec.message().c_str() : "a file of that name is in the way");
            return kExitFailure;
        }
    }

    // The loader exactly as the dialog runs it, with its messages on stdout.
    TerminalFrontEnd ui(ProgressMode::None);
    CUpdaterDlg dlg(ui);
    ui.Attach(dlg);
    ui.SetFileField(file);
    const bool loaded = dlg.LoadUpdateFile();
    if (!loaded) {
        dlg.CloseUpdateFile();
        return kExitFailure;
    }
    const bool headerClean = ui.Messages().empty();

    PrintOut("File: " + TerminalSafe(file));
    PrintOut("Targets declared: " + std::to_string(dlg.m_nTargets));
    for (const auto& row : ui.Rows())
        PrintOut("  " + TerminalSafe(row.description));

    std::string dumpError;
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
    const DataSectionSummary summary = WalkDataSection(*dlg.m_pFile, rows, dump);
    dlg.CloseUpdateFile();

    PrintOut("Data blocks:");
    size_t bytes = 0, records = 0;
    for (size_t k = 0; k < summary.blocks.size(); ++k) {
        const auto& b = summary.blocks[k];
        PrintOut("  block " + std::to_string(k + 1) + ": id " + std::to_string(b.id) + " (0x" + Hex2(b.id)
              + "), length " + std::to_string(b.length) + ", " + std::to_string(b.records)
              + (b.records == 1 ? " record" : " records"));
        bytes += b.length;
        records += b.records;
    }
    if (summary.blocks.empty())
        PrintOut("  none");

    if (!summary.Ok()) {
        PrintOut("Error: " + TerminalSafe(file) + ": " + summary.error.Describe());
        return kExitFailure;
    }
    if (!dumpError.empty()) {
        std::fprintf(stderr, "updater-cli check: %s\n", dumpError.c_str());
        return kExitFailure;
    }
    if (!headerClean) {
        PrintOut("Error: " + TerminalSafe(file) + ": the header has target lines that cannot be read (see above)");
        return kExitFailure;
    }
    PrintOut("OK: the end marker follows; a transfer sends " + std::to_string(summary.blocks.size()) + " of "
          + std::to_string(dlg.m_nTargets) + " targets, " + std::to_string(records) + " records, "
          + std::to_string(bytes) + " bytes");
    return kExitOk;
}
