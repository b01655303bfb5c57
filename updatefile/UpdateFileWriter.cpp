/*
 * Renders an update file as text: tag line, target count, a list of ids and names, then for each
 * target its id, block size and block in hex. The size is computed before the block is built, so
 * BlockSize and the record loop must agree on the framing.
 */
#include "updatefile/UpdateFileWriter.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t kRecordLengthBytes = 2;
constexpr size_t kBytesPerLine = 32;

// `digits` is a minimum: larger values are printed in full, not cut.
void AppendHex(std::string& out, unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    out += buf;
}

} // namespace

uint64_t BlockSize(uint64_t imageSize, size_t recordSize)
{
    // Rounds up, as a partial last record also needs length bytes: 5 bytes in records of 2 make 3
    // records, 11 bytes in all. `recordSize` must not be 0.
    const uint64_t records = (imageSize + recordSize - 1) / recordSize;
    return imageSize + records * kRecordLengthBytes;
}

// The most image bytes whose block still fits the loader's buffer: whole
// records first, then what is left after one more record's length bytes.
size_t MaxImageSize(size_t recordSize)
{
    // With records of 256: 1016 full ones leave 16 bytes, 14 of them for data, giving 260110.
    const size_t fullRecords = DATA_BUFFER_SIZE / (recordSize + kRecordLengthBytes);
    const size_t left = DATA_BUFFER_SIZE - fullRecords * (recordSize + kRecordLengthBytes);
    return fullRecords * recordSize + (left > kRecordLengthBytes ? left - kRecordLengthBytes : 0);
}

std::string RenderUpdateFile(const std::vector<UpdateFileTarget>& targets, size_t recordSize)
{
    std::string out(kFormatTag);
    out += kFormatVersion;
    out += "\n";
    AppendHex(out, static_cast<unsigned>(targets.size()), 2);
    out += "\n";
    for (const auto& t : targets) {
        AppendHex(out, static_cast<unsigned>(t.id), 2);
        out += " " + t.name + "\n";
    }
    for (const auto& t : targets) {
        AppendHex(out, static_cast<unsigned>(t.id), 2);
        out += "\n";
        AppendHex(out, static_cast<unsigned>(BlockSize(t.image.size(), recordSize)), 8);
        out += "\n";
        // Records as the transfer walks them: two length bytes, then the data.
        std::string block;
        for (size_t pos = 0; pos < t.image.size(); pos += recordSize) {
            const size_t len = std::min(recordSize, t.image.size() - pos);
            // High byte first, as CheckRecords reads it; two bytes hold lengths up to 65535.
            block += static_cast<char>(len >> 8);
            block += static_cast<char>(len & 0xFF);
            block.append(t.image, pos, len);
        }
        for (size_t i = 0; i < block.size(); ++i) {
            AppendHex(out, static_cast<unsigned char>(block[i]), 2);
            out += (i + 1) % kBytesPerLine == 0 || i + 1 == block.size() ? "\n" : " ";
        }
    }
    out += "00\n";
    return out;
}
