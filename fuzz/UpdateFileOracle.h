#pragma once

// A second, deliberately simple reader of update files, written from the
// format's rules and not from the program's reader, so the fuzzers can tell
// what the program should have done with an input: which messages the loader
// shows, which targets it lists, and which blocks and records the transfer
// may send.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

// Reads the raw bytes of a file front to back.
class Cursor {
public:
    explicit Cursor(std::string_view bytes, size_t pos = 0) : m_bytes(bytes), m_pos(pos) {}

    // Up to 79 bytes, ending after the first LF. Nothing at the end of the input.
    std::optional<std::string> Line();
    // Hex field of width 2 or 8 (see UpdateFileStream::ReadHexField).
    std::optional<int32_t> Hex(int width);
    size_t Pos() const { return m_pos; }

private:
    std::string_view m_bytes;
    size_t m_pos;
};

// The run of non-blank characters after any blanks from `start` of a line
// buffer's text (which ends at its first NUL); nothing when there is none.
std::optional<std::string> Token(std::string_view text, size_t start);

// What the loader should show and list for a file at `path`.
struct Header {
    bool accepted = false;
    unsigned targets = 0; // m_nTargets afterwards
    std::vector<std::string> messages;
    std::vector<std::string> descriptions;
    size_t dataStart = 0; // where the data section begins, when accepted
};
Header ReadHeader(std::string_view file, const std::string& path);

struct Block {
    int id = 0;
    std::vector<uint8_t> data;
    std::vector<std::vector<uint8_t>> records; // length bytes included
};

struct DataSection {
    std::vector<Block> blocks;      // well-formed blocks before the end or the fault
    bool endMarker = false;         // reached the end marker with no fault
    std::optional<int> faultyBlockId; // a block whose id was read (and may be selected)
                                      // but whose length, data or records are bad
    size_t dataBytesBeforeFault = 0;  // data bytes of that block read before the fault
};
DataSection ReadDataSection(std::string_view file, size_t start, unsigned blockLimit);

// The records of a block, or nothing when they do not cover it exactly.
std::optional<std::vector<std::vector<uint8_t>>> SplitRecords(const std::vector<uint8_t>& data);

// The file a fuzz input stands for. Normally the input itself. An input that
// starts with the byte 0xFF and an offset byte d stands for the rest of it
// with blanks inserted where its data section begins, so that the data
// section starts d bytes before the 64 KiB mark: the program reads files in
// chunks of that size, and a well-formed file must read the same across the
// seam. (Blanks between fields change nothing the format defines.)
std::string FileOfInput(const uint8_t* data, size_t size);

} // namespace oracle
