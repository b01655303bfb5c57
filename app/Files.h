#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reading input files and replacing output files: the settings file, and
// what updater-cli's commands are given (pack's images and OUT, check's
// dumped records). One atomic writer for all of them, so each platform has
// one way to replace a file. Each platform implements these in its own file
// (FilesPosix.cpp, FilesWin32.cpp); error texts are the platform's reason,
// ready to follow "cannot ...: ".

// What a name that is already a symbolic link means to WriteFileAtomically.
enum class LinkAtPath {
    WriteThrough, // replace the file the link points to; the link stays
    Replace,      // replace the link itself; its target is never touched
};

// Writes `content` to `path` through a temporary file in the same folder,
// flushed to disk and renamed over the path, so the path holds either the old
// file or the whole new one and a failure leaves no temporary file. An
// existing file keeps its mode (and owner where the user may set it). A path
// that is a folder, a FIFO, a device or a socket (or a link to one, or a link
// to nothing) is refused, never opened. A user break waits until the
// temporary file is renamed or removed. False with `error` set on failure.
bool WriteFileAtomically(const std::string& path, std::string_view content, LinkAtPath links, std::string& error);

struct FileRead {
    std::string content; // at most the limit's bytes
    uint64_t size = 0;   // the file's size; above the limit when it does not fit
    std::string error;   // empty when the file could be read
};

// Reads the regular file at `path` (links followed) up to `limit` bytes, and
// stops at the first byte past it. Anything else (a FIFO, a device, a folder)
// is refused before an open or a read could block or never end.
FileRead ReadRegularFile(const std::string& path, size_t limit);

// Why a file that could not be read was not, as far as its name tells: there
// is nothing of that name, a folder has it, or the file is there and still
// cannot be read (permission, a device, a broken disk).
enum class FileTrouble { Missing, Folder, Unreadable };
FileTrouble WhyUnreadable(const std::string& path);

// `path` made absolute against the current folder, for records that must
// name the file wherever they are read. Links are not resolved: the name the
// user chose (a "current.upd" link to a release) is the one worth keeping,
// and the record's sha256 says which content it had.
std::string AbsolutePath(const std::string& path);
