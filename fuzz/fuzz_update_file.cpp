// The update file reader and the header loader, fed whole files.
//
// Checks, beyond ASan and UBSan: the loader shows exactly the messages, the
// target count and the descriptions that an independent reader of the format
// expects; m_nTargets never exceeds MAX_TARGETS and one row is built per
// target; the stream stops where the data section begins and `check`'s walk of
// the data section agrees with the independent reader; the file is closed
// again; the simulator's reader agrees on well-formed files. The stream's own
// reads are compared with the same reader, over bytes in memory.

#include "FuzzSupport.h"
#include "UpdateFileOracle.h"

#include "app/UpdaterDlg.h"
#include "sim/Simulator.h"
#include "transfer/DataSection.h"
#include "updatefile/UpdateFile.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// The length test comes first: with a shorter s the subtraction would wrap round and compare would
// throw.
bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts the two shapes of message the loader may show, each quoting the path it was given. It
// judges the form alone; whether a message was due for these bytes is settled by the comparison
// with the oracle in CheckLoad.
bool KnownLoaderMessage(const std::string& text, const std::string& path)
{
    if (text == "Error: wrong Fileformat in " + path + ".\n")
        return true;
    const std::string tail = " is wrong Version of Updatefile\n" + path + ".\nExpected V1.00 !";
    if (text.rfind("Error: ", 0) == 0 && EndsWith(text, tail)) {
        // 7 is the length of "Error: ", so the token is what lies between that prefix and the
        // tail. If the two overlap in their shared blank, the length wraps to npos and the token
        // takes in the tail's own blanks, which the next test refuses. An empty token passes.
        const std::string token = text.substr(7, text.size() - 7 - tail.size());
        return token.find_first_of(" \t\n\v\f\r") == std::string::npos;
    }
    return false;
}

// The file at `path` must already hold exactly `bytes`: the dialog reads the file while the oracle
// reads the memory, and each difference between the two counts as a finding.
void CheckLoad(std::string_view bytes, const std::string& path)
{
    const oracle::Header expected = oracle::ReadHeader(bytes, path);

    DialogRig& rig = Rig();
    rig.Reset(nullptr);
    SilentFrontEnd& ui = rig.ui;
    CUpdaterDlg& dlg = rig.dlg;
    ui.fieldFileName = path;
    const bool loaded = dlg.LoadUpdateFile();

    // Comes before the exact comparison because it reports the text of a strange message, where
    // the comparison below reports just the two counts.
    for (const auto& m : ui.messages)
        FUZZ_CHECK(KnownLoaderMessage(m, path), "unknown message: " + m);
    FUZZ_CHECK(loaded == expected.accepted, std::string("load result ") + (loaded ? "true" : "false"));
    FUZZ_CHECK(ui.messages == expected.messages,
               std::to_string(ui.messages.size()) + " messages, expected " + std::to_string(expected.messages.size()));
    // Holds for a rejected header too: LoadUpdateFile leaves closing to its caller, and the walk
    // below goes on reading from this same stream.
    FUZZ_CHECK(dlg.m_pFile != nullptr, "the file was not left open for the caller");

    if (!loaded) {
        FUZZ_CHECK(dlg.m_nTargets == 0, "m_nTargets " + std::to_string(dlg.m_nTargets) + " after a rejected header");
        FUZZ_CHECK(!ui.rowsBuilt, "rows built for a rejected header");
    } else {
        FUZZ_CHECK(dlg.m_nTargets <= MAX_TARGETS, "m_nTargets " + std::to_string(dlg.m_nTargets));
        FUZZ_CHECK(dlg.m_nTargets == expected.targets, "m_nTargets " + std::to_string(dlg.m_nTargets));
        // The row count is tied to m_nTargets, and that to the oracle's count, before the loop
        // uses a row's index to look up the expected description.
        FUZZ_CHECK(ui.rowsBuilt && ui.rows.size() == dlg.m_nTargets,
                   std::to_string(ui.rows.size()) + " rows for " + std::to_string(dlg.m_nTargets) + " targets");
        for (size_t i = 0; i < ui.rows.size(); ++i)
            FUZZ_CHECK(ui.rows[i].description == expected.descriptions[i], "row " + std::to_string(i) + ": " +
                                                                              ui.rows[i].description);
        // Has to be tested before the walk, which is given no offset and so starts wherever the
        // header loader left the stream.
        FUZZ_CHECK(dlg.m_pFile->Offset() == expected.dataStart,
                   "data section at " + std::to_string(dlg.m_pFile->Offset()) + ", expected " +
                       std::to_string(expected.dataStart));

        // What `check` reports must agree with the independent reader.
        const oracle::DataSection section = oracle::ReadDataSection(bytes, expected.dataStart, expected.targets);
        // Counts the callbacks and is also the index of the next expected block. It is raised as
        // the block is fetched, so the message below names visited - 1.
        size_t visited = 0;
        const DataSectionSummary summary =
            WalkDataSection(*dlg.m_pFile, dlg.m_nTargets, [&](const DataSectionSummary::Block& block, const uint8_t* data) {
                FUZZ_CHECK(visited < section.blocks.size(), "a block the format does not hold");
                const oracle::Block& want = section.blocks[visited++];
                // The length is compared before std::equal runs, since std::equal reads
                // want.data.size() bytes from `data` and has no end for that side.
                FUZZ_CHECK(block.id == want.id && block.length == want.data.size() &&
                               std::equal(want.data.begin(), want.data.end(), data) &&
                               block.records == want.records.size(),
                           "block " + std::to_string(visited - 1) + " differs");
            });
        // Blocks are counted twice, as callbacks and as entries of the summary, and both must
        // match even when the walk fails. With two whole blocks and no end marker expected, both
        // counts must be 2 while Ok() is false.
        FUZZ_CHECK(visited == section.blocks.size() && summary.blocks.size() == section.blocks.size(),
                   std::to_string(summary.blocks.size()) + " blocks, expected " + std::to_string(section.blocks.size()));
        FUZZ_CHECK(summary.Ok() == section.endMarker, std::string("walk ") + (summary.Ok() ? "ok" : "failed") +
                                                          ": " + summary.error.Describe());
        FUZZ_CHECK(summary.Ok() || !summary.error.Ok(), "a walk that failed without a reason");
        // Equality is allowed: a fault found at the very end of the input has the file's size as
        // its offset.
        FUZZ_CHECK(summary.error.offset <= bytes.size(), "fault offset beyond the file");
        FUZZ_CHECK(summary.Ok() || !summary.error.Describe().empty(), "a fault without words");

        // The simulator's reader (updater-sim --file) must find the same
        // blocks in a file that is well-formed throughout.
        if (section.endMarker && expected.messages.empty()) {
            std::string error;
            const auto blocks = sim::ReadFileBlocks(path, &error);
            FUZZ_CHECK(blocks.has_value(), "the simulator rejects a well-formed file: " + error);
            FUZZ_CHECK(blocks->size() == section.blocks.size(), "the simulator finds " +
                                                                    std::to_string(blocks->size()) + " blocks");
            // The sizes were compared first, so k is valid in both lists. The oracle's id is
            // narrowed to a byte for this comparison, unlike in the walk above: an id of -1 has to
            // appear here as 255.
            for (size_t k = 0; k < blocks->size(); ++k)
                FUZZ_CHECK((*blocks)[k].id == static_cast<uint8_t>(section.blocks[k].id) &&
                               (*blocks)[k].data == section.blocks[k].data,
                           "the simulator reads block " + std::to_string(k) + " otherwise");
        }
    }

    // The header handlers close the file after every load, whatever its result.
    const std::vector<std::string> first = ui.messages;
    // The first load's messages are copied before this, so that the second load's can be compared
    // by themselves. OnOpen starts while the stream of the first load is still open and already
    // read past the header, and must neither be disturbed by it nor leave it behind.
    ui.messages.clear();
    dlg.OnOpen();
    FUZZ_CHECK(dlg.m_pFile == nullptr, "OnOpen left the file open");
    FUZZ_CHECK(ui.messages == first, "a second load of the same file showed other messages");
    FUZZ_CHECK(ui.rowsBuilt == loaded, "rows after the second load");
    rig.Reset(nullptr);
}

// The stream's reads, one after another as the input's own bytes choose them,
// against the independent reader. (The loader above reads through a file.)
void CheckStreamReads(std::string_view bytes)
{
    // The string is built from the view with its length, so NUL bytes in the input stay part of
    // the stream.
    auto memory = UpdateFileStream::FromBytes(std::string(bytes));
    FUZZ_CHECK(memory != nullptr, "cannot make a stream of the input");
    // This cursor and the stream make the same reads in step. A read that returns the right value
    // but consumes too much or too little is caught by the offset test of the next round.
    oracle::Cursor want(bytes);

    // The bound ends the loop even if reads stop advancing; 10 bytes of input allow 48 rounds. It
    // is 8 for empty input, so the end test still runs once and breaks before the modulo by
    // bytes.size() below.
    for (size_t step = 0; step < 4 * bytes.size() + 8; ++step) {
        const size_t at = want.Pos();
        FUZZ_CHECK(memory->Offset() == at,
                   "offset " + std::to_string(memory->Offset()) + ", expected " + std::to_string(at));
        FUZZ_CHECK(memory->AtEnd() == (at >= bytes.size()), "AtEnd");
        if (at >= bytes.size())
            break;
        // Adding `step` varies the choice even when a read has left the position where it was.
        const unsigned char choice = static_cast<unsigned char>(bytes[(at + step) % bytes.size()]);
        switch (choice % 4) {
        case 0: {
            // The preset text shows that a failed ReadLine leaves its argument alone: the expected
            // text is then still "kept".
            std::string a = "kept";
            const auto line = want.Line();
            FUZZ_CHECK(memory->ReadLine(a) == line.has_value(), "line read result");
            FUZZ_CHECK(a == line.value_or("kept"), "line read text");
            FUZZ_CHECK(a.size() < LINE_BUFFER_SIZE, "line of " + std::to_string(a.size()) + " bytes");
            FUZZ_CHECK(ReadToken(a) == oracle::Token(a, 0), "token of a line");
            // Ranges from 0 to a.size() inclusive, so reading a token from the very end is tried
            // as well: for "kept", a choice of 4 gives 4 % 5 = 4.
            const size_t start = choice % (a.size() + 1);
            FUZZ_CHECK(ReadToken(a, start) == oracle::Token(a, start), "token from " + std::to_string(start));
            const IdentificationResult ident = TestIdentificationLine(a);
            // The tag is looked for up to the first NUL only, so the expected result ignores a tag
            // behind one. Without a NUL, find gives npos and the whole line is used.
            const std::string_view text = std::string_view(a).substr(0, a.find('\0'));
            const size_t tag = text.find(kFormatTag);
            FUZZ_CHECK(ident.tagFound == (tag != std::string_view::npos), "tag test");
            if (ident.tagFound)
                FUZZ_CHECK(ident.token == oracle::Token(text, tag + kFormatTag.size()), "version token");
            break;
        }
        default: {
            // Remainder 1 reads width 2, remainder 2 width 8, and remainder 3 a width from 1 to 8
            // taken from the higher bits: for 23, 23 >> 2 is 5, so the width is 6.
            const int width = choice % 4 == 1 ? 2 : choice % 4 == 2 ? 8 : 1 + (choice >> 2) % 8;
            const auto expected = want.Hex(width);
            const auto a = memory->ReadHexField(width);
            FUZZ_CHECK(a == expected, "hex field of width " + std::to_string(width) + " at " +
                                                    std::to_string(at) + ": " +
                                                    (a ? std::to_string(*a) : std::string("none")) + ", expected " +
                                                    (expected ? std::to_string(*expected) : std::string("none")));
            // A minus sign uses up one of the two characters, so the lowest value is "-F" (-15)
            // and the highest "FF" (255).
            if (width == 2 && a)
                FUZZ_CHECK(*a >= -0xF && *a <= 0xFF, "width-2 value " + std::to_string(*a));
            break;
        }
        }
    }
}

} // namespace

// Runs the loader on a file built from the input, then the stream reads on the input itself.
// `bytes` is a view into `file`, which therefore has to live until CheckLoad returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = ScratchDir() + "input.upd";
    const std::string file = oracle::FileOfInput(data, size);
    WriteWholeFile(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
    const std::string_view bytes(file);

    // Taken once the input file is written. A descriptor left open by the checks would occupy this
    // number, and the lowest free one would then be higher at the end.
    const int freeFd = LowestFreeFd();
    CheckLoad(bytes, path);
    // In memory there is no chunk seam; the input as it came will do.
    CheckStreamReads(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(LowestFreeFd() == freeFd, "a file descriptor was left open");
    return 0;
}
