#pragma once

#include "updatefile/FileAccess.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Reading update files (*.upd): a text file of hex fields, read front to back
// through one stream. The loader reads the header from it and the transfer
// goes on reading the data section from the same stream, right where the
// loader stopped. Our own reader over raw bytes, so every platform and C
// library gives the same result.

inline constexpr unsigned MAX_TARGETS = 10;
inline constexpr size_t DATA_BUFFER_SIZE = 262144;
inline constexpr size_t LINE_BUFFER_SIZE = 80; // a line read takes at most 79 bytes
inline constexpr std::string_view kFormatTag = "Firmwareupdate-Fileformat-";
inline constexpr std::string_view kFormatVersion = "V1.00";

// The largest update file that can be held whole (the page, a release whose
// signature is checked). The loader reads a file of any length (white space
// between fields is skipped, nothing after the end marker is read), but what
// a file carries is bounded: MAX_TARGETS blocks of at most DATA_BUFFER_SIZE
// bytes. Written out with the widest field the reader takes for each byte
// ("0xAB") and a line break (CR LF) after each, that is 6 file bytes per data
// byte; 64 KiB more hold the header and the blocks' id and length lines many
// times over. Only padding beyond all that is refused.
inline constexpr uint64_t kLargestUpdateFile = uint64_t{MAX_TARGETS} * DATA_BUFFER_SIZE * 6 + 64 * 1024;
// Why a larger file is refused, to follow the file's name.
std::string TooLargeReason();

// The white space fields and tokens are separated by: blank, TAB, LF, VT, FF, CR.
inline bool IsFieldSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A read-only byte stream over an open file (mode "rb", no translation) or
// over bytes in memory. Unlimited look-ahead within its buffer lets a failed
// field leave its stopping character in the stream.
class UpdateFileStream {
public:
    // Null when the file cannot be opened (missing, no permission) or is not
    // a regular file (a folder, a FIFO, a device); never blocks.
    static std::unique_ptr<UpdateFileStream> OpenFile(const std::string& path);
    static std::unique_ptr<UpdateFileStream> FromBytes(std::string bytes);
    // Bytes others hold too (several ports send one checked file): read in
    // place, never copied.
    static std::unique_ptr<UpdateFileStream> FromShared(std::shared_ptr<const std::string> bytes);
    ~UpdateFileStream();
    UpdateFileStream(const UpdateFileStream&) = delete;
    UpdateFileStream& operator=(const UpdateFileStream&) = delete;

    // Line read: copies bytes until 79 have been copied or an LF has been
    // copied (the LF, and a CR before it, stay in the text). Fails, leaving
    // `line` as it was, when the stream is at its end before the first byte.
    // The rest of a longer line stays in the stream.
    bool ReadLine(std::string& line);

    // Hex field of width 2 or 8: skips white space (blank, TAB, LF, VT, FF, CR),
    // then takes at most `width` characters: an optional sign (counts toward
    // the width; minus negates), an optional 0x/0X prefix directly before the
    // digits (does not count), hex digits in either case. The character that
    // stops the field stays in the stream. Nothing when no digit is found;
    // a failed field consumes only the white space. "0x" not followed by a
    // hex digit is no prefix: the 0 is the field's digit and the x stops it.
    // The digits are taken as a 32-bit value: width 8 "FFFFFFFF" gives -1.
    std::optional<int32_t> ReadHexField(int width)
    {
        // Every byte of every block is read here: two digits after white
        // space (they leave no room for a sign or a prefix). Inline, so that
        // its value never goes through memory.
        if (width == 2) {
            while (IsFieldSpace(Peek(0)))
                Skip(1);
            const int high = HexValue(Peek(0)), low = high < 0 ? -1 : HexValue(Peek(1));
            if (low >= 0) {
                Skip(2);
                return high << 4 | low;
            }
        }
        return ReadAnyHexField(width);
    }

    // Bytes consumed so far from the start of the file.
    uint64_t Offset() const;
    bool AtEnd();

private:
    UpdateFileStream();
    std::optional<int32_t> ReadAnyHexField(int width);
    // By table: in random data digits and letters come unpredictably, and a
    // branch on them costs more than the rest of a field's read.
    static int HexValue(int c) { return c >= 0 && c < 256 ? kHexValues[static_cast<size_t>(c)] : -1; }
    static const std::array<signed char, 256> kHexValues; // -1: no hex digit
    // -1 past the end. Here, so that a field's characters (every byte of
    // every block) cost a comparison each, not a call.
    int Peek(size_t ahead)
    {
        if (m_pos + ahead < m_bytes->size() || Fill(ahead + 1))
            return static_cast<unsigned char>((*m_bytes)[m_pos + ahead]);
        return -1;
    }
    void Skip(size_t count) { m_pos += count; }
    bool Fill(size_t need);

    std::FILE* m_file = nullptr;
    std::string m_buffer;
    std::shared_ptr<const std::string> m_shared;
    const std::string* m_bytes = &m_buffer; // m_shared's when set
    size_t m_pos = 0;
    uint64_t m_consumedBefore = 0; // bytes dropped from the front of m_buffer
    bool m_eof = false;
};

// Token read over a line's text from `start`: skips white space, then takes
// characters up to the next white space or the end. Nothing when the rest is
// empty or white space only. A line buffer's text ends at its first NUL byte,
// as a C string's would; this and TestIdentificationLine look no further.
std::optional<std::string> ReadToken(std::string_view text, size_t start = 0);

// The identification line test: outcome and the token found after the tag.
struct IdentificationResult {
    bool tagFound = false;
    std::optional<std::string> token; // the version token, when one follows the tag
    bool Passes() const { return tagFound && token && *token == kFormatVersion; }
};
IdentificationResult TestIdentificationLine(std::string_view line);

// Whether the records of a block cover it exactly: each record is a 16-bit
// big-endian length L and L bytes, starting at offset 0 and ending at n.
struct RecordCheck {
    bool exact = false;
    size_t records = 0;   // whole records that fit before the fault (all when exact)
    size_t badOffset = 0; // offset of the record that does not fit, when not exact
};
RecordCheck CheckRecords(const uint8_t* data, size_t n);
