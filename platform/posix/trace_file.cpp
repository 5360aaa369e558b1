// The line trace's file and the events' stream on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

bool CheckEventDescriptor(int fd, std::string& reason) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        reason = std::strerror(errno);
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        reason = "not open for writing";
        return false;
    }
    return true;
}

// The descriptor's own entry: stat follows it to the file, whatever its name.
std::string DescriptorFilePath(int fd) { return "/dev/fd/" + std::to_string(fd); }

int WriteEventLine(int fd, std::string_view line) {
    // A pipe whose reader has gone raises SIGPIPE, which would end the run;
    // the events must never change the job. The signal is held back for this
    // thread while it writes and taken off again if the write raised it.
    sigset_t pipeOnly, before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    (void)sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &before) == 0;
    // One write takes a line of this size whole, but for a signal or a full
    // pipe's partial write, after which the rest follows.
    const int result = WriteTraceFile(fd, std::string(line));
    if (masked) {
        if (result == EPIPE && !wasPending) {
            const timespec now{0, 0};
            (void)sigtimedwait(&pipeOnly, nullptr, &now);
        }
        (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return result;
}

}  // namespace tavcom::platform
