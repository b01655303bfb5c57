#include "updatefile/FileAccess.h"

#include <algorithm>

BoundedRead ReadBoundedFile(const std::string& path, size_t limit)
{
    BoundedRead read;
    std::FILE* file = OpenRegularFile(path);
    if (!file) {
        read.result = NothingAt(path) ? BoundedRead::Result::Missing : BoundedRead::Result::Unreadable;
        return read;
    }
    std::string bytes;
    if (FileVersion version; ReadFileVersion(file, version))
        bytes.reserve(static_cast<size_t>(std::min<uint64_t>(version.size, limit) + 1));
    // One byte past the limit tells a file that does not fit from one that just fits.
    char buffer[65536];
    bool failed = false;
    while (bytes.size() <= limit) {
        const size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
        const size_t got = std::fread(buffer, 1, want, file);
        bytes.append(buffer, got);
        if (got < want) {
            failed = std::ferror(file) != 0;
            break;
        }
    }
    std::fclose(file);
    if (failed) {
        read.result = BoundedRead::Result::Unreadable;
    } else if (bytes.size() > limit) {
        read.result = BoundedRead::Result::TooLarge;
    } else {
        read.result = BoundedRead::Result::Read;
        read.bytes = std::move(bytes);
    }
    return read;
}
