/*
 * Tests the update-file parser from single hex fields up to whole files, then checks SHA-256
 * digests. The parser tests hand bytes to a stream, read from it, and compare the result with the
 * expected value, often together with the offset or the bytes left over. WalkFile chains the field
 * and line reads into a full pass over header and data section, and the whole-file tests run it on
 * text held in memory and on a file on disk. A stream only moves forward here, so each check
 * relies on the reads before it having stopped at the right byte.
 */
#include "updatefile/Sha256.h"
#include "updatefile/UpdateFile.h"

#include "support/TempDir.h"
#include "support/WorkedExample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace {

// Takes a std::string rather than a C string, so cases with NUL bytes inside keep their full
// length.
std::unique_ptr<UpdateFileStream> Mem(const std::string& bytes)
{
    return UpdateFileStream::FromBytes(bytes);
}

// Everything left in the stream, by line reads.
std::string Rest(UpdateFileStream& s)
{
    std::string all, line;
    // Each line comes back with its line end, and an overlong line comes back in parts, so joining
    // them restores the exact bytes. A stream already at its end gives an empty string.
    while (s.ReadLine(line))
        all += line;
    return all;
}

// One block after hex decoding. The records inside data are not split up, and id is non-zero
// because 0 ends the walk.
struct DataBlock {
    int id;
    std::vector<uint8_t> data;
};

// Reads the header and walks the data section the way the transfer does:
// block id, length, bytes, until the end marker. Fails the test on any
// unreadable field.
std::vector<DataBlock> WalkFile(UpdateFileStream& s, unsigned* targets = nullptr)
{
    std::string line;
    EXPECT_TRUE(s.ReadLine(line));
    EXPECT_TRUE(TestIdentificationLine(line).Passes()) << line;
    const auto count = s.ReadHexField(2);
    EXPECT_TRUE(count.has_value());
    // EXPECT macros let the function run on after a failure, so count is tested before it is
    // dereferenced.
    for (int i = 0; count && i < *count; ++i) {
        EXPECT_TRUE(s.ReadHexField(2).has_value());
        // Takes the remainder of the target's line with its line end, so that the next hex field
        // starts on the following line. This needs the remainder to fit in one 79-byte line read.
        EXPECT_TRUE(s.ReadLine(line));
    }
    if (targets && count)
        *targets = static_cast<unsigned>(*count);
    std::vector<DataBlock> blocks;
    for (;;) {
        const auto id = s.ReadHexField(2);
        EXPECT_TRUE(id.has_value()) << "block id at byte offset " << s.Offset();
        // ASSERT macros need a void function, so this one returns by hand. The caller gets the
        // blocks completed so far, and the recorded failure already marks the test as failed.
        if (!id || *id == 0)
            return blocks;
        const auto length = s.ReadHexField(8);
        EXPECT_TRUE(length.has_value());
        if (!length)
            return blocks;
        DataBlock block{*id, {}};
        // The range of the length is not judged here: 0 or a negative value runs no iteration and
        // yields an empty block.
        for (int32_t i = 0; i < *length; ++i) {
            const auto byte = s.ReadHexField(2);
            EXPECT_TRUE(byte.has_value()) << "data byte " << i << " of block " << blocks.size();
            if (!byte)
                return blocks;
            // Keeps the low 8 bits: a field of "-5" has the value -5 and would be stored as 0xFB.
            block.data.push_back(static_cast<uint8_t>(*byte));
        }
        // Reached only when every byte was read, so a block that breaks off is not returned.
        blocks.push_back(std::move(block));
    }
}

// --- hex fields --------------------------------------------------------------

struct HexCase {
    // The strings end at their first NUL, so this table cannot hold inputs with NUL bytes.
    const char* input;
    int width;
    std::optional<int32_t> value;
    const char* rest; // what the next read meets
};

class HexField : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexField, ValueAndWhatStaysInTheStream)
{
    const HexCase& c = GetParam();
    auto s = Mem(c.input);
    EXPECT_EQ(s->ReadHexField(c.width), c.value);
    // The offset must equal the bytes consumed, which is input length minus rest length. For "  Z"
    // with rest "Z" that is 3 - 1 = 2, the two blanks skipped by a failed read. It has to be
    // checked before Rest, which moves the offset to the end.
    EXPECT_EQ(s->Offset(), std::string(c.input).size() - std::string(c.rest).size());
    EXPECT_EQ(Rest(*s), c.rest);
}

// How the width is spent, traced for "-0x10" with width 2: the minus takes one place, the prefix
// takes none, and the one place left goes to the digit 1. The value is -1 and "0" stays in the
// stream.
INSTANTIATE_TEST_SUITE_P(
    Rules, HexField,
    ::testing::Values(
        // digits, case, width limit
        HexCase{"0A", 2, 0x0A, ""}, HexCase{"aB", 2, 0xAB, ""}, HexCase{"0A1B", 2, 0x0A, "1B"},
        HexCase{"ABC", 2, 0xAB, "C"}, HexCase{"7", 2, 7, ""}, HexCase{"12345678", 8, 0x12345678, ""},
        HexCase{"123456789", 8, 0x12345678, "9"}, HexCase{"0000000a", 8, 10, ""},
        // 32-bit value
        HexCase{"FFFFFFFF", 8, -1, ""}, HexCase{"80000000", 8, INT32_MIN, ""},
        // white space skipped, the stopping character stays
        HexCase{" \t\r\n\v\f1b", 2, 0x1B, ""}, HexCase{"1 2", 2, 1, " 2"}, HexCase{"5G", 2, 5, "G"},
        HexCase{"00x1", 2, 0, "x1"},
        // sign counts toward the width; minus negates
        HexCase{"-5", 2, -5, ""}, HexCase{"-55", 2, -5, "5"}, HexCase{"+7F", 2, 7, "F"},
        HexCase{"-FFFFFFF", 8, -0x0FFFFFFF, ""}, HexCase{"-0", 2, 0, ""},
        // 0x prefix directly before the digits does not count
        HexCase{"0x1F", 2, 0x1F, ""}, HexCase{"0X1F2", 2, 0x1F, "2"}, HexCase{"-0x10", 2, -1, "0"},
        HexCase{"0x12345678", 8, 0x12345678, ""},
        // "0x" without a hex digit after it: the 0 is the digit
        HexCase{"0xZ", 2, 0, "xZ"}, HexCase{"0x", 2, 0, "x"}, HexCase{"0x 1", 2, 0, "x 1"},
        // failures consume only the white space
        HexCase{"", 2, std::nullopt, ""}, HexCase{" \n ", 8, std::nullopt, ""},
        HexCase{"G1", 2, std::nullopt, "G1"}, HexCase{"  Z", 2, std::nullopt, "Z"},
        HexCase{"-", 2, std::nullopt, "-"}, HexCase{"- 5", 2, std::nullopt, "- 5"},
        HexCase{"x1", 2, std::nullopt, "x1"}, HexCase{"+-1", 8, std::nullopt, "+-1"}),
    // "Width2_Space1Space2": the width, then the input spelled out.
    [](const auto& info) {
        // Test names must be unique and may hold only letters, digits and underscores, so signs
        // and white space are spelled out: "-5" with width 2 becomes "Width2_Minus5". An input
        // with any other punctuation needs a case of its own in the switch below.
        std::string name = "Width" + std::to_string(info.param.width) + "_";
        const std::string input = info.param.input;
        if (input.empty())
            name += "Empty";
        for (char c : input) {
            switch (c) {
            case ' ': name += "Space"; break;
            case '\t': name += "Tab"; break;
            case '\r': name += "Cr"; break;
            case '\n': name += "Lf"; break;
            case '\v': name += "Vt"; break;
            case '\f': name += "Ff"; break;
            case '-': name += "Minus"; break;
            case '+': name += "Plus"; break;
            default: name += c;
            }
        }
        return name;
    });

// --- line read ---------------------------------------------------------------

TEST(LineRead, StopsAfterLineEndAndKeepsIt)
{
    auto s = Mem(std::string("ab\r\ncd\nlast"));
    std::string line;
    ASSERT_TRUE(s->ReadLine(line));
    EXPECT_EQ(line, "ab\r\n");
    ASSERT_TRUE(s->ReadLine(line));
    EXPECT_EQ(line, "cd\n");
    // A last line without a line end still counts as a successful read; it is the call after it
    // that returns false.
    ASSERT_TRUE(s->ReadLine(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(s->ReadLine(line));
    EXPECT_EQ(line, "last") << "a failed read leaves the line as it was";
    EXPECT_TRUE(s->AtEnd());
}

TEST(LineRead, TakesAtMost79BytesAndLeavesTheRest)
{
    struct Case {
        size_t letters; // before the LF
        std::vector<std::string> lines;
    };
    const std::string x79(79, 'x');
    // The line end counts toward the 79 bytes. 78 letters plus LF fill one read exactly, while 79
    // letters push the LF into a line of its own. 170 letters split into 79, 79 and 12, and the LF
    // joins the last part.
    const Case cases[] = {
        {78, {std::string(78, 'x') + "\n"}},
        {79, {x79, "\n"}},
        {100, {x79, std::string(21, 'x') + "\n"}},
        {170, {x79, x79, std::string(12, 'x') + "\n"}},
    };
    for (const Case& c : cases) {
        auto s = Mem(std::string(c.letters, 'x') + "\n");
        std::string line;
        std::vector<std::string> got;
        while (s->ReadLine(line))
            got.push_back(line);
        EXPECT_EQ(got, c.lines) << c.letters << " letters";
    }
}

TEST(LineRead, NulBytesAreOrdinaryBytesOfTheLine)
{
    // The explicit length is needed because construction from a bare literal would stop at the
    // first NUL and leave just "a".
    auto s = Mem(std::string("a\0b\n\0\n", 6));
    std::string line;
    ASSERT_TRUE(s->ReadLine(line));
    EXPECT_EQ(line, std::string("a\0b\n", 4));
    ASSERT_TRUE(s->ReadLine(line));
    EXPECT_EQ(line, std::string("\0\n", 2));
}

// --- token read and identification line ---------------------------------------

TEST(TokenRead, Table)
{
    // A token ends at white space or at a NUL. In the last row the blank is skipped and the NUL
    // then stops the read before any character is taken, so there is no token. A start at or
    // beyond the end of the text also gives none instead of an out-of-range access.
    const struct {
        std::string text;
        size_t start;
        std::optional<std::string> token;
    } cases[] = {
        {"V1.00\n", 0, "V1.00"},
        {"  \tV1.00 more\r\n", 0, "V1.00"},
        {"xxV1.00", 2, "V1.00"},
        {"V1.00a", 0, "V1.00a"},
        {"", 0, std::nullopt},
        {" \t\r\n", 0, std::nullopt},
        {"abc", 3, std::nullopt},
        {"abc", 99, std::nullopt},
        {std::string("ab\0cd", 5), 0, "ab"},
        {std::string(" \0V1.00", 7), 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadToken(c.text, c.start), c.token) << '"' << c.text << '"';
}

TEST(IdentificationLine, Table)
{
    // The tag matches by exact case and may stand after other text, but a NUL in front of it hides
    // it. When the tag occurs twice, the first one decides, which is why the row with "X" fails
    // although a good version follows. The whole token is compared, so "V1.00a" fails, while text
    // separated from the version by white space is ignored.
    const struct {
        std::string line;
        bool tag;
        std::optional<std::string> token;
        bool passes;
    } cases[] = {
        {"Firmwareupdate-Fileformat-V1.00\n", true, "V1.00", true},
        {"Firmwareupdate-Fileformat-V1.00\r\n", true, "V1.00", true},
        {"; Firmwareupdate-Fileformat-V1.00", true, "V1.00", true},
        {"Firmwareupdate-Fileformat- \tV1.00 built 2024\n", true, "V1.00", true},
        {"Firmwareupdate-Fileformat-v1.00\n", true, "v1.00", false},
        {"Firmwareupdate-Fileformat-V1.0\n", true, "V1.0", false},
        {"Firmwareupdate-Fileformat-V1.00a\n", true, "V1.00a", false},
        {"Firmwareupdate-Fileformat-\n", true, std::nullopt, false},
        {"Firmwareupdate-Fileformat-X Firmwareupdate-Fileformat-V1.00", true, "X", false},
        {"firmwareupdate-fileformat-V1.00\n", false, std::nullopt, false},
        {"Firmwareupdate-FileformatV1.00\n", false, std::nullopt, false},
        {std::string("\0Firmwareupdate-Fileformat-V1.00", 32), false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const IdentificationResult r = TestIdentificationLine(c.line);
        EXPECT_EQ(r.tagFound, c.tag) << c.line;
        EXPECT_EQ(r.token, c.token) << c.line;
        EXPECT_EQ(r.Passes(), c.passes) << c.line;
    }
}

// --- records -------------------------------------------------------------------

TEST(CheckRecords, Table)
{
    // On a failure, records counts the complete records before it, and badOffset is where the
    // record that does not fit begins. In "lone trailing byte" the first record covers offsets 0
    // to 2, so the next would start at 3, where one byte is left for a two-byte length. In "high
    // byte first" the length is 256 with three bytes behind it.
    const struct {
        const char* name;
        std::vector<uint8_t> block;
        bool exact;
        size_t records;
        size_t badOffset;
    } cases[] = {
        {"empty", {}, true, 0, 0},
        {"one record", {0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, true, 1, 0},
        {"two records", {0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC}, true, 2, 0},
        {"empty record", {0x00, 0x00}, true, 1, 0},
        {"lone trailing byte", {0x00, 0x01, 0xAA, 0x05}, false, 1, 3},
        {"lone byte only", {0x00}, false, 0, 0},
        {"runs past the end", {0x00, 0x05, 1, 2}, false, 0, 0},
        {"second runs past", {0x00, 0x01, 0xAA, 0x00, 0x09, 1}, false, 1, 3},
        {"high byte first", {0x01, 0x00, 1, 2, 3}, false, 0, 0},
    };
    for (const auto& c : cases) {
        const RecordCheck r = CheckRecords(c.block.data(), c.block.size());
        EXPECT_EQ(r.exact, c.exact) << c.name;
        EXPECT_EQ(r.records, c.records) << c.name;
        // The offset is compared only for failures; the zeros in the exact rows are not checked.
        if (!c.exact) {
            EXPECT_EQ(r.badOffset, c.badOffset) << c.name;
        }
    }
}

TEST(CheckRecords, LengthIsBigEndianUpTo65535)
{
    // The bytes 01 00 mean 256, and the zero fill makes the block exactly 2 + 256 long. Read low
    // byte first, they would mean 1, followed by 127 empty records and one stray byte, so the
    // wrong byte order fails this test.
    std::vector<uint8_t> block{0x01, 0x00};
    block.resize(2 + 256);
    EXPECT_TRUE(CheckRecords(block.data(), block.size()).exact);

    // The first record ends at offset 65537, more than 16 bits can hold, so a position kept in 16
    // bits would wrap. The two zero bytes after it form an empty second record that must still be
    // found.
    std::vector<uint8_t> largest{0xFF, 0xFF};
    largest.resize(2 + 65535);
    largest.push_back(0x00);
    largest.push_back(0x00);
    const RecordCheck r = CheckRecords(largest.data(), largest.size());
    EXPECT_TRUE(r.exact);
    EXPECT_EQ(r.records, 2u);
}

// --- whole files -----------------------------------------------------------------

class WorkedExample : public ::testing::TestWithParam<worked_example::Variant> {};

// Each variant is compared with the same expected blocks, so the variants may differ in how they
// are written but not in what they decode to.
TEST_P(WorkedExample, ReadsTheSameBlocks)
{
    auto s = Mem(GetParam().text);
    unsigned targets = 0;
    const std::vector<DataBlock> blocks = WalkFile(*s, &targets);
    EXPECT_EQ(targets, 2u);
    const auto expected = worked_example::Blocks();
    // Has to stop the test on a mismatch, because the loop indexes both lists with the same k.
    ASSERT_EQ(blocks.size(), expected.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(blocks[k].id, expected[k].id);
        EXPECT_EQ(blocks[k].data, std::vector<uint8_t>(expected[k].data.begin(), expected[k].data.end()));
        EXPECT_TRUE(CheckRecords(blocks[k].data.data(), blocks[k].data.size()).exact);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, WorkedExample, ::testing::ValuesIn(worked_example::Variants()),
                         [](const auto& info) { return info.param.name; });

TEST(ExampleFiles, ExampleMatchesTheWorkedExample)
{
    // The directory macro must expand to a string literal, since it is joined to the file name at
    // compile time.
    auto s = UpdateFileStream::OpenFile(UPDATER_EXAMPLES_DIR "/example.upd");
    ASSERT_TRUE(s);
    // Compares raw bytes, so converting the line ends of the example file is enough to fail this
    // test.
    EXPECT_EQ(Rest(*s), worked_example::Text());
}

TEST(ExampleFiles, LargeExampleIsValid)
{
    auto s = UpdateFileStream::OpenFile(UPDATER_EXAMPLES_DIR "/large.upd");
    ASSERT_TRUE(s);
    unsigned targets = 0;
    const std::vector<DataBlock> blocks = WalkFile(*s, &targets);
    EXPECT_GE(targets, 3u);
    EXPECT_LE(targets, MAX_TARGETS);
    // This example must carry one block for each target, which is stricter than the data section
    // reader: it accepts fewer blocks than the header allows.
    ASSERT_EQ(blocks.size(), targets);
    for (const DataBlock& b : blocks) {
        EXPECT_GE(b.data.size(), 4096u);
        EXPECT_LE(b.data.size(), DATA_BUFFER_SIZE);
        const RecordCheck r = CheckRecords(b.data.data(), b.data.size());
        EXPECT_TRUE(r.exact) << "block " << b.id << " bad at " << r.badOffset;
    }
}

TEST(OpenFile, RefusesWhatIsNoReadableFile)
{
    TempDir dir;
    EXPECT_FALSE(UpdateFileStream::OpenFile(dir.Path() + "missing.upd"));
    EXPECT_FALSE(UpdateFileStream::OpenFile(dir.Path())) << "a folder";
    EXPECT_FALSE(UpdateFileStream::OpenFile(""));
    const std::string real = dir.Write("a.upd", "x");
    // A C path function would stop at the NUL and open the existing file, so the refusal has to
    // come from looking at the whole string. The line after this shows that the same path without
    // the suffix does open.
    EXPECT_FALSE(UpdateFileStream::OpenFile(real + std::string("\0.txt", 5))) << "a NUL inside the path";
    EXPECT_TRUE(UpdateFileStream::OpenFile(real));
}

// The file stream refills its buffer in chunks; fields, lines and offsets must
// not notice where a chunk ends. Same reads over the same bytes in memory and
// from disk must agree step by step.
TEST(OpenFile, ChunkBoundariesAreInvisible)
{
    std::string text;
    uint32_t seed = 7;
    // Steps a generator with unsigned wraparound, then returns 15 bits of the new state, 0 to
    // 32767. The fixed seed makes each run build the same text, so a failing step number can be
    // reproduced.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    // The empty separator lets digit runs join, so fields also end by their width and not just at
    // white space.
    const char* separators[] = {"", " ", "\n", "\r\n", "  \t"};
    // Grows the text to at least 197385 bytes, three times 64 KiB and a remainder.
    while (text.size() < 3 * 64 * 1024 + 777) {
        static const char digits[] = "0123456789ABCDEFabcdef";
        const int n = 1 + static_cast<int>(next() % 9);
        for (int i = 0; i < n; ++i)
            text += digits[next() % 22];
        text += separators[next() % 5];
        if (next() % 50 == 0)
            text += "a name of some length that runs on\n";
    }
    TempDir dir;
    auto file = UpdateFileStream::OpenFile(dir.Write("chunks.upd", text));
    ASSERT_TRUE(file);
    auto mem = Mem(text);
    std::string a, b;
    // Hex reads alone could stall here: at the "n" of "name" they fail and consume nothing. The
    // line read in every fifth step takes at least one byte while data is left, so the loop comes
    // to an end.
    for (int step = 0; !mem->AtEnd(); ++step) {
        switch (step % 5) {
        case 0:
        case 2:
            ASSERT_EQ(file->ReadHexField(2), mem->ReadHexField(2)) << "step " << step;
            break;
        case 1:
        case 3:
            ASSERT_EQ(file->ReadHexField(8), mem->ReadHexField(8)) << "step " << step;
            break;
        default:
            ASSERT_EQ(file->ReadLine(a), mem->ReadLine(b)) << "step " << step;
            ASSERT_EQ(a, b) << "step " << step;
        }
        ASSERT_EQ(file->Offset(), mem->Offset()) << "step " << step;
    }
    // The loop watches only the memory stream, so the end of the file stream needs its own check.
    EXPECT_TRUE(file->AtEnd());
    EXPECT_EQ(file->Offset(), text.size());
}

} // namespace

// --- SHA-256, which reports name files by ---------------------------------------

TEST(Sha256, KnownDigests)
{
    struct Case {
        std::string in;
        const char* hex;
    };
    // SHA-256 padding adds one marker byte and eight length bytes. 55 + 9 = 64 fills one block
    // exactly, while 56 + 9 = 65 spills into a second.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // The padding's edges: the length still fits the last block, or needs one more.
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
    };
    for (const Case& c : cases) {
        // Traces the size instead of the text, which for one case is a million characters long.
        SCOPED_TRACE(c.in.size());
        EXPECT_EQ(Sha256::Hex(c.in), c.hex);
        // Fed in pieces of every size, the digest is the same.
        for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
            // Each piece size needs a fresh object, as the state builds up over the updates. 63,
            // 64 and 65 lie around the 64-byte block size, so the pieces end just before, on and
            // just after a block edge.
            Sha256 sha;
            // The last piece is cut to what is left: 56 bytes in pieces of 3 end with one of 2.
            // For the empty input the loop does not run, so Final is tested without any Update.
            for (size_t at = 0; at < c.in.size(); at += piece)
                sha.Update(c.in.data() + at, std::min(piece, c.in.size() - at));
            const auto digest = sha.Final();
            std::string hex;
            // Two hex digits and the terminating NUL.
            char two[3];
            for (uint8_t b : digest) {
                std::snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            EXPECT_EQ(hex, Sha256::Hex(c.in)) << "pieces of " << piece;
        }
    }
}
