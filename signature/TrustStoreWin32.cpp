/*
 * Supplies the key folders and a sorted folder listing through the Win32 API, converting between
 * its wide strings and the narrow ones used elsewhere; paths are filled in only after the whole
 * folder was read.
 */
#include "app/Settings.h"
#include "signature/TrustStore.h"
#include "updatefile/WideWin32.h"

#include <algorithm>
#include <cwchar>
#include <cstdlib>

namespace {

constexpr const char* kKeyFolder = "firmware-updater\\trusted-keys\\";

// %ProgramData% (C:\ProgramData), ending with a separator; empty when unset.
std::string ProgramDataDirectory()
{
    const wchar_t* programData = _wgetenv(L"ProgramData");
    // Unset and empty are treated alike; back() below needs a string that is not empty.
    if (!programData || !programData[0])
        return {};
    std::string dir = Narrow(programData);
    if (dir.back() != '\\')
        dir += '\\';
    return dir;
}

} // namespace

std::vector<std::string> TrustedKeyFolders()
{
    std::vector<std::string> folders;
    if (const std::string system = ProgramDataDirectory(); !system.empty())
        folders.push_back(system + kKeyFolder);
    if (const std::string user = UserConfigDirectory(); !user.empty())
        folders.push_back(user + kKeyFolder);
    return folders;
}

FolderListing ListFolder(const std::string& folder)
{
    FolderListing listing;
    // Windows accepts both separators, so either one counts as an ending: "C:\keys" becomes
    // "C:\keys\", which is searched as "C:\keys\*".
    const std::string prefix = folder.ends_with('\\') || folder.ends_with('/') ? folder : folder + "\\";
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(Widen(prefix + "*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            listing.result = FolderListing::Result::Missing;
        } else {
            listing.result = FolderListing::Result::Unreadable;
            listing.reason = SystemErrorText(error);
        }
        return listing;
    }
    std::vector<std::string> names;
    // FindFirstFileW has already delivered the first entry, so the body runs before the next one
    // is fetched.
    do {
        const std::string name = Narrow(found.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileW(h, &found));
    // Taken before FindClose, which could replace it. ERROR_NO_MORE_FILES is the normal end; any
    // other code means that the listing broke off.
    const DWORD error = GetLastError();
    FindClose(h);
    if (error != ERROR_NO_MORE_FILES) {
        listing.result = FolderListing::Result::Unreadable;
        listing.reason = SystemErrorText(error);
        return listing;
    }
    // The search promises no sorted order, and AddKeys keeps the first key under an id.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        listing.paths.push_back(prefix + name);
    listing.result = FolderListing::Result::Listed;
    return listing;
}
