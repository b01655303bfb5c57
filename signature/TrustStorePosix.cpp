/*
 * Supplies the key folders and a sorted folder listing through POSIX calls; paths are filled in
 * only after the whole folder was read, so a failure midway gives a reason and no partial list.
 */
#include "app/Settings.h"
#include "signature/TrustStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace {

constexpr const char* kSystemFolder = "/etc/firmware-updater/trusted-keys/";
constexpr const char* kUserFolder = "firmware-updater/trusted-keys/";

} // namespace

std::vector<std::string> TrustedKeyFolders()
{
    std::vector<std::string> folders{kSystemFolder};
    // The two parts are joined as they are, so the directory has to end with a separator.
    if (const std::string config = UserConfigDirectory(); !config.empty())
        folders.push_back(config + kUserFolder);
    return folders;
}

FolderListing ListFolder(const std::string& folder)
{
    FolderListing listing;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) {
            listing.result = FolderListing::Result::Missing;
        } else {
            listing.result = FolderListing::Result::Unreadable;
            listing.reason = std::strerror(errno);
        }
        return listing;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // Saved first, because closedir may change errno.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
        listing.result = FolderListing::Result::Unreadable;
        listing.reason = std::strerror(error);
        return listing;
    }
    // readdir promises no order; sorting makes the order of keys and problems repeatable.
    std::sort(names.begin(), names.end());
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (const std::string& name : names)
        listing.paths.push_back(prefix + name);
    listing.result = FolderListing::Result::Listed;
    return listing;
}
