#include "serial/PortAccess.h"

#include "serial/PortNames.h"
#include "serial/SerialPort.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Contains(std::string haystack, const char* needle)
{
    std::transform(haystack.begin(), haystack.end(), haystack.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return haystack.find(needle) != std::string::npos;
}

// The programs that have `device` open, as "name (pid N)", where /proc lets
// us see them (all of them for root, our own otherwise).
std::string Holders(const std::string& device)
{
    std::error_code ec;
    const auto target = std::filesystem::canonical(device, ec);
    if (ec)
        return {};
    std::string found;
    const pid_t self = getpid();
    for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })
            || std::stol(pid) == self)
            continue;
        std::error_code fdError;
        for (std::filesystem::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd->path(), linkError) != target)
                continue;
            std::string name;
            std::ifstream(proc->path() / "comm") >> name;
            found += (found.empty() ? "" : ", ") + (name.empty() ? "a program" : name) + " (pid " + pid + ")";
            break;
        }
    }
    return found;
}

std::string GroupName(gid_t gid)
{
    std::string buf(4096, '\0');
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found)
        return found->gr_name;
    return "dialout";
}

} // namespace

std::string PortOpenAdvice(const std::string& port, const std::string& lastError)
{
    const std::string path = ResolvePortName(port);
    const std::string listHint = "check the port name; updater-cli ports lists them";

    struct stat st {};
    const int statErr = path.empty() ? ENOENT : (stat(path.c_str(), &st) == 0 ? 0 : errno);
    // The port's own words name the device; without them, say it ourselves.
    std::string reason = lastError;
    if (reason.empty())
        reason = (path.empty() ? port : path) + ": " + (statErr ? std::strerror(statErr) : "cannot be opened");

    if (statErr != 0)
        return reason + ": " + listHint;
    if (access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        const std::string group = GroupName(st.st_gid);
        if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
            return reason + ": add yourself to the " + group + " group: sudo usermod -aG " + group
                   + " $USER, then log in again";
        // Joining the device's group would not help: only its owner may open it.
        return reason + ": only its owner may use it; give it to the dialout group (sudo chgrp dialout " + path
               + " && sudo chmod g+rw " + path + ") and join that group: sudo usermod -aG dialout $USER";
    }
    if (Contains(lastError, "busy") || Contains(lastError, "in use") || Contains(lastError, "temporarily unavailable")) {
        const std::string holders = Holders(path);
        return reason + ": " + (holders.empty() ? "another program holds the port" : "held by " + holders)
               + "; close it and try again";
    }
    return reason + ": " + listHint;
}

std::string CSerialPort::OpenFailureAdvice(const std::string& name) const
{
    return PortOpenAdvice(name, LastError());
}
