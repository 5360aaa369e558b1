// The main line's idle sleep on POSIX: one ppoll on a wake descriptor, the
// keyboard's terminal, the tty lines the main line watches itself and, while
// one of them is left out until its bytes are due, an exact timer.
#include <poll.h>
#include <time.h>

#include <algorithm>

#include "host/posix/host_seams.h"
#include "host/posix/posix_internal.h"
#include "machine/machine_internal.h"

namespace tavcom::platform {

namespace {

// Never closed: the signal watcher and the interrupt threads may wake the
// main line until the process is gone, and an exit handler that closed it
// under them would let their wake-ups land in whatever file is opened next
// under the same number. The process's end closes it.
int WakeFd() {
    static const UniqueFd* const fd = new UniqueFd(MakeWakeFd());
    return fd->get();
}

// Never closed either, for the same reason.
int ExactTimerFd() {
    static const UniqueFd* const fd = new UniqueFd(MakeExactTimerFd());
    return fd->get();
}

}  // namespace

void WakeSleepingMainLine() {
    if (int fd = WakeFd(); fd >= 0) SignalWakeFd(fd);
}

void HostSleep(uint64_t ns, int extraFd, MainWatch* watches, int n) {
    constexpr int kMaxWatched = 2;
    if (n > kMaxWatched) n = kMaxWatched;
    // The wake descriptor is emptied after the sleep, and only when it fired:
    // the main line sleeps once for every byte received, and every call saved
    // counts.
    pollfd fds[3 + kMaxWatched] = {{WakeFd(), POLLIN, 0}, {extraFd, POLLIN, 0}, {-1, POLLIN, 0}};
    // Without its wake descriptor (refused at start) nothing could end the
    // sleep when the interrupt thread has bytes for the main line: it looks
    // again every few milliseconds instead.
    constexpr uint64_t kUnwakeableSleepNs = 5'000'000;
    if (fds[0].fd < 0) ns = std::min(ns, kUnwakeableSleepNs);
    // A sleep that ends when a line's bytes are due ends then, not a
    // thousandth of the sleep later: the last of them comes right after.
    bool exact = false;
    for (int i = 0; i < n; ++i) exact = exact || watches[i].away;
    if (exact && ArmExactTimer(ExactTimerFd(), ns)) fds[2].fd = ExactTimerFd();
    constexpr int first = 3;  // the wake descriptor, the keyboard, the timer
    for (int i = 0; i < n; ++i) fds[first + i] = {watches[i].fd, POLLIN, 0};
    timespec timeout{time_t(ns / kNsPerSecond), long(ns % kNsPerSecond)};
    if (ppoll(fds, nfds_t(first + n), &timeout, nullptr) > 0 && (fds[0].revents & POLLIN)) DrainWakeFd(fds[0].fd);
    for (int i = 0; i < n; ++i) {
        const short revents = fds[first + i].revents;
        watches[i].input = revents & POLLIN;
        watches[i].hangUp = revents & (POLLHUP | POLLERR | POLLNVAL);
    }
}

}  // namespace tavcom::platform
