#include "cli/Files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    // Closes now, for the caller that needs close's own result.
    int Close()
    {
        const int rc = close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

// Ctrl-C and SIGTERM wait while a temporary file exists.
class HeldBreaks {
public:
    HeldBreaks()
    {
        sigset_t breaks;
        sigemptyset(&breaks);
        sigaddset(&breaks, SIGINT);
        sigaddset(&breaks, SIGTERM);
        sigprocmask(SIG_BLOCK, &breaks, &m_before);
    }
    ~HeldBreaks() { sigprocmask(SIG_SETMASK, &m_before, nullptr); }
    HeldBreaks(const HeldBreaks&) = delete;
    HeldBreaks& operator=(const HeldBreaks&) = delete;

private:
    sigset_t m_before;
};

std::string Kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO (named pipe)";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// "dir/name" into "dir/" and "name"; no slash: "" and the whole path.
void SplitPath(const std::string& path, std::string& dir, std::string& base)
{
    const size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

int OpenFolder(const std::string& dir)
{
    return open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A new file beside `base` in the folder, never one that was already there
// (O_EXCL) and never through a link (O_NOFOLLOW).
int CreateTemp(int dirFd, const std::string& base, mode_t mode, std::string& name)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6] = {};
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            const unsigned long mix = static_cast<unsigned long>(getpid()) * 7919u + static_cast<unsigned>(attempt);
            std::memcpy(random, &mix, std::min(sizeof mix, sizeof random));
        }
        name = "." + base + ".";
        for (unsigned char r : random)
            name += kChars[r % (sizeof kChars - 1)];
        const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int WriteAll(int fd, std::string_view content)
{
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0)
            return EIO;
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

} // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, LinkAtPath links, std::string& error)
{
    std::string dir, base;
    SplitPath(path, dir, base);
    if (base.empty() || base == "." || base == "..") {
        error = "'" + path + "' names a folder, not a file";
        return false;
    }

    HeldBreaks held;
    // Everything below works on names in this folder, so a folder swapped
    // while we write cannot send the file elsewhere.
    Fd dirFd(OpenFolder(dir));
    if (dirFd.Get() < 0) {
        error = "cannot open the folder of '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat old {};
    bool exists = fstatat(dirFd.Get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string through; // what the link at `path` names, when written through
    if (exists && S_ISLNK(old.st_mode) && links == LinkAtPath::WriteThrough) {
        char* real = realpath(path.c_str(), nullptr);
        if (!real) {
            const int err = errno;
            char target[4096] = {};
            const ssize_t n = readlinkat(dirFd.Get(), base.c_str(), target, sizeof target - 1);
            const std::string named = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
            error = err == ENOENT ? "'" + path + "' is a symbolic link to '" + named
                                        + "', which does not exist; give the path of a file, or remove the link"
                                  : "cannot follow the symbolic link '" + path + "': " + std::strerror(err);
            return false;
        }
        through = real;
        std::free(real);
        // The file the link names is replaced in its own folder, so the
        // rename stays on that file's file system and the link stays.
        SplitPath(through, dir, base);
        dirFd.Reset(OpenFolder(dir));
        if (dirFd.Get() < 0 || fstatat(dirFd.Get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
            error = "cannot write '" + through + "' (named by the link '" + path + "'): " + std::strerror(errno);
            return false;
        }
    }
    if (exists && !S_ISREG(old.st_mode) && !(S_ISLNK(old.st_mode) && links == LinkAtPath::Replace)) {
        error = "'" + path + "' is " + (through.empty() ? "" : "a symbolic link to ") + Kind(old.st_mode)
                + ", not a regular file; give the path of a file to write";
        return false;
    }
    const bool keepMode = exists && S_ISREG(old.st_mode);

    // A new file gets the usual mode under the umask; one that replaces a
    // file starts private and takes that file's owner and mode below.
    std::string temp;
    Fd fd(CreateTemp(dirFd.Get(), base, keepMode ? 0600 : 0666, temp));
    if (fd.Get() < 0) {
        error = "cannot write in the folder of '" + path + "': " + std::strerror(errno);
        return false;
    }
    int err = 0;
    if (keepMode) {
        // Only root may give a file away; anyone may keep one of their groups.
        if ((old.st_uid != geteuid() || old.st_gid != getegid())
            && fchown(fd.Get(), old.st_uid, old.st_gid) != 0)
            (void)!fchown(fd.Get(), static_cast<uid_t>(-1), old.st_gid);
        if (fchmod(fd.Get(), old.st_mode & 07777) != 0)
            err = errno;
    }
    if (err == 0)
        err = WriteAll(fd.Get(), content);
    if (err == 0 && fsync(fd.Get()) != 0)
        err = errno;
    if (fd.Close() != 0 && err == 0)
        err = errno;
    if (err == 0 && renameat(dirFd.Get(), temp.c_str(), dirFd.Get(), base.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlinkat(dirFd.Get(), temp.c_str(), 0);
        error = "cannot write '" + path + "': " + std::strerror(err);
        return false;
    }
    // The rename itself reaches the disk with the folder; some file systems
    // cannot sync a folder, and the file is in place either way.
    fsync(dirFd.Get());
    return true;
}

FileRead ReadRegularFile(const std::string& path, size_t limit)
{
    FileRead r;
    const auto notRegular = [&](mode_t mode) {
        r.error = "it is " + Kind(mode) + ", not a regular file";
        return r;
    };
    // Looked at before the open: opening a FIFO waits for a writer, and
    // opening a device can act on it (a serial port's DTR).
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        r.error = std::strerror(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode))
        return notRegular(st.st_mode);
    // Should the name have been swapped since, O_NONBLOCK still returns at once.
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
        r.error = std::strerror(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode))
        return notRegular(st.st_mode);

    std::string data;
    char buf[65536];
    while (data.size() <= limit) {
        const ssize_t n = read(fd.Get(), buf, std::min(sizeof buf, limit + 1 - data.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.error = std::strerror(errno);
            return r;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    if (data.size() > limit) {
        r.size = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), data.size());
        data.resize(limit);
    } else {
        r.size = data.size();
    }
    r.content = std::move(data);
    return r;
}

namespace {

// The log opened for appending and locked against the other writers, or
// false with `error` set. Only a regular file is kept open.
bool OpenLog(const std::string& path, Fd& fd, struct stat& st, std::string& error)
{
    // O_NONBLOCK: a FIFO in the log's place must not hold the program up.
    // Read too, to see how the last line ends; a log we may only write is
    // written all the same.
    const int flags = O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd.Reset(open(path.c_str(), O_RDWR | flags, 0666));
    if (fd.Get() < 0 && errno == EACCES)
        fd.Reset(open(path.c_str(), O_WRONLY | flags, 0666));
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
        error = "cannot write the log '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "the log '" + path + "' is " + Kind(st.st_mode) + ", not a regular file";
        return false;
    }
    // Held until the descriptor closes. A file system without locks still
    // gets the record: one append is one piece there too.
    while (flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // The size as the lock found it: where this writer's line goes.
    if (fstat(fd.Get(), &st) != 0) {
        error = "cannot write the log '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool AppendLine(const std::string& path, std::string_view line, std::string& error, FileIdentity* written)
{
    Fd fd;
    struct stat st {};
    if (!OpenLog(path, fd, st, error))
        return false;
    if (written)
        *written = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (line.empty())
        return true;
    const off_t start = st.st_size;
    std::string text;
    // A line left unfinished (a crash, a disk filled by someone else) is
    // ended, so this record is not glued to it.
    char last = '\n';
    if (start > 0 && pread(fd.Get(), &last, 1, start - 1) == 1 && last != '\n')
        text = "\n";
    text.append(line);

    int err = 0;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0)
            err = ENOSPC;
        else if (errno != EINTR)
            err = errno;
        if (err)
            break;
    }
    if (err == 0)
        return true;
    error = "cannot write the log '" + path + "': " + std::strerror(err);
    // Whatever part went in comes out again: a reader must never find half a record.
    int cut = 0;
    while ((cut = ftruncate(fd.Get(), start)) != 0 && errno == EINTR) {
    }
    struct stat after {};
    if (cut != 0 || fstat(fd.Get(), &after) != 0 || after.st_size != start)
        error += "; part of the record stays in the log, unfinished";
    else
        error += "; the record was not written";
    return false;
}

bool CheckLogRoom(const std::string& path, std::string& error)
{
    Fd fd;
    struct stat st {};
    if (!OpenLog(path, fd, st, error))
        return false;
    const uint64_t end = static_cast<uint64_t>(st.st_size) + kLogRecordRoom;
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) {
        error = "cannot write the log '" + path + "': " + std::strerror(EFBIG) + " (the file-size limit, ulimit -f, is "
                + std::to_string(static_cast<uint64_t>(limit.rlim_cur)) + " bytes)";
        return false;
    }
    // Blocks for the next record, taken now past the end without making the
    // file longer: a full disk says so here as the record's write would.
    int err = 0;
    if (fallocate(fd.Get(), FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(kLogRecordRoom)) != 0)
        err = errno;
    if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
        // No reservation on this file system: what it says is free must do.
        struct statvfs fs {};
        err = 0;
        if (fstatvfs(fd.Get(), &fs) == 0) {
            const uint64_t free = static_cast<uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
            if (free < kLogRecordRoom)
                err = ENOSPC;
        }
    }
    if (err != 0) {
        error = "cannot write the log '" + path + "': " + std::strerror(err);
        return false;
    }
    return true;
}

FileTrouble WhyUnreadable(const std::string& path)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return path.empty() || errno == ENOENT || errno == ENOTDIR ? FileTrouble::Missing : FileTrouble::Unreadable;
    return S_ISDIR(st.st_mode) ? FileTrouble::Folder : FileTrouble::Unreadable;
}

std::string CurrentNameOf(const std::string& path, const FileIdentity& id)
{
    const auto is = [&](const std::string& name) {
        struct stat st {};
        return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)
               && FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == id;
    };
    if (is(path))
        return path;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return {};
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = folder + entry->d_name;
        if (entry->d_ino == id.file && is(name)) {
            found = name;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string base;
    for (size_t size = 256; size <= 65536; size *= 2) {
        base.assign(size, '\0');
        if (getcwd(base.data(), size)) {
            base.resize(std::strlen(base.c_str()));
            break;
        }
        base.clear();
        if (errno != ERANGE)
            break;
    }
    if (base.empty() || base[0] != '/')
        return path; // the current folder is gone: the name as given is all there is
    // The current folder has no links in it (getcwd), so a ".." at the front
    // is its parent; any later ".." may follow a link of the user's and stays.
    bool leading = true;
    for (size_t at = 0; at <= path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (leading && part == "..") {
            base.erase(std::max<size_t>(base.rfind('/'), 1));
            continue;
        }
        leading = false;
        base += (base.back() == '/' ? "" : "/") + part;
    }
    return base;
}
