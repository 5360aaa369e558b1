// The line trace's file and the events' stream on POSIX.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host/host_time.h"
#include "host/stream_files.h"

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
    // It stays without waiting: a terminal that takes no more (its reader
    // gone quiet, its output stopped) must not hold the writer for ever.
    return fd;
}

namespace {

// How long a stream waits for a reader that takes nothing: the events at
// most this long for a whole line, as the job waits meanwhile; the trace's
// own thread as long as no byte at all has gone, so that a slow terminal
// still gets everything.
constexpr int kEventLineWaitMs = 5;
constexpr int kTraceStallMs = 500;

// Writes text whole to a descriptor that does not block. Where the reader
// takes no more, waits at most waitMs (from the last byte taken, when
// renewed), then gives up with EAGAIN. 0, or the errno of the failure.
int WriteWithin(int fd, std::string_view text, int waitMs, bool renewed) {
    const auto waitNs = uint64_t(waitMs) * 1'000'000u;
    uint64_t deadline = MonotonicNs() + waitNs;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            if (renewed) deadline = MonotonicNs() + waitNs;
            continue;
        }
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        const uint64_t now = MonotonicNs();
        if (now >= deadline) return EAGAIN;
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, int((deadline - now + 999'999) / 1'000'000)) < 0 && errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

int WriteTraceFile(int fd, const std::string& text) { return WriteWithin(fd, text, kTraceStallMs, true); }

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
    // The caller's descriptor may wait for its reader; for this write it
    // does not, and gets its own way back after. A line up to PIPE_BUF goes
    // into a pipe whole or not at all; a longer one the reader does not take
    // in time stays cut, and the stream ends there.
    const int flags = fcntl(fd, F_GETFL);
    const bool waits = flags >= 0 && !(flags & O_NONBLOCK);
    if (waits) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int result = WriteWithin(fd, line, kEventLineWaitMs, false);
    if (waits) (void)fcntl(fd, F_SETFL, flags);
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
