#include "record/Journal.h"
#include "app/FilesPosix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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
        error = "the log '" + path + "' is " + FileKindText(st.st_mode) + ", not a regular file";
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
        *written = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size)};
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
    if (err == 0) {
        if (written)
            written->end = static_cast<uint64_t>(start) + text.size();
        return true;
    }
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

std::string CurrentNameOf(const std::string& path, const FileIdentity& id)
{
    const auto is = [&](const std::string& name) {
        struct stat st {};
        return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)
               && FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}.SameFile(id)
               && static_cast<uint64_t>(st.st_size) >= id.end;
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
