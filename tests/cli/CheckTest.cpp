// updater-cli check: the loader's messages, then the data section walked as
// a transfer reads it, on good files and on one malformed file per fault.

#include "CliTest.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Header for one target. The tests append the data section, which starts at offset 42, right after
// the last newline.
const std::string kOneTarget = "Firmwareupdate-Fileformat-V1.00\n01\n01 One\n";
// Block 1 is 0x0A = 10 bytes: one record with the two-byte length 00 08 and 8 data bytes. Block 2
// is 7 bytes: 00 01 AA takes 3 and 00 02 BB CC takes 4. The closing 00 stands where a third block
// id would be and ends the data.
const std::string kWorkedExample = "Firmwareupdate-Fileformat-V1.00\n02\n01 Controller firmware\n02 Display firmware\n"
                                   "01\n0000000A\n00 08 10 20 30 40 50 60 70 80\n02\n00000007\n00 01 AA 00 02 BB CC\n00\n";

std::string WithCrLf(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

} // namespace

TEST(CheckTest, AcceptsWellFormedFilesAndListsTheirBlocks)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines; // expected on stdout
    };
    // The 17 bytes are 10 + 7, so the two-byte length in front of each record is counted with its
    // data: 11 data bytes plus 3 times 2.
    const std::vector<std::string> workedLines = {
        "Targets declared: 2\n", "  Appl 1: ID=1  Controller firmware\n", "  Appl 2: ID=2  Display firmware\n",
        "  block 1: id 1 (0x01), length 10, 1 record\n", "  block 2: id 2 (0x02), length 7, 2 records\n",
        "OK: the end marker follows; a transfer sends 2 of 2 targets, 3 records, 17 bytes\n"};
    // Fields have a fixed number of digits, two for an id or a byte and eight for a length, so
    // they need no blanks between them: 010000000A0008 is id 01, length 0000000A, record length
    // 0008. Reading stops at the end marker, so the zz behind it is no error. Fewer blocks than
    // declared targets are accepted.
    const Case cases[] = {
        {"worked example", kWorkedExample, workedLines},
        {"CR LF line ends", WithCrLf(kWorkedExample), workedLines},
        {"data fields back to back",
         "Firmwareupdate-Fileformat-V1.00\n02\n01 Controller firmware\n02 Display firmware\n"
         "010000000A0008102030405060708002000000070001AA0002BBCC00",
         workedLines},
        {"lower-case digits, text after the end marker",
         "Firmwareupdate-Fileformat-V1.00\n02\n01 Controller firmware\n02 Display firmware\n"
         "01 0000000a 00 08 10 20 30 40 50 60 70 80 02 00000007 00 01 aa 00 02 bb cc 00 never read: zz\n",
         workedLines},
        {"no targets", "Firmwareupdate-Fileformat-V1.00\n00\n00\n",
         {"Targets declared: 0\n", "  none\n", "OK: the end marker follows; a transfer sends 0 of 0 targets"}},
        {"fewer blocks than targets",
         "Firmwareupdate-Fileformat-V1.00\n02\n01 A\n02 B\n01 00000003 00 01 FF 00\n",
         {"  block 1: id 1 (0x01), length 3, 1 record\n", "a transfer sends 1 of 2 targets"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("good.upd", c.content);
        const RunResult r = Cli({"check", path});
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 0) << r.out;
        for (const auto& line : c.lines)
            EXPECT_TRUE(Contains(r.out, line)) << "missing: " << line << "\nin:\n" << r.out;
    }
}

TEST(CheckTest, HeaderRejectedWithTheLoadersMessages)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content; // nothing: the file does not exist
        std::string out;                    // "%s" stands for the path
    };
    const std::string badFormat = "Error: wrong Fileformat in %s.\n";
    // An empty file gets the format message twice, a file with a wrong tag only once. In the
    // version case the tag matches and just V1.0 differs from V1.00, which has a message of its
    // own.
    const Case cases[] = {
        // The loader's words, then a line that says why, as flash gives it.
        {"missing file", std::nullopt, "Error: File '%s' not found.\n%s: No such file or directory\n"},
        {"empty file", "", badFormat + badFormat},
        {"no tag", "Firmware-Fileformat-V1.00\n00\n00\n", badFormat},
        {"wrong version", "Firmwareupdate-Fileformat-V1.0\n00\n00\n",
         "Error: V1.0 is wrong Version of Updatefile\n%s.\nExpected V1.00 !\n"},
        {"target count unreadable", "Firmwareupdate-Fileformat-V1.00\nZZ\n", badFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.content ? dir.Write("bad.upd", *c.content) : dir.Path() + "absent.upd";
        std::string expected = c.out;
        // Fills in each %s, as the missing-file text has two. The path must not contain %s itself,
        // or the search would keep finding it.
        for (size_t at; (at = expected.find("%s")) != std::string::npos;)
            expected.replace(at, 2, path);
        const RunResult r = Cli({"check", path});
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2);
        EXPECT_EQ(r.out, expected);
    }
}

TEST(CheckTest, UnreadableTargetLineFailsAlthoughTheDataSectionIsFine)
{
    TempDir dir;
    // One target is declared and its line has no hexadecimal id; the 00 after it is a complete
    // data section without blocks.
    const std::string path = dir.Write("t.upd", "Firmwareupdate-Fileformat-V1.00\n01\nZZ name\n00\n");
    const RunResult r = Cli({"check", path});
    ASSERT_TRUE(r.status);
    EXPECT_EQ(*r.status, 2);
    EXPECT_EQ(r.out.rfind("Error: wrong Fileformat in " + path + ".\n", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "Error: " + path + ": the header has target lines that cannot be read")) << r.out;
}

TEST(CheckTest, MalformedDataSectionNamesTheBlockAndTheOffset)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        unsigned block;     // counted from 1, as the line shows it
        std::string at;     // the offset is where this text starts, plus `delta`;
        size_t delta;       // empty `at`: the end of the file
        std::string phrase;
    };
    // A field that cannot be read is reported where it starts, one with a bad value just behind
    // it: after the 42 header bytes, ZZ is at 42, while the length 00000000 starts at 45 and is
    // reported at 53. The limit 262144 is 0x00040000, so 00040001 is one too many. In the last row
    // the empty record 00 00 is accepted and leaves one byte, too few for the next two-byte
    // length.
    const Case cases[] = {
        {"block id not hex", kOneTarget + "ZZ\n", 1, "ZZ", 0,
         "block target id or end marker missing or not hexadecimal"},
        {"no end marker", kOneTarget + "01 00000002 00 00\n", 2, "", 0,
         "block target id or end marker missing or not hexadecimal"},
        {"more blocks than targets", kOneTarget + "01 00000002 00 00\n02 00000002 00 00\n00\n", 2, "\n02 ", 3,
         "more data blocks than targets in the header (id 2)"},
        {"length not hex", kOneTarget + "01 XYZ\n", 1, "XYZ", 0, "block length missing or not hexadecimal"},
        {"length 0", kOneTarget + "01 00000000\n00\n", 1, "00000000", 8,
         "block length out of range (0, allowed 1 to 262144)"},
        {"length above the buffer", kOneTarget + "01 00040001\n00\n", 1, "00040001", 8,
         "block length out of range (262145, allowed 1 to 262144)"},
        {"file ends inside a block", kOneTarget + "01 00000004 00 02 AA\n", 1, "", 0,
         "data byte missing or not hexadecimal (after 3 bytes)"},
        {"data byte not hex", kOneTarget + "01 00000004 00 02 AA QQ\n00\n", 1, "QQ", 0,
         "data byte missing or not hexadecimal (after 3 bytes)"},
        {"record runs past the block", kOneTarget + "01 00000004 00 05 AA BB\n00\n", 1, "BB", 2,
         "records do not cover the block exactly (record at block offset 0)"},
        {"one byte left where a length begins", kOneTarget + "01 00000003 00 00 7E\n00\n", 1, "7E", 2,
         "records do not cover the block exactly (record at block offset 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("bad.upd", c.content);
        // The first match in the file counts, so the text must not occur earlier: "\n02 " carries
        // its newline because "02 " alone would match the end of the length 00000002. At the end
        // of the file the offset is the file size, final newline included.
        const size_t offset = c.at.empty() ? c.content.size() : c.content.find(c.at) + c.delta;
        const RunResult r = Cli({"check", path});
        ASSERT_TRUE(r.status);
        EXPECT_EQ(*r.status, 2);
        const std::string line = "Error: " + path + ": block " + std::to_string(c.block) + " at offset "
                                 + std::to_string(offset) + ": " + c.phrase + "\n";
        EXPECT_TRUE(Contains(r.out, line)) << "expected: " << line << "got:\n" << r.out;
        EXPECT_FALSE(Contains(r.out, "OK:")) << r.out;
    }
}

// A link in DIR named like a dump is replaced by the dump; the file it points
// to (anything of the user's) is never written.
TEST(CheckTest, DumpReplacesALinkInsteadOfWritingThroughIt)
{
    TempDir dir;
    const std::string file = dir.Write("good.upd", kWorkedExample);
    const std::string precious = dir.Write("precious", "keep me\n");
    std::filesystem::create_directory(dir.Path() + "dump");
    // One link points to an existing file and one to nothing; writing through the second would
    // create the file absent.
    std::filesystem::create_symlink(precious, dir.Path() + "dump/block00-id01.bin");
    std::filesystem::create_symlink(dir.Path() + "absent", dir.Path() + "dump/block01-id02.bin");

    const RunResult r = Cli({"check", "--dump-records", dir.Path() + "dump", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(dir.Read("precious"), "keep me\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "absent"));
    // The file names count blocks from 0, while the messages count from 1. The explicit lengths
    // are needed because the data starts with a zero byte, which would end a plain C string.
    for (const auto& [name, block] : {std::pair{"block00-id01.bin", std::string("\x00\x08\x10\x20\x30\x40\x50\x60\x70\x80", 10)},
                                      std::pair{"block01-id02.bin", std::string("\x00\x01\xAA\x00\x02\xBB\xCC", 7)}}) {
        SCOPED_TRACE(name);
        // symlink_status does not follow links, so a link still in place would fail here even if
        // its target is a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.Path() + "dump/" + name)));
        EXPECT_EQ(dir.Read(std::string("dump/") + name), block);
    }
}

// A dump that cannot be written whole (here a file size limit; a full disk
// fails the same way) is named with the system's reason, and no half-written
// or temporary file is left; the dumps before it are whole.
TEST(CheckTest, FailedDumpSaysWhyAndLeavesNoPartialFile)
{
    TempDir dir;
    // The block length 0x9C44 is 40004: two records of 2 + 20000 bytes, with 0x4E20 = 20000.
    // Length and loop counts have to change together, or the records no longer cover the block
    // exactly.
    std::string large = "01\n00009C44\n";
    for (int record = 0; record < 2; ++record) {
        large += "4E 20";
        for (int i = 0; i < 20000; ++i)
            large += (i % 32 == 0 ? "\n" : " ") + std::string(i % 3 ? "A5" : "5A");
        large += "\n";
    }
    // The small block comes first, so one complete dump exists before the large one fails. Its id
    // is 2, which shows that the block number in a dump's name follows file order and not the id.
    const std::string file = dir.Write("large.upd", "Firmwareupdate-Fileformat-V1.00\n02\n02 Small\n01 Large\n"
                                                    "02\n00000003\n00 01 7E\n"
                                                    + large + "00\n");
    // Without the limit the file passes, so the failure below comes from writing the dump and not
    // from the file's content.
    ASSERT_EQ(Cli({"check", file}).status, 0);

    const RunResult r = CliWithFileSizeLimit(16, {"check", "--dump-records", dir.Path() + "dump", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "cannot write '" + dir.Path() + "dump/block01-id01.bin': " + std::strerror(EFBIG)))
        << r.err;
    EXPECT_EQ(dir.Read("dump/block00-id02.bin"), std::string("\x00\x01\x7E", 3));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path() + "dump"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"block00-id02.bin"});
}
