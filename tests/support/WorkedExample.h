#pragma once

#include <string>
#include <vector>

// The update file every part of the format is explained with: two targets, a
// block of one record for target 1, a block of two records for target 2, the
// end marker. The variants are written differently but must read the same.
namespace worked_example {

inline const std::string kHeader =
    "Firmwareupdate-Fileformat-V1.00\n"
    "02\n"
    "01 Controller firmware\n"
    "02 Display firmware\n";

inline const std::string kData =
    "01\n"
    "0000000A\n"
    "00 08 10 20 30 40 50 60 70 80\n"
    "02\n"
    "00000007\n"
    "00 01 AA 00 02 BB CC\n"
    "00\n";

inline std::string Text() { return kHeader + kData; }

struct Variant {
    std::string name;
    std::string text;
};

inline std::vector<Variant> Variants()
{
    return {
        {"AsWritten", Text()},
        {"DataJoined", kHeader + "01 0000000A\n00 08 10 20 30 40 50 60 70 80 02\n\n00000007 00 01 AA 00 02 BB CC\t00"},
        {"NoSeparators", kHeader + "010000000A000810203040506070800200000007" "0001AA0002BBCC00\n"},
        {"LowerCase", kHeader + "01\n0000000a\n00 08 10 20 30 40 50 60 70 80\n02\n00000007\n00 01 aa 00 02 bb cc\n00\n"},
        {"BlankLines",
         "Firmwareupdate-Fileformat-V1.00\n\n02\n\n\n01 Controller firmware\n\n02 Display firmware\n\n"
         "01\n\n0000000A\n\n00 08 10 20\n\n30 40 50 60 70 80\n\n02\n00000007\n\n00 01 AA 00 02 BB CC\n\n00\n"},
    };
}

// The two blocks of the data section: target id and data bytes.
struct Block {
    int id;
    std::vector<unsigned char> data;
};

inline std::vector<Block> Blocks()
{
    return {
        {1, {0x00, 0x08, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}},
        {2, {0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC}},
    };
}

} // namespace worked_example
