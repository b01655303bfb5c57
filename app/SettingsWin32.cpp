#include "app/Files.h"
#include "app/Settings.h"
#include "updatefile/WideWin32.h"

#include <cwchar>
#include <cstdlib>

namespace {

constexpr const char* kConfigFolder = "firmware-updater\\";

DWORD Attributes(const std::string& path)
{
    return GetFileAttributesW(Widen(path).c_str());
}

// Whether a file can be made in `dir`: the only sure test is to make one.
bool DirectoryWritable(const std::string& dir)
{
    const std::wstring probe = Widen((dir.empty() ? std::string(".\\") : dir) + "update.cfg.probe"
                                     + std::to_string(GetCurrentProcessId()));
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

// Creates every missing directory of `dir` (ending with a separator); the
// drive ("C:") is skipped by starting after the first separator.
void MakeDirectories(const std::string& dir)
{
    for (size_t at = dir.find(kSeparator, 1); at != std::string::npos; at = dir.find(kSeparator, at + 1))
        CreateDirectoryW(Widen(dir.substr(0, at)).c_str(), nullptr);
}

// Whether a new file may take `path`'s place: yes when there is none, or when
// it is a regular file that is not read-only and opens for writing.
bool Replaceable(const std::string& path)
{
    const DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DEVICE))
        return false;
    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return disk;
}

} // namespace

std::string UserConfigDirectory()
{
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (!appData || !appData[0])
        return {};
    std::string dir = Narrow(appData);
    if (dir.back() != '\\')
        dir += '\\';
    return dir;
}

std::string ProgramDirectory()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            std::string dir;
            return GetDirectoryPart(Narrow(buffer), dir);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string SettingsDirectory(const std::string& programDir)
{
    if (Attributes(programDir + kSettingsFileName) != INVALID_FILE_ATTRIBUTES || DirectoryWritable(programDir))
        return programDir;
    const std::string config = UserConfigDirectory();
    if (config.empty())
        return programDir;
    return config + kConfigFolder;
}

// Replaced as every file of ours is (WriteFileAtomically), so a crash or a
// full disk never leaves a half-written file.
bool ReplaceSettingsFile(const std::string& path, const std::string& content)
{
    if (!Replaceable(path))
        return false;
    std::string dir;
    GetDirectoryPart(path, dir);
    if (!dir.empty())
        MakeDirectories(dir);
    std::string error;
    return WriteFileAtomically(path, content, LinkAtPath::Replace, error);
}

std::string SettingsNotSavedReason(const std::string&)
{
    return {}; // the file system's permissions are the user's own there
}
