#include "BuildInfo.h"
#include "app/Files.h"
#include "app/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kConfigFolder = "firmware-updater/";

// Creates every missing directory of `dir` (ending with a separator).
void MakeDirectories(const std::string& dir)
{
    for (size_t at = dir.find(kSeparator, 1); at != std::string::npos; at = dir.find(kSeparator, at + 1))
        ::mkdir(dir.substr(0, at).c_str(), 0777);
}

// The user who owns `uid`, for a message: the name, or the number.
std::string UserName(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw && pw->pw_name && pw->pw_name[0] ? pw->pw_name : "user " + std::to_string(uid);
}

// The nearest folder of `path` that exists (the file's own, or the one its
// missing folders would be made in), and its owner.
std::optional<std::pair<std::string, uid_t>> NearestFolder(const std::string& path)
{
    std::string dir;
    GetDirectoryPart(path, dir);
    for (;;) {
        struct stat st {};
        const std::string here = dir.empty() ? std::string(".") : dir;
        if (::stat(here.c_str(), &st) == 0)
            return std::pair(here, st.st_uid);
        if (errno != ENOENT || dir.size() <= 1)
            return std::nullopt;
        dir.pop_back();
        std::string parent;
        GetDirectoryPart(dir, parent);
        dir = parent.empty() && dir[0] == kSeparator ? std::string(1, kSeparator) : parent;
    }
}

// Root writes only into its own folders: what it made in a user's folder
// (su without -, HOME still the user's) would be root's, and that user's own
// runs could never save again.
bool FolderRootMayWriteIn(const std::string& path)
{
    if (::geteuid() != 0)
        return true; // the system's permissions say the rest
    const auto folder = NearestFolder(path);
    return !folder || folder->second == 0;
}

// Whether SaveSettings may put a new file in `path`'s place: yes when there is
// none, or when it is a regular file of this user's that can be opened for
// writing and has a write permission bit (a file made read-only with chmod
// a-w stays so, even for root). A FIFO or device is never opened here: stat
// first, and the open does not block. `mode` receives the old file's
// permissions.
bool ReplaceableSettingsFile(const std::string& path, std::optional<mode_t>& mode)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT && FolderRootMayWriteIn(path);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !FolderRootMayWriteIn(path))
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0222) != 0;
    ::close(fd);
    if (ok)
        mode = st.st_mode & 07777;
    return ok;
}

// An installed program's folder belongs to the system, even when root can
// write there.
bool IsInstalledDirectory(const std::string& programDir)
{
    return programDir.starts_with("/usr/") || programDir == std::string(kInstallBinDir) + "/";
}

// Whether the settings live beside the program (a build or an unpacked
// folder): there is no file yet and the folder is writable, or the file there
// can be replaced. Something that is not a regular file in its place (a FIFO,
// a link to /dev/null) is how the settings are switched off: it stays the
// settings file, neither read nor written.
bool SettingsBesideProgram(const std::string& programDir)
{
    if (IsInstalledDirectory(programDir))
        return false;
    const std::string here = programDir.empty() ? std::string(".") : programDir;
    const bool writable = ::access(here.c_str(), W_OK) == 0;
    struct stat st {};
    const std::string path = programDir + kSettingsFileName;
    if (::stat(path.c_str(), &st) != 0)
        return writable && FolderRootMayWriteIn(path);
    if (!S_ISREG(st.st_mode))
        return true;
    std::optional<mode_t> mode;
    return writable && ReplaceableSettingsFile(path, mode);
}

} // namespace

std::string UserConfigDirectory()
{
    // Relative values of XDG_CONFIG_HOME are invalid and ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/";
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !home[0])
        return {};
    return std::string(home) + "/.config/";
}

std::string ProgramDirectory()
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string dir;
            return GetDirectoryPart(std::string(buffer.data(), static_cast<size_t>(n)), dir);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string SettingsDirectory(const std::string& programDir)
{
    if (SettingsBesideProgram(programDir))
        return programDir;
    const std::string config = UserConfigDirectory();
    if (config.empty())
        return programDir;
    return config + kConfigFolder;
}

// Replaced as every file of ours is (WriteFileAtomically), so a crash or a
// full disk never leaves a half-written file; on any failure the old file
// stays as it was and nothing is reported. A link in the settings' place is
// replaced, never followed: it was checked above as the file it names.
bool ReplaceSettingsFile(const std::string& path, const std::string& content)
{
    std::optional<mode_t> oldMode;
    if (!ReplaceableSettingsFile(path, oldMode))
        return false;
    std::string dir;
    GetDirectoryPart(path, dir);
    if (!dir.empty())
        MakeDirectories(dir);
    std::string error;
    return WriteFileAtomically(path, content, LinkAtPath::Replace, error);
}

std::string SettingsNotSavedReason(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != ::geteuid())
        return "Settings are not saved: " + path + " belongs to " + UserName(st.st_uid) + ".";
    if (!FolderRootMayWriteIn(path)) {
        const auto folder = NearestFolder(path);
        return "Settings are not saved: " + folder->first + " belongs to " + UserName(folder->second) + ".";
    }
    return {};
}
