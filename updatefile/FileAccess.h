#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The file-system calls the readers need, one implementation per platform
// (FileAccessPosix.cpp, FileAccessWin32.cpp). Paths are UTF-8 everywhere in
// the program; each platform file converts them at its calls.

// Opens `path` for reading as raw bytes when it is a regular file; null when
// it cannot be opened or is anything else (a folder, a FIFO, a device). Never
// blocks, and the descriptor is not inherited by child processes.
std::FILE* OpenRegularFile(const std::string& path);

// What tells one version of an open file from the next: its size and the
// times the system keeps of its last changes, at their full resolution.
struct FileVersion {
    uint64_t size = 0;
    int64_t modified = 0;    // platform units, compared only
    int64_t modifiedSub = 0;
    int64_t changed = 0;
    int64_t changedSub = 0;
    bool operator==(const FileVersion&) const = default;
};
// False when the system cannot say.
bool ReadFileVersion(std::FILE* file, FileVersion& version);
