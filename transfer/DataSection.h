#pragma once

#include "updatefile/UpdateFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Reading the data section of an update file: block ids, block lengths, the
// data bytes of a block and the records that cover it. The transfer, the
// command-line `check` and the fuzzers all walk it through this one reader,
// so a file is judged the same way everywhere.
//
// The stream must stand at the first field of the data section, where
// CUpdaterDlg::LoadUpdateFile leaves it. Per block, the calls come in this
// order (the transfer talks to the device between them):
//
//     DataSectionReader reader(stream, rowCount);
//     int id;
//     if (!reader.ReadId(id)) ...fault...
//     while (id != 0) {                              // 0: the end marker
//         size_t n;
//         if (!reader.ReadLength(n)) ...fault...     // 1 .. DATA_BUFFER_SIZE
//         switch (reader.ReadData(buffer, capacity, n, stop)) ...
//         if (!reader.CheckBlockRecords(buffer, n)) ...fault...
//         reader.NextBlock();
//         if (!reader.ReadId(id)) ...fault...
//     }
//
// Every failing call leaves the reason in Error(). Nothing after the end
// marker is read.

enum class DataSectionFault {
    None,
    IdUnreadable,     // a block id (or the end marker) is missing or not hex
    TooManyBlocks,    // a data block beyond the header's target count
    LengthUnreadable, // the block length is missing or not hex
    LengthOutOfRange, // a block length of 0, negative, or above DATA_BUFFER_SIZE
    DataUnreadable,   // a data byte is missing or not hex
    RecordsNotExact,  // the records do not end exactly at the end of the block
};

// A short English phrase for a fault ("block length out of range").
const char* DescribeFault(DataSectionFault fault);

struct DataSectionError {
    DataSectionFault fault = DataSectionFault::None;
    // Stream offset (UpdateFileStream::Offset) at which the fault was noticed:
    // at the character that is not a hex digit or at the end of the file for
    // the unreadable kinds; right after the field for TooManyBlocks and
    // LengthOutOfRange; right after the block's last data byte for
    // RecordsNotExact.
    uint64_t offset = 0;
    unsigned block = 0;     // index of the block in the data section, 0 for the first
    int64_t value = 0;      // the id (TooManyBlocks) or the length read (LengthOutOfRange)
    size_t blockOffset = 0; // RecordsNotExact: offset in the block of the record that
                            // does not fit; DataUnreadable: data bytes read before it

    bool Ok() const { return fault == DataSectionFault::None; }
    // "block 2 at offset 1234: block length out of range (0)" and the like.
    std::string Describe() const;
};

class DataSectionReader {
public:
    // `blockLimit`: how many data blocks the header allows, i.e. how many
    // target rows exist (the target count, at most MAX_TARGETS). The stream
    // must outlive every call that reads from it.
    DataSectionReader(UpdateFileStream& stream, unsigned blockLimit);

    // Reads the next block's target id (hex field of width 2). True with `id`
    // 0 at the end marker; true with a non-zero id for a block within the
    // limit. False when the field cannot be read, or when the id is not 0 and
    // the block would be number blockLimit or later (TooManyBlocks): such a
    // block must not be selected.
    bool ReadId(int& id);

    // Reads the block length (hex field of width 8). True with `n` from 1 to
    // DATA_BUFFER_SIZE. A length that cannot be read, or one outside that
    // range, fails here, before any data byte is read.
    bool ReadLength(size_t& n);

    enum class DataResult {
        Complete, // all n bytes are in the buffer
        Fault,    // a byte could not be read (Error() says where)
        Stopped,  // `stopAfterByte` asked to stop; the stream was not touched after it
    };
    // Reads n data bytes (hex fields of width 2) into buffer[0..n). Each field
    // gives one byte, its value's low 8 bits. `stopAfterByte`, when given, is
    // called after every byte read, the last one included; when it returns
    // true the read stops at once and touches neither the stream nor the
    // buffer again (the callback may have closed the stream). n above
    // `capacity` is refused as LengthOutOfRange without reading anything.
    DataResult ReadData(uint8_t* buffer, size_t capacity, size_t n,
                        const std::function<bool()>& stopAfterByte = {});

    // Whether the records of the block (16-bit big-endian length L, then L
    // bytes, from offset 0) end exactly at n. A record running past the end,
    // or a single byte left where a length should begin, fails with
    // RecordsNotExact. Called for every block once it has been read, whatever
    // the device answered to its selection, so a file is well-formed or not
    // regardless of the device.
    bool CheckBlockRecords(const uint8_t* data, size_t n);

    // Moves on to the next block; call after a block's records.
    void NextBlock() { ++m_block; }

    unsigned BlockIndex() const { return m_block; }
    const DataSectionError& Error() const { return m_error; }

private:
    bool Fail(DataSectionFault fault, int64_t value = 0, size_t blockOffset = 0);

    UpdateFileStream& m_stream;
    unsigned m_blockLimit;
    unsigned m_block = 0;
    DataSectionError m_error;
};

// A whole walk of the data section with no device: what `check` reports and
// what the fuzzers exercise. Reads from where the stream stands to the end
// marker or the first fault.
struct DataSectionSummary {
    struct Block {
        int id = 0;
        size_t length = 0;
        size_t records = 0;
        uint64_t offset = 0; // stream offset right after the block's id
    };
    std::vector<Block> blocks; // the blocks read in full and found well-formed
    bool endMarker = false;    // the walk reached the end marker
    DataSectionError error;    // the first fault, when there was one
    bool Ok() const { return endMarker && error.Ok(); }
};
// `onBlock`, when given, is shown each well-formed block with its data bytes
// (`check --dump-records` writes them out).
using BlockVisitor = std::function<void(const DataSectionSummary::Block&, const uint8_t* data)>;
DataSectionSummary WalkDataSection(UpdateFileStream& stream, unsigned blockLimit,
                                   const BlockVisitor& onBlock = {});
