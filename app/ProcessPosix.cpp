#include "app/Process.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void EnsureStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is this one, since those below are open.
        const int null = open("/dev/null", O_RDWR);
        if (null < 0)
            _exit(127); // nothing could be trusted to go where it should
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}
