#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

// Bytes for a wire or a file written as a list of numbers: Bytes({0xA4, 0x11}).
inline std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}
