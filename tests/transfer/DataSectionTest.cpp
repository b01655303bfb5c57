// The data section reader that the transfer, `check` and the fuzzers share.

#include "UpdateFiles.h"

#include "support/WorkedExample.h"
#include "transfer/DataSection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Throws instead of returning null, so the tests can dereference the result unchecked.
std::unique_ptr<UpdateFileStream> Stream(const std::string& text)
{
    auto s = UpdateFileStream::FromBytes(text);
    if (!s)
        throw std::runtime_error("no stream");
    return s;
}

TEST(DataSectionWalk, WorkedExample)
{
    // Reading on past the 00 marker would hit the non-hex tail and give a fault.
    auto stream = Stream(worked_example::kData + "trailing text is never read: zz");
    const DataSectionSummary summary = WalkDataSection(*stream, 2);
    EXPECT_TRUE(summary.Ok());
    ASSERT_EQ(summary.blocks.size(), 2u);
    EXPECT_EQ(summary.blocks[0].id, 1);
    EXPECT_EQ(summary.blocks[0].length, 10u);
    EXPECT_EQ(summary.blocks[0].records, 1u);
    // The offset just past the two id digits.
    EXPECT_EQ(summary.blocks[0].offset, 2u);
    EXPECT_EQ(summary.blocks[1].id, 2);
    EXPECT_EQ(summary.blocks[1].length, 7u);
    EXPECT_EQ(summary.blocks[1].records, 2u);
}

struct FaultCase {
    const char* name;
    std::string data;
    unsigned limit;
    DataSectionFault fault;
    // Also the number of complete blocks before the fault, since the failing block is not listed.
    unsigned block;
    // For an unreadable field, the first bad character or the end of the text; for a value that is
    // refused, just past what was read.
    uint64_t offset;
    int64_t value;
    // Data bytes read before the fault, or the start of the record that does not fit.
    size_t blockOffset;
};

class DataSectionFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DataSectionFaults, KindBlockAndOffset)
{
    const FaultCase& c = GetParam();
    auto stream = Stream(c.data);
    const DataSectionSummary summary = WalkDataSection(*stream, c.limit);
    EXPECT_FALSE(summary.Ok());
    EXPECT_FALSE(summary.endMarker);
    EXPECT_EQ(summary.error.fault, c.fault);
    EXPECT_EQ(summary.error.block, c.block);
    EXPECT_EQ(summary.blocks.size(), c.block);
    EXPECT_EQ(summary.error.offset, c.offset);
    EXPECT_EQ(summary.error.value, c.value);
    EXPECT_EQ(summary.error.blockOffset, c.blockOffset);
    EXPECT_NE(summary.error.Describe().find(DescribeFault(c.fault)), std::string::npos);
}

using F = DataSectionFault;

// LoneByte traced: the length is 4 and the data is 00 01 AA 00. The record 00 01 AA takes bytes 0
// to 2, which leaves one byte at 3, too few for a two-byte record length, hence blockOffset 3; the
// data ends at text offset 23. LengthAllOnes is reported as -1 because the value is signed, and
// 0x00040001 is 262145.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataSectionFaults,
    ::testing::Values(
        FaultCase{"EmptySection", "", 1, F::IdUnreadable, 0, 0, 0, 0},
        FaultCase{"IdNotHex", "  zz", 1, F::IdUnreadable, 0, 2, 0, 0},
        FaultCase{"NoEndMarker", "01 00000002 00 00\n", 1, F::IdUnreadable, 1, 18, 0, 0},
        FaultCase{"BlockBeyondTargets", "01 00000002 00 00 02 00000002 00 00 00", 1, F::TooManyBlocks, 1, 20, 2, 0},
        FaultCase{"BlockWithNoTargets", "05 00000002 00 00 00", 0, F::TooManyBlocks, 0, 2, 5, 0},
        FaultCase{"LengthUnreadable", "01 G", 1, F::LengthUnreadable, 0, 3, 0, 0},
        FaultCase{"LengthZero", "01 00000000 00", 1, F::LengthOutOfRange, 0, 11, 0, 0},
        FaultCase{"LengthAllOnes", "01 FFFFFFFF 00", 1, F::LengthOutOfRange, 0, 11, -1, 0},
        FaultCase{"LengthAboveBuffer", "01 00040001 00", 1, F::LengthOutOfRange, 0, 11, 262145, 0},
        FaultCase{"DataNotHex", "01 00000003 00 01 Q", 1, F::DataUnreadable, 0, 18, 0, 2},
        FaultCase{"DataEndsEarly", "01 00000003 00 01", 1, F::DataUnreadable, 0, 17, 0, 2},
        FaultCase{"RecordPastEnd", "01 00000003 00 05 01 00", 1, F::RecordsNotExact, 0, 20, 0, 0},
        FaultCase{"LoneByte", "01 00000004 00 01 AA 00 00", 1, F::RecordsNotExact, 0, 23, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts blocks only: 00 is accepted after the one allowed block has been used up, and
// also with a limit of 0.
TEST(DataSectionReader, EndMarkerNeedsNoRow)
{
    auto stream = Stream("01 00000002 00 00 00");
    EXPECT_TRUE(WalkDataSection(*stream, 1).Ok());
    auto empty = Stream("00");
    EXPECT_TRUE(WalkDataSection(*empty, 0).Ok());
}

TEST(DataSectionReader, BadLengthReadsNoDataByte)
{
    auto stream = Stream("01 00000000 7F");
    DataSectionReader reader(*stream, 1);
    int id = 0;
    ASSERT_TRUE(reader.ReadId(id));
    size_t n = 99;
    // A refused length must leave the output as it was.
    EXPECT_FALSE(reader.ReadLength(n));
    EXPECT_EQ(n, 99u);
    // The first data byte is still in the stream.
    EXPECT_EQ(stream->ReadHexField(2), 0x7F);
}

TEST(DataSectionReader, StopBetweenBytesLeavesTheRest)
{
    auto stream = Stream("00 03 -1 02 03");
    DataSectionReader reader(*stream, 1);
    std::vector<uint8_t> buffer(8, 0xEE);
    int calls = 0;
    // The callback is asked after each stored byte, so answering true on its third call leaves
    // three bytes in the buffer and two fields in the stream.
    EXPECT_EQ(reader.ReadData(buffer.data(), buffer.size(), 5, [&] { return ++calls == 3; }),
              DataSectionReader::DataResult::Stopped);
    EXPECT_EQ(calls, 3);
    // A field's low byte: -1 is FF. Nothing was read past the third byte.
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x00, 0x03, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(stream->ReadHexField(2), 0x02);
    EXPECT_TRUE(reader.Error().Ok());
}

TEST(DataSectionReader, RefusesMoreThanTheBufferHolds)
{
    auto stream = Stream("00 01 02 03");
    DataSectionReader reader(*stream, 1);
    std::vector<uint8_t> buffer(2);
    // Three bytes into room for two: the size is refused before the first read, so the offset
    // stays 0.
    EXPECT_EQ(reader.ReadData(buffer.data(), buffer.size(), 3), DataSectionReader::DataResult::Fault);
    EXPECT_EQ(reader.Error().fault, DataSectionFault::LengthOutOfRange);
    EXPECT_EQ(stream->Offset(), 0u);
}

} // namespace
