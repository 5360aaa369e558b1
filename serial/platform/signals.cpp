// Signals as the PC's break keys and as requests to end the run.
//
// - Vectors 0x23 (Ctrl-C) and 0x1B (Ctrl-Break) map onto SIGINT and SIGQUIT:
//   while they hold a routine other than the power-on one, the signal is
//   ignored; when the power-on routine comes back, so does the old disposition.
// - SIGTERM and SIGHUP (and SIGINT/SIGQUIT while not hooked, if nobody else
//   handles them) end the run through exit() at the main line's next safe
//   point (a clock read or a wait), so the exit handlers put the UART, the
//   device and the terminal back. The exit status is 128 + the signal, as if
//   the signal had killed the process. A watcher thread wakes a sleeping main
//   line; if the main line does not get there within a grace period it
//   restores the devices itself and leaves with _exit.
// - Crash signals restore the terminal settings before the default action.
// - Wherever the devices are restored here, the run's lock files go too.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "serial/platform/machine_internal.h"
#include "serial/platform/port_lock.h"

namespace tavcom::platform {

namespace {

constexpr int kGraceMs = 2000;
constexpr std::array<int, 4> kTerminating = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr std::array<int, 5> kCrashing = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<int> PendingSignal{0};
std::atomic<bool> ExitClaimed{false};
int SignalPipe[2] = {-1, -1};
bool Installed = false;

struct SavedAction {
    int signal = 0;
    struct sigaction action {};
};
std::array<SavedAction, kTerminating.size()> SavedTerminating;
std::array<SavedAction, kCrashing.size()> SavedCrashing;

std::mutex BreakMutex;
struct BreakHook {
    int signal;
    bool hooked = false;
    struct sigaction before {};
};
BreakHook CtrlC{SIGINT};
BreakHook CtrlBreak{SIGQUIT};

// Descriptors to restore from a signal handler: plain data, lock-free slots.
struct EmergencySlot {
    std::atomic<int> fd{-1};
    termios original{};
    bool modemLines = false;
    bool clearLowLatency = false;  // the run switched the device's low latency on
};
std::array<EmergencySlot, 4> Emergency;

void OnTerminatingSignal(int signo) {
    int expected = 0;
    PendingSignal.compare_exchange_strong(expected, signo);
    int saved = errno;
    char byte = 1;
    (void)!write(SignalPipe[1], &byte, 1);
    errno = saved;
}

void OnCrashSignal(int signo) {
    EmergencyRestore();
    for (const SavedAction& s : SavedCrashing) {
        if (s.signal == signo) sigaction(signo, &s.action, nullptr);
    }
    raise(signo);
}

void Watcher() {
    for (;;) {
        char byte;
        ssize_t n = read(SignalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;  // 0: shutting down
        NotifyMainLine();
        pollfd fd{SignalPipe[0], POLLIN, 0};
        int ready = poll(&fd, 1, kGraceMs);
        if (ready > 0) {
            if (read(SignalPipe[0], &byte, 1) == 1 && byte == 0) return;
            NotifyMainLine();
            continue;
        }
        bool expected = false;
        if (!ExitClaimed.compare_exchange_strong(expected, true)) return;
        EmergencyRestore();
        _exit(128 + PendingSignal.load());
    }
}

std::thread WatcherThread;

}  // namespace

void RegisterEmergencyRestore(int fd, const termios& original, bool modemLines, bool clearLowLatency) {
    for (EmergencySlot& slot : Emergency) {
        if (slot.fd.load() < 0) {
            slot.original = original;
            slot.modemLines = modemLines;
            slot.clearLowLatency = clearLowLatency;
            slot.fd.store(fd);
            return;
        }
    }
}

void UnregisterEmergencyRestore(int fd) {
    for (EmergencySlot& slot : Emergency) {
        if (slot.fd.load() == fd) slot.fd.store(-1);
    }
}

void EmergencyRestore() {
    for (EmergencySlot& slot : Emergency) {
        int fd = slot.fd.load();
        if (fd < 0) continue;
        if (slot.modemLines) {
            int bits = TIOCM_DTR | TIOCM_RTS;
            (void)ioctl(fd, TIOCMBIC, &bits);
        }
        tcsetattr(fd, TCSANOW, &slot.original);
        if (slot.clearLowLatency) {
            serial_struct serial{};
            if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
                serial.flags &= ~ASYNC_LOW_LATENCY;
                (void)ioctl(fd, TIOCSSERIAL, &serial);
            }
        }
    }
    RemoveLocksInEmergency();
}

void InstallSignalHandling() {
    if (Installed) return;
    Installed = true;
    if (pipe2(SignalPipe, O_CLOEXEC) != 0) return;
    struct sigaction act {};
    act.sa_handler = OnTerminatingSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kTerminating.size(); ++i) {
        int signo = kTerminating[i];
        SavedTerminating[i].signal = signo;
        sigaction(signo, nullptr, &SavedTerminating[i].action);
        // Ctrl-C and Ctrl-\ keep a disposition someone else gave them (a
        // caller that ignores them, a test harness); only the default, which
        // would kill the process past the exit handlers, is replaced.
        bool isDefault = SavedTerminating[i].action.sa_handler == SIG_DFL &&
                         !(SavedTerminating[i].action.sa_flags & SA_SIGINFO);
        if (signo == SIGTERM || signo == SIGHUP || isDefault) sigaction(signo, &act, nullptr);
    }
    struct sigaction crash {};
    crash.sa_handler = OnCrashSignal;
    sigemptyset(&crash.sa_mask);
    crash.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < kCrashing.size(); ++i) {
        SavedCrashing[i].signal = kCrashing[i];
        sigaction(kCrashing[i], &crash, &SavedCrashing[i].action);
    }
    WatcherThread = std::thread(Watcher);
}

void RestoreSignalHandling() {
    if (!Installed) return;
    {
        std::lock_guard lock(BreakMutex);
        for (BreakHook* hook : {&CtrlC, &CtrlBreak}) {
            if (hook->hooked) sigaction(hook->signal, &hook->before, nullptr);
            hook->hooked = false;
        }
    }
    for (const SavedAction& s : SavedTerminating) sigaction(s.signal, &s.action, nullptr);
    for (const SavedAction& s : SavedCrashing) sigaction(s.signal, &s.action, nullptr);
    if (WatcherThread.joinable()) {
        char stop = 0;
        (void)!write(SignalPipe[1], &stop, 1);
        if (WatcherThread.get_id() == std::this_thread::get_id()) {
            WatcherThread.detach();
        } else {
            WatcherThread.join();
        }
    }
    Installed = false;
    close(SignalPipe[0]);
    close(SignalPipe[1]);
    SignalPipe[0] = SignalPipe[1] = -1;
}

void BreakVectorChanged(uint8_t number, bool hooked) {
    std::lock_guard lock(BreakMutex);
    BreakHook& hook = number == 0x23 ? CtrlC : CtrlBreak;
    if (hooked == hook.hooked) return;
    if (hooked) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(hook.signal, &ignore, &hook.before);
    } else {
        sigaction(hook.signal, &hook.before, nullptr);
    }
    hook.hooked = hooked;
}

void CheckTerminate() {
    int signo = PendingSignal.load(std::memory_order_relaxed);
    if (signo == 0 || InInterruptContext() || HoldsInterruptsOff()) return;
    bool expected = false;
    if (!ExitClaimed.compare_exchange_strong(expected, true)) {
        for (;;) pause();  // the watcher is already taking the process down
    }
    std::exit(128 + signo);
}

}  // namespace tavcom::platform
