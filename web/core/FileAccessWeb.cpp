// The page's update files live in the module's in-memory file system: page.js
// writes a chosen, dropped or downloaded file there and the core reads it
// like any other.

#include "updatefile/FileAccess.h"

#include <sys/stat.h>

std::FILE* OpenRegularFile(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    return std::fopen(path.c_str(), "rb");
}

bool ReadFileVersion(std::FILE* file, FileVersion& version)
{
    struct stat st {};
    if (!file || ::fstat(::fileno(file), &st) != 0)
        return false;
    version = {static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
               st.st_ctim.tv_nsec};
    return true;
}

bool NothingAt(const std::string& path)
{
    // A NUL would ask about a shorter name than the one OpenRegularFile refused.
    if (path.find('\0') != std::string::npos)
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0;
}
