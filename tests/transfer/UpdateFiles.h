#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Building update files for transfer tests: a header with N targets and a data
// section made of blocks, written the way a file writer would.
namespace updfiles {

using Bytes = std::vector<uint8_t>;

inline std::string Header(unsigned targets)
{
    std::string text = "Firmwareupdate-Fileformat-V1.00\n";
    char line[64];
    std::snprintf(line, sizeof line, "%02X\n", targets);
    text += line;
    for (unsigned i = 0; i < targets; ++i) {
        std::snprintf(line, sizeof line, "%02X Target %u\n", i + 1, i + 1);
        text += line;
    }
    return text;
}

// One record: the 16-bit big-endian length and `length` bytes counting up from `first`.
inline Bytes Record(size_t length, uint8_t first = 0)
{
    Bytes r{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    for (size_t i = 0; i < length; ++i)
        r.push_back(static_cast<uint8_t>(first + i));
    return r;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The data bytes as hex fields, 32 to a line.
inline std::string HexFields(const Bytes& data)
{
    std::string text;
    char field[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(field, sizeof field, "%02X", data[i]);
        text += field;
        text += (i % 32 == 31 || i + 1 == data.size()) ? "\n" : " ";
    }
    return text;
}

// A data block: id, length (the data's size unless given), data bytes.
inline std::string Block(int id, const Bytes& data, long long length = -1)
{
    char head[64];
    std::snprintf(head, sizeof head, "%02X\n%08llX\n", static_cast<unsigned>(id),
                  length < 0 ? static_cast<unsigned long long>(data.size()) : static_cast<unsigned long long>(length));
    return head + HexFields(data);
}

inline const std::string kEndMarker = "00\n";

// The bytes on the wire for selecting `id`.
inline Bytes Select(uint8_t id) { return {0xA0, id, static_cast<uint8_t>(0xFF - id)}; }

} // namespace updfiles
