#include "updatefile/FileAccess.h"
#include "updatefile/WideWin32.h"

#include <fcntl.h>
#include <io.h>

std::FILE* OpenRegularFile(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    // Shared for reading only: nobody may rewrite the file while we hold it.
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    // CreateFileW also opens pipes and devices by name, so the kind is checked on the open handle
    // before anything is read.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return nullptr;
    }
    // Raw bytes: a text-mode stream would turn CR LF into LF and stop at 0x1A.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    // Without a descriptor the handle is still ours to close. Once one exists it owns the handle,
    // so _close, or later fclose on the stream, releases both.
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "rb");
    if (!file)
        _close(fd);
    return file;
}

bool ReadFileVersion(std::FILE* file, FileVersion& version)
{
    if (!file)
        return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined;
    // high 1, low 0 gives 4294967296.
    version = {(uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, info.ftLastWriteTime.dwHighDateTime,
               info.ftLastWriteTime.dwLowDateTime, info.ftCreationTime.dwHighDateTime,
               info.ftCreationTime.dwLowDateTime};
    return true;
}

bool NothingAt(const std::string& path)
{
    // A NUL would ask about a shorter name than the one OpenRegularFile refused.
    if (path.find('\0') != std::string::npos)
        return false;
    if (GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
