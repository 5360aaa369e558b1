#include <linux/serial.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "host/posix/host_seams.h"

namespace tavcom::platform {

UniqueFd MakeWakeFd() {
    // A network line cannot be watched without its wake descriptor: one that
    // could not be made (a passing shortage) is asked for again.
    constexpr int kTries = 2;
    for (int tries = 0; tries < kTries; ++tries) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) return UniqueFd(fd);
    }
    return UniqueFd();
}

void SignalWakeFd(int fd) {
    // A wake that is lost leaves its sleeper to its time-out, as if the bytes
    // it was woken for had not come: a write that fails is tried again.
    // EAGAIN: the count is at its limit, so the descriptor is readable already.
    constexpr int kTries = 3;
    const uint64_t one = 1;
    for (int tries = 0; tries < kTries; ++tries) {
        if (::write(fd, &one, sizeof one) == ssize_t(sizeof one) || errno == EAGAIN) return;
    }
}

void DrainWakeFd(int fd) {
    // An eventfd gives its whole count with one read.
    uint64_t count;
    (void)!::read(fd, &count, sizeof count);
}

bool RequestLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY)) return false;
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void ClearLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &serial);
    }
}

UniqueFd MakeExactTimerFd() { return UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)); }

bool ArmExactTimer(int fd, uint64_t ns) {
    // A timer that is armed again counts its firings afresh: the descriptor
    // is never read.
    itimerspec when{};
    when.it_value.tv_sec = time_t(ns / 1'000'000'000);
    when.it_value.tv_nsec = long(ns % 1'000'000'000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 disarms
    return timerfd_settime(fd, 0, &when, nullptr) == 0;
}

void TightenTimerSlack() {
    // The default 50 us slack would be added to every wake-up of the
    // interrupt thread and of a sleeping main line. Threads started later
    // inherit it.
    (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

}  // namespace tavcom::platform
