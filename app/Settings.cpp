#include "app/Settings.h"
#include "app/UpdaterDlg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

constexpr const char* kConfigFolder = "firmware-updater/";

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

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

// Creates every missing directory of `dir` (ending with a separator).
void MakeDirectories(const std::string& dir)
{
    for (size_t at = dir.find(kSeparator, 1); at != std::string::npos; at = dir.find(kSeparator, at + 1))
        ::mkdir(dir.substr(0, at).c_str(), 0777);
}

// One line without its line end (LF, or CR LF); false at the end of the file.
bool ReadSettingsLine(std::FILE* file, std::string& line)
{
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (c == '\n' && !line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

// "Port=" and its value: an optional minus and decimal digits, -1 to 7.
std::optional<int> ParsePort(const std::string& line)
{
    const size_t at = line.find("Port=");
    if (at == std::string::npos)
        return std::nullopt;
    size_t i = at + 5;
    const bool negative = i < line.size() && line[i] == '-';
    if (negative)
        ++i;
    long value = 0;
    bool digits = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        digits = true;
        if (value < 1000) // enough to know it is out of range, without overflow
            value = value * 10 + (line[i] - '0');
    }
    if (!digits)
        return std::nullopt;
    if (negative)
        value = -value;
    if (value < -1 || value > 7)
        return std::nullopt;
    return static_cast<int>(value);
}

// Whether SaveSettings may put a new file in `path`'s place: yes when there is
// none, or when it is a regular file that can be opened for writing and has a
// write permission bit (a file made read-only with chmod a-w stays so, even
// for root). A FIFO or device is never opened here: stat first, and the open
// does not block. `mode` receives the old file's permissions.
bool ReplaceableSettingsFile(const std::string& path, std::optional<mode_t>& mode)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISREG(st.st_mode))
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0;
    ::close(fd);
    if (ok)
        mode = st.st_mode & 07777;
    return ok;
}

} // namespace

std::string& GetDirectoryPart(const std::string& path, std::string& dir)
{
    // A separator in the first character does not count.
    if (path.find(kSeparator, 1) == std::string::npos) {
        dir.clear();
        return dir;
    }
    const size_t last = path.rfind(kSeparator);
    dir = path.substr(0, last + 1); // a temporary, so path may be dir itself
    return dir;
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
    const std::string here = programDir.empty() ? std::string(".") : programDir;
    if (Exists(programDir + kSettingsFileName) || ::access(here.c_str(), W_OK) == 0)
        return programDir;
    const std::string config = UserConfigDirectory();
    if (config.empty())
        return programDir;
    return config + kConfigFolder;
}

std::string CUpdaterDlg::SettingsFilePath() const
{
    return SettingsDirectory(m_strProgramDir) + kSettingsFileName;
}

bool CUpdaterDlg::LoadSettings()
{
    const std::string path = SettingsFilePath();
    // Opened without blocking and checked before reading: a FIFO or a device
    // in the file's place would otherwise hold up the start for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return false;
    }
    std::string fileName;
    std::string portLine;
    bool ok = ReadSettingsLine(file, fileName);
    if (ok)
        m_strFileName = fileName;
    ok = ok && ReadSettingsLine(file, portLine);
    std::fclose(file);
    if (!ok)
        return false;
    const std::optional<int> port = ParsePort(portLine);
    if (!port)
        return false;
    m_ui.SetPortSelection(*port);
    return true;
}

// Written to a temporary file beside the old one and renamed over it, so a
// crash or a full disk never leaves a half-written file; on any failure the
// old file stays as it was and nothing is reported.
void CUpdaterDlg::SaveSettings()
{
    const std::string path = SettingsFilePath();
    std::optional<mode_t> oldMode;
    if (!ReplaceableSettingsFile(path, oldMode))
        return;
    std::string dir;
    GetDirectoryPart(path, dir);
    if (!dir.empty())
        MakeDirectories(dir);

    const std::string content =
        m_strFileName + "\r\nPort=" + std::to_string(m_ui.GetPortSelection()) + "\r\n";

    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    ::unlink(temp.c_str()); // left over by a crashed run with the same id
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    if (oldMode)
        ::fchmod(fd, *oldMode);

    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
}
