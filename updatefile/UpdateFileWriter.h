#pragma once

#include "updatefile/UpdateFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The update file's text made from targets and their binary images, as the
// reader beside it (UpdateFile.h) and the transfer take it: the header, then
// each target's data block split into records of at most `recordSize` data
// bytes, each after its two length bytes. `pack` checks its arguments
// against the limits below and writes the text out; nothing here touches a
// file.

struct UpdateFileTarget {
    int id = 0;        // 1 to 255
    std::string name;  // one line of printable text, at most kMaxTargetNameBytes
    std::string image; // not empty; its block fits DATA_BUFFER_SIZE
};

inline constexpr size_t kDefaultRecordSize = 256;
inline constexpr size_t kMaxRecordSize = 65535;
// The loader reads a name with the rest of its target line, at most 79
// bytes: the blank before it, the name, and the LF.
inline constexpr size_t kMaxTargetNameBytes = LINE_BUFFER_SIZE - 1 - 2;

// The size of the data block an image of `imageSize` bytes makes.
uint64_t BlockSize(uint64_t imageSize, size_t recordSize);
// The most image bytes whose block still fits the loader's buffer.
size_t MaxImageSize(size_t recordSize);

// The whole file, targets in the order given.
std::string RenderUpdateFile(const std::vector<UpdateFileTarget>& targets, size_t recordSize);
