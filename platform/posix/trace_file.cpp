// The line trace's file on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/machine_internal.h"

namespace tavcom::platform {

int OpenTraceFile(const std::string& path, std::string& error) {
    const std::string notAFile = path + ": not a regular file or a terminal";
    // A FIFO is refused before it is opened: opening one waits for a reader
    // (or, without waiting, fails with a reason that names no FIFO).
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
        error = notAFile;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    // What the name stood for when it was opened counts; a device other than
    // a terminal (/dev/full, /dev/null) would take the trace and keep nothing.
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || isatty(fd))) {
        ::close(fd);
        error = notAFile;
        return -1;
    }
    // Opened: from here on the writer thread may wait for a slow terminal.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int WriteTraceFile(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

int CloseTraceFile(int fd) { return ::close(fd) != 0 ? errno : 0; }

}  // namespace tavcom::platform
