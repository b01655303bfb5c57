#include "app/Files.h"
#include "app/FilesPosix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
        error = "'" + path + "' is " + (through.empty() ? "" : "a symbolic link to ") + FileKindText(old.st_mode)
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
        r.error = "it is " + FileKindText(mode) + ", not a regular file";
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

FileTrouble WhyUnreadable(const std::string& path)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return path.empty() || errno == ENOENT || errno == ENOTDIR ? FileTrouble::Missing : FileTrouble::Unreadable;
    return S_ISDIR(st.st_mode) ? FileTrouble::Folder : FileTrouble::Unreadable;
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
