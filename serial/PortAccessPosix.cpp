#include "serial/PortAccess.h"
#include "serial/Words.h"

#include "serial/PortNames.h"
#include "serial/SerialPort.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace {

std::string ProcessName(const std::filesystem::path& proc)
{
    // Whole: a name may hold spaces ("tmux: server").
    std::string name;
    std::ifstream comm(proc / "comm");
    std::getline(comm, name);
    return name.empty() ? "a program" : name;
}

bool IsPid(const std::string& name)
{
    // At most nine digits, so the std::stol calls on accepted names cannot overflow.
    return !name.empty() && name.size() < 10 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// N of a pseudo-terminal's /dev/pts/N; -1 for anything else.
long PtyIndex(const std::filesystem::path& device)
{
    // "/dev/pts/3" gives 3; "/dev/pts/ptmx" gives -1, because the rest is not a number.
    const std::string s = device.string();
    const std::string prefix = "/dev/pts/";
    if (s.rfind(prefix, 0) != 0 || !IsPid(s.substr(prefix.size())))
        return -1;
    return std::stol(s.substr(prefix.size()));
}

// Whether the descriptor `fd` of a process is the master of pseudo-terminal `index`.
bool IsMasterOf(const std::string& proc, const std::string& fd, long index)
{
    std::ifstream info(proc + "/fdinfo/" + fd);
    for (std::string key, value; info >> key >> value;)
        if (key == "tty-index:")
            return value == std::to_string(index);
    return false;
}

// The pid stays text because it is compared with the pids read from /proc/locks.
struct Holder {
    std::string pid;
    std::string shown; // "cat (pid 4711)"
};

// Where `path` leads, its links followed by hand: the library that stands
// in for /dev in our tests (umockdev) corrupts memory in realpath().
std::filesystem::path Followed(const std::string& path, std::error_code& ec)
{
    // Relative targets start from the link's own folder: /dev/serial/by-id/X with target
    // ../../ttyUSB0 becomes /dev/ttyUSB0. The hop limit ends a loop of links.
    std::filesystem::path at = std::filesystem::absolute(path, ec).lexically_normal();
    for (int hops = 0; !ec && hops < 40 && std::filesystem::is_symlink(at, ec); ++hops) {
        const auto target = std::filesystem::read_symlink(at, ec);
        at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
    }
    return at;
}

// What another process has open: where each of its descriptors leads
// (those that lead to a file or device; not pipes and sockets).
struct OpenFiles {
    std::string pid;
    std::vector<std::pair<std::string, std::string>> fds; // descriptor, target
};

// Every other process's descriptors, where /proc lets us see them (all of
// them for root, our own otherwise): one readlinkat each, no lstat.
std::vector<OpenFiles> LookAtProcesses()
{
    std::vector<OpenFiles> look;
    const std::string self = std::to_string(getpid());
    DIR* procs = opendir("/proc");
    if (!procs)
        return look;
    while (const dirent* proc = readdir(procs)) {
        const std::string pid = proc->d_name;
        if (!IsPid(pid) || pid == self)
            continue;
        DIR* fds = opendir(("/proc/" + pid + "/fd").c_str());
        if (!fds)
            continue;
        OpenFiles files{pid, {}};
        while (const dirent* fd = readdir(fds)) {
            char link[PATH_MAX];
            const ssize_t n = fd->d_name[0] == '.' ? -1 : readlinkat(dirfd(fds), fd->d_name, link, sizeof link);
            if (n > 0 && static_cast<size_t>(n) < sizeof link && link[0] == '/')
                files.fds.emplace_back(fd->d_name, std::string(link, static_cast<size_t>(n)));
        }
        closedir(fds);
        if (!files.fds.empty())
            look.push_back(std::move(files));
    }
    closedir(procs);
    return look;
}

// Ports opened or checked together (a flash of many ports, a listing) ask
// the same question of the whole machine one after another: one answer
// serves all who ask within a second of it, and who asks meanwhile waits for
// it. Something that changes later is missed either way.
template <typename T>
class SharedAnswer {
public:
    template <typename Make>
    std::shared_ptr<const T> Get(Make make)
    {
        std::lock_guard hold(m_lock);
        const auto now = std::chrono::steady_clock::now();
        if (!m_last || now - m_taken >= kSharedLookAge) {
            m_last = std::make_shared<const T>(make());
            m_taken = now;
        }
        return m_last;
    }

private:
    std::mutex m_lock;
    std::shared_ptr<const T> m_last;
    std::chrono::steady_clock::time_point m_taken;
};

// A look at /proc reads every descriptor of the machine (thousands).
std::shared_ptr<const std::vector<OpenFiles>> SharedLook()
{
    static SharedAnswer<std::vector<OpenFiles>> look;
    return look.Get(LookAtProcesses);
}

enum class Look { Fresh, Shared };

// The programs that have `device` open; with `farSideToo` false, not those
// that hold the master of the same pseudo-terminal.
// A child of ours between its fork and its exec (a library of the dialog's
// starting a helper) has every descriptor of ours for a moment, the port's
// too: no other program.
bool CopyOfUs(const std::string& proc)
{
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    std::istringstream fields(name == std::string::npos ? std::string() : line.substr(name + 1));
    std::string state;
    long parent = -1;
    if (!(fields >> state >> parent) || parent != static_cast<long>(getpid()))
        return false;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
    return !ec && exe == std::filesystem::read_symlink("/proc/self/exe", ec) && !ec;
}

std::vector<Holder> FindHolders(const std::string& device, bool farSideToo, Look how = Look::Fresh)
{
    std::error_code ec;
    const std::string target = Followed(device, ec).string();
    if (ec)
        return {};
    const long ptyIndex = PtyIndex(target);
    const auto look = how == Look::Shared ? SharedLook()
                                          : std::make_shared<const std::vector<OpenFiles>>(LookAtProcesses());
    std::vector<Holder> found;
    for (const OpenFiles& process : *look) {
        const auto& fds = process.fds;
        const auto held = std::find_if(fds.begin(), fds.end(), [&](const auto& fd) { return fd.second == target; });
        if (held == fds.end())
            continue;
        const std::string proc = "/proc/" + process.pid;
        // The shared look may be a second old: a process that has let go
        // since (a helper that ran and ended) holds nothing now.
        std::error_code gone;
        if (std::filesystem::read_symlink(proc + "/fd/" + held->first, gone) != target || gone)
            continue;
        if (CopyOfUs(proc))
            continue;
        const bool farSide = ptyIndex >= 0 && std::any_of(fds.begin(), fds.end(), [&](const auto& fd) {
            return (fd.second == "/dev/ptmx" || fd.second == "/dev/pts/ptmx") && IsMasterOf(proc, fd.first, ptyIndex);
        });
        if (farSideToo || !farSide)
            found.push_back({process.pid, ProcessName(proc) + " (pid " + process.pid + ")"});
    }
    return found;
}

std::string Holders(const std::string& device)
{
    std::vector<std::string> names;
    // Here the far side of a pseudo-terminal counts too, unlike in OtherReaders: the question is
    // who keeps the port busy.
    for (const auto& h : FindHolders(device, true))
        names.push_back(h.shown);
    return Joined(names);
}

// The processes that hold an flock on the file with `st`'s identity, from /proc/locks.
std::vector<std::string> LockHolders(const struct stat& st)
{
    char id[64];
    // The form /proc/locks uses: the file system's device number in hex, then the inode in
    // decimal, such as "00:05:312". That is st_dev, not the st_rdev of the serial device.
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::vector<std::string> pids;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        // A process still waiting for a lock has an extra "->" on its line; that shifts the
        // fields, so it does not match.
        if (fields >> number >> kind >> mode >> access >> pid >> file && file == id)
            pids.push_back(pid);
    }
    return pids;
}

std::string GroupName(gid_t gid)
{
    std::string buf(4096, '\0');
    group gr{};
    group* found = nullptr;
    // The name lies in `buf` and is copied into the result before `buf` goes. A group with no
    // entry, or one too large for the buffer, gives the fallback name.
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found)
        return found->gr_name;
    return "dialout";
}

} // namespace

namespace {

// Permission means the device's group may read and write, so joining it helps; OwnerOnly means it
// would not.
enum class OpenFailure { Missing, Permission, OwnerOnly, Busy, NotSerial, Other };

// `st` is filled just when `statErr` is 0, so the group id may be read for Permission but not for
// Missing.
struct Diagnosis {
    OpenFailure kind = OpenFailure::Other;
    std::string path;
    int statErr = 0;
    struct stat st {};
};

Diagnosis Diagnose(const std::string& port, SerialError error)
{
    Diagnosis d;
    d.path = ResolvePortName(port);
    d.statErr = d.path.empty() ? ENOENT : (stat(d.path.c_str(), &d.st) == 0 ? 0 : errno);
    // What the file system says now goes before the port's own error. With mode 0660 a refusal is
    // Permission; with 0620 the group lacks read access, so it is OwnerOnly. An access failure
    // other than EACCES is left to the port's error.
    if (d.statErr != 0)
        d.kind = OpenFailure::Missing;
    else if (access(d.path.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
        d.kind = (d.st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) ? OpenFailure::Permission : OpenFailure::OwnerOnly;
    else if (error == SerialError::InUse)
        d.kind = OpenFailure::Busy;
    else if (error == SerialError::NotSerial)
        d.kind = OpenFailure::NotSerial;
    return d;
}

} // namespace

std::string PortOpenFailureCode(const std::string& port, SerialError kind)
{
    switch (Diagnose(port, kind).kind) {
    case OpenFailure::Missing:
        return "port_missing";
    case OpenFailure::Permission:
    case OpenFailure::OwnerOnly:
        return "port_permission";
    case OpenFailure::Busy:
        return "port_busy";
    case OpenFailure::NotSerial:
        return "port_not_serial";
    default:
        return "port_error";
    }
}

std::string PortOpenAdvice(const std::string& port, const std::string& lastError, SerialError kind)
{
    const Diagnosis d = Diagnose(port, kind);
    const std::string& path = d.path;
    const std::string listHint = "check the port name; updater-cli ports lists them";

    // The port's own words name the device; without them, say it ourselves.
    std::string reason = lastError;
    // COM7 with no such device has an empty path and ENOENT, so the reason starts with "COM7: ",
    // the name the user gave.
    if (reason.empty())
        reason = (path.empty() ? port : path) + ": " + (d.statErr ? std::strerror(d.statErr) : "cannot be opened");

    switch (d.kind) {
    case OpenFailure::Permission: {
        const std::string group = GroupName(d.st.st_gid);
        return reason + ": add yourself to the " + group + " group: sudo usermod -aG " + group
               + " $USER, then log in again";
    }
    case OpenFailure::OwnerOnly:
        // Joining the device's group would not help: only its owner may open it.
        return reason + ": only its owner may use it; give it to the dialout group (sudo chgrp dialout " + path
               + " && sudo chmod g+rw " + path + ") and join that group: sudo usermod -aG dialout $USER";
    case OpenFailure::Busy: {
        // Empty when the holder is another user's process that /proc hides from us.
        const std::string holders = Holders(path);
        return reason + ": " + (holders.empty() ? "another program holds the port" : "held by " + holders)
               + "; close it and try again";
    }
    default:
        return reason + ": " + listHint;
    }
}

std::string SystemConsoleReason(const std::string& path)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {};
    if (S_ISCHR(st.st_mode)) {
        // 5:1 /dev/console, 5:0 /dev/tty, 4:0-63 the virtual consoles.
        if (major(st.st_rdev) == 5 && minor(st.st_rdev) == 1)
            return "it is the system console";
        if (major(st.st_rdev) == 5 && minor(st.st_rdev) == 0)
            return "it is the terminal this program runs in";
        if (major(st.st_rdev) == 4 && minor(st.st_rdev) < 64)
            return "it is a virtual console";
    }
    static SharedAnswer<std::vector<SerialDeviceInfo>> consoles;
    if (FindSerialDevice(path, *consoles.Get([] { return ConsoleSerialDevices(); })))
        return "the system console is on it";
    return {};
}

std::vector<std::string> OtherReaders(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& h : FindHolders(path, false, Look::Shared))
        names.push_back(h.shown);
    return names;
}

PortAccessCheck CheckPortAccess(const std::string& path)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return {"missing", path.empty() ? "" : std::strerror(errno)};
    if (std::string why = SystemConsoleReason(path); !why.empty())
        return {"console", why};
    if (access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
        if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
            return {"permission", "join the " + GroupName(st.st_gid) + " group"};
        return {"permission", "only its owner may open it"};
    }
    // A program that took the port's lock keeps us out; one that did not
    // lets us in but would read the device's replies too.
    // Our own lock (a front end asking while its transfer has the port) is
    // no other program's.
    std::vector<std::string> locked = LockHolders(st);
    locked.erase(std::remove(locked.begin(), locked.end(), std::to_string(getpid())), locked.end());
    std::vector<std::string> lockers, readers;
    // /dev/null and its kind (major 1) are open in every other program.
    const bool memoryDevice = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1;
    std::vector<std::string> lockerPids, readerPids;
    for (const auto& h : memoryDevice ? std::vector<Holder>() : FindHolders(path, false, Look::Shared)) {
        const bool locks = std::find(locked.begin(), locked.end(), h.pid) != locked.end();
        (locks ? lockers : readers).push_back(h.shown);
        (locks ? lockerPids : readerPids).push_back(h.pid);
    }
    if (!lockers.empty())
        return {"busy", "held by " + Joined(lockers), lockerPids};
    if (!locked.empty())
        return {"busy", "another program holds it", {}};
    return {"yes", readers.empty() ? "" : "also open in " + Joined(readers), readerPids};
}

std::vector<std::string> ProcessesNamed(const std::string& name)
{
    std::vector<std::string> pids;
    DIR* procs = opendir("/proc");
    if (!procs)
        return pids;
    while (const dirent* proc = readdir(procs)) {
        std::string comm;
        if (IsPid(proc->d_name) && (std::ifstream(std::string("/proc/") + proc->d_name + "/comm") >> comm) && comm == name)
            pids.push_back(proc->d_name);
    }
    closedir(procs);
    return pids;
}

namespace {

// Whether udev was told to keep ModemManager away from the device `st` is
// (ENV{ID_MM_DEVICE_IGNORE}="1" in a rule): its database entry says so.
bool ModemManagerIgnores(const struct stat& st)
{
    std::ifstream entry("/run/udev/data/c" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    for (std::string line; std::getline(entry, line);)
        if (line == "E:ID_MM_DEVICE_IGNORE=1")
            return true;
    return false;
}

// Whether the tty at `device` sits on a USB device: ModemManager probes
// only those (never a pseudo-terminal, which has no entry in sysfs).
bool OnUsb(const std::string& device)
{
    std::error_code ec;
    const std::string name = Followed(device, ec).filename().string();
    const auto sysfs = std::filesystem::read_symlink("/sys/class/tty/" + name, ec);
    return !ec && sysfs.string().find("/usb") != std::string::npos;
}

} // namespace

namespace {

// The costly part of a look: every process's descriptors.
std::vector<std::pair<std::string, std::string>> HoldersOf(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> holders;
    // Asked of every port a station probes, several times a second while a
    // new port is waited for: one look at the machine a second serves all.
    for (auto& h : FindHolders(path, false, Look::Shared))
        holders.emplace_back(std::move(h.pid), std::move(h.shown));
    return holders;
}

// Of those (pid, as shown), the ones without a lock on the node: taken or
// dropped with no open or close, so asked at every look.
std::vector<std::string> WithoutLock(const std::vector<std::pair<std::string, std::string>>& holders,
                                     const struct stat& st)
{
    const std::vector<std::string> locked = LockHolders(st);
    std::vector<std::string> shown;
    for (const auto& [pid, name] : holders)
        if (std::find(locked.begin(), locked.end(), pid) == locked.end())
            shown.push_back(name);
    return shown;
}

// The node's age, and ModemManager where it may still come.
LineUse CheapLook(const std::string& path, struct stat& st, bool& present)
{
    LineUse use;
    present = !path.empty() && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    if (!present)
        return use;
    // udev gives a new node its owner and mode as it appears, which sets
    // its change time; nothing we do with the line changes it later.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto changed = std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    use.ageSeconds = std::max(0.0, std::chrono::duration<double>(now - changed).count());
    static SharedAnswer<std::vector<std::string>> modemManager;
    if (const auto pids = OnUsb(path) ? modemManager.Get([] { return ProcessesNamed("ModemManager"); })
                                      : std::make_shared<const std::vector<std::string>>();
        !pids->empty() && !ModemManagerIgnores(st))
        use.prober = "ModemManager (pid " + pids->front() + ")";
    return use;
}

} // namespace

LineUse LookAtLine(const std::string& path)
{
    struct stat st {};
    bool present = false;
    LineUse use = CheapLook(path, st, present);
    if (present)
        use.holders = WithoutLock(HoldersOf(path), st);
    return use;
}

namespace {

// One inotify instance for every port of the process: a user has few of
// them (128 by default), and 64 ports with one each would take half, from
// every other program of the user as well.
class NodeWatches {
public:
    // A watch for opens and closes of the node at `path`; -1 when there is none.
    int Add(const std::string& path)
    {
        std::lock_guard hold(m_lock);
        if (m_fd < 0)
            m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const int wd = m_fd < 0 ? -1 : inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_CLOSE);
        if (wd >= 0)
            m_happened[wd] = false;
        return wd;
    }
    void Remove(int wd)
    {
        std::lock_guard hold(m_lock);
        if (wd >= 0 && m_happened.erase(wd) > 0)
            inotify_rm_watch(m_fd, wd);
    }
    // Whether the node was opened or closed, or the watch ended, since asked last.
    bool Happened(int wd)
    {
        std::lock_guard hold(m_lock);
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                if (event.mask & IN_Q_OVERFLOW) {
                    // Events were lost: any node may have been opened.
                    for (auto& watch : m_happened)
                        watch.second = true;
                } else if (const auto it = m_happened.find(event.wd); it != m_happened.end()) {
                    it->second = true;
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        const auto it = m_happened.find(wd);
        return it == m_happened.end() || std::exchange(it->second, false);
    }

private:
    std::mutex m_lock;
    int m_fd = -1;
    std::map<int, bool> m_happened; // by watch
};

NodeWatches& Watches()
{
    static NodeWatches* const watches = new NodeWatches; // for the process's whole life
    return *watches;
}

} // namespace

LineLooks::LineLooks(std::string path) : m_path(std::move(path))
{
    struct stat st {};
    if (stat(m_path.c_str(), &st) == 0)
        m_node = {st.st_dev, st.st_ino};
    m_watch = Watches().Add(m_path);
    m_lookUntil = std::chrono::steady_clock::now() + kSharedLookAge;
}

LineLooks::~LineLooks() { Watches().Remove(m_watch); }

LineUse LineLooks::Look()
{
    struct stat st {};
    bool present = false;
    LineUse use = CheapLook(m_path, st, present);
    if (!present)
        return use;
    const auto now = std::chrono::steady_clock::now();
    // An open or a close by anyone since: look again, for as long as the
    // machine-wide look shared by the ports may be older than what happened.
    if (m_watch >= 0 && Watches().Happened(m_watch))
        m_lookUntil = now + kSharedLookAge;
    // A node made anew at the path (by root, with the same numbers) is
    // opened without a word to the watch.
    const bool watched = m_watch >= 0 && m_node.first == st.st_dev && m_node.second == st.st_ino;
    if (!watched || !m_holders || m_lastFull <= m_lookUntil) {
        m_holders = HoldersOf(m_path);
        m_lastFull = now;
    }
    use.holders = WithoutLock(*m_holders, st);
    return use;
}

std::string CSerialPort::OpenFailureAdvice(const std::string& name) const
{
    // The device is looked at anew, so a path that has vanished since the failed open gets the
    // advice for a missing port, whatever error kind was kept.
    return PortOpenAdvice(name, LastError(), LastErrorKind());
}
