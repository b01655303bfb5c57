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

// Whether nothing has the name `path` (no file, folder or anything else), as
// opposed to a name that is there and cannot be opened as a regular file.
bool NothingAt(const std::string& path);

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

// A regular file read whole through OpenRegularFile, at most `limit` bytes:
// the file is held in memory, so what is checked is what is used.
struct BoundedRead {
    enum class Result {
        Read,       // `bytes` holds the whole file
        Missing,    // nothing has the name
        Unreadable, // something has it, but no regular file could be opened and read
        TooLarge,   // the file holds more than `limit` bytes; `bytes` is empty
    };
    Result result = Result::Missing;
    std::string bytes;
};
BoundedRead ReadBoundedFile(const std::string& path, size_t limit);
