#pragma once

#include <string>
#include <sys/stat.h>
#include <unistd.h>

// What the POSIX files of the core and of the journal share: a descriptor
// that closes itself, and the words for a file that is not a regular one.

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

inline std::string FileKindText(mode_t mode)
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
