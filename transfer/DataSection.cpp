/*
 * Turns the hex text of the data section into checked blocks and stops at the first thing that
 * does not fit. Each reading step takes fields from the shared stream and tests them; a failure
 * goes through Fail, which notes the reason, the stream offset and the block index.
 * WalkDataSection runs the steps in order for a whole section. The index moves only through
 * NextBlock, and both the block limit and the reported position depend on it.
 */
#include "transfer/DataSection.h"

const char* DescribeFault(DataSectionFault fault)
{
    switch (fault) {
    case DataSectionFault::None: return "no fault";
    case DataSectionFault::IdUnreadable: return "block target id or end marker missing or not hexadecimal";
    case DataSectionFault::TooManyBlocks: return "more data blocks than targets in the header";
    case DataSectionFault::LengthUnreadable: return "block length missing or not hexadecimal";
    case DataSectionFault::LengthOutOfRange: return "block length out of range";
    case DataSectionFault::DataUnreadable: return "data byte missing or not hexadecimal";
    case DataSectionFault::RecordsNotExact: return "records do not cover the block exactly";
    }
    // The switch has no default, so compilers can warn when a new fault lacks a phrase. This line
    // answers for values outside the enumeration.
    return "unknown fault";
}

std::string DataSectionError::Describe() const
{
    // The stored index starts at 0 and is shown from 1, so index 1 reads "block 2".
    std::string text = "block " + std::to_string(block + 1) + " at offset " + std::to_string(offset) + ": " +
                       DescribeFault(fault);
    switch (fault) {
    case DataSectionFault::TooManyBlocks:
        text += " (id " + std::to_string(value) + ")";
        break;
    case DataSectionFault::LengthOutOfRange:
        text += " (" + std::to_string(value) + ", allowed 1 to " + std::to_string(DATA_BUFFER_SIZE) + ")";
        break;
    case DataSectionFault::DataUnreadable:
        text += " (after " + std::to_string(blockOffset) + " bytes)";
        break;
    case DataSectionFault::RecordsNotExact:
        text += " (record at block offset " + std::to_string(blockOffset) + ")";
        break;
    default:
        break;
    }
    return text;
}

DataSectionReader::DataSectionReader(UpdateFileStream& stream, unsigned blockLimit)
    : m_stream(stream), m_blockLimit(blockLimit)
{
}

// Returns false so that callers can record a fault and leave in one statement. A later fault
// overwrites an earlier one, and a successful call does not clear it.
bool DataSectionReader::Fail(DataSectionFault fault, int64_t value, size_t blockOffset)
{
    m_error.fault = fault;
    m_error.offset = m_stream.Offset();
    m_error.block = m_block;
    m_error.value = value;
    m_error.blockOffset = blockOffset;
    return false;
}

// With a limit of 2, non-zero ids pass at index 0 and 1; at index 2 only the end marker does. On
// failure id keeps its old value.
bool DataSectionReader::ReadId(int& id)
{
    const auto field = m_stream.ReadHexField(2);
    if (!field)
        return Fail(DataSectionFault::IdUnreadable);
    // Only a block that has a row may be selected; the end marker always may.
    if (*field != 0 && m_block >= m_blockLimit)
        return Fail(DataSectionFault::TooManyBlocks, *field);
    id = *field;
    return true;
}

bool DataSectionReader::ReadLength(size_t& n)
{
    const auto field = m_stream.ReadHexField(8);
    if (!field)
        return Fail(DataSectionFault::LengthUnreadable);
    // A width-8 field wraps: FFFFFFFF is -1, so the sign test matters.
    if (*field <= 0 || static_cast<uint64_t>(*field) > DATA_BUFFER_SIZE)
        return Fail(DataSectionFault::LengthOutOfRange, *field);
    n = static_cast<size_t>(*field);
    return true;
}

DataSectionReader::DataResult DataSectionReader::ReadData(uint8_t* buffer, size_t capacity, size_t n,
                                                          const std::function<bool()>& stopAfterByte)
{
    if (n > capacity) {
        Fail(DataSectionFault::LengthOutOfRange, static_cast<int64_t>(n));
        return DataResult::Fault;
    }
    for (size_t i = 0; i < n; ++i) {
        const auto field = m_stream.ReadHexField(2);
        if (!field) {
            // Here i equals the number of bytes already stored.
            Fail(DataSectionFault::DataUnreadable, 0, i);
            return DataResult::Fault;
        }
        // Stored before the callback runs, so after Stopped the bytes up to and including index i
        // are filled.
        buffer[i] = static_cast<uint8_t>(*field);
        if (stopAfterByte && stopAfterByte())
            return DataResult::Stopped;
    }
    return DataResult::Complete;
}

bool DataSectionReader::CheckBlockRecords(const uint8_t* data, size_t n)
{
    const RecordCheck check = CheckRecords(data, n);
    if (!check.exact)
        return Fail(DataSectionFault::RecordsNotExact, 0, check.badOffset);
    return true;
}

DataSectionSummary WalkDataSection(UpdateFileStream& stream, unsigned blockLimit, const BlockVisitor& onBlock)
{
    DataSectionSummary summary;
    DataSectionReader reader(stream, blockLimit);
    std::vector<uint8_t> buffer;
    int id = 0;
    for (;;) {
        if (!reader.ReadId(id))
            break;
        if (id == 0) {
            summary.endMarker = true;
            break;
        }
        DataSectionSummary::Block block;
        block.id = id;
        block.offset = stream.Offset();
        if (!reader.ReadLength(block.length))
            break;
        // The buffer only grows. After a block of 500 bytes, one of 100 leaves old bytes behind
        // it, so the block's length must be used and never the buffer's size.
        if (buffer.size() < block.length)
            buffer.resize(block.length);
        if (reader.ReadData(buffer.data(), buffer.size(), block.length) != DataSectionReader::DataResult::Complete)
            break;
        if (!reader.CheckBlockRecords(buffer.data(), block.length))
            break;
        // Runs the check again for the count, because CheckBlockRecords reports only success or
        // failure.
        block.records = CheckRecords(buffer.data(), block.length).records;
        // The data pointer is good only during the call, since the next block overwrites or
        // reallocates the buffer. Blocks already shown are not taken back when a later one fails.
        if (onBlock)
            onBlock(block, buffer.data());
        summary.blocks.push_back(block);
        reader.NextBlock();
    }
    summary.error = reader.Error();
    return summary;
}
