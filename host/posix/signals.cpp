// Signals as the PC's break keys and as requests to end the run.
//
// - Vectors 0x23 (Ctrl-C) and 0x1B (Ctrl-Break) map onto SIGINT and SIGQUIT:
//   while they hold a routine other than the power-on one, the signal is
//   ignored; when the power-on routine comes back, so does the old disposition.
// - Every signal whose default action would end the process (kSignals below)
//   ends the run through exit() at the main line's next safe point (a clock
//   read or a wait), so the exit handlers put the UART, the device and the
//   terminal back and the message file keeps its whole lines. The exit status
//   is 128 + the signal, as if the signal had killed the process. A watcher
//   thread wakes a sleeping main line; if the main line does not get there
//   within a grace period it restores the devices itself and leaves with _exit.
// - SIGXFSZ that the file-size limit raises is not a request to end: the
//   write over the limit fails with EFBIG, and the writer reports it as a
//   write failure. Sent by another process, it ends the run like the others;
//   outside the run's handling it is ignored from the process's start.
// - Crash signals restore the terminal's and the device's settings before
//   the default action.
// - Wherever the devices are restored here, their exclusive marks come off
//   and the run's lock files go too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "host/posix/host_seams.h"
#include "host/posix/port_lock.h"
#include "host/posix/posix_internal.h"

namespace tavcom::platform {

namespace {

constexpr int kGraceMs = 2000;
// A call on the way out that fails, and once more: what it leaves undone
// stays undone.
constexpr int kRestoreTries = 2;

enum class OnSignal {
    End,              // through the exit path, 128 + the signal
    EndUnlessIgnored, // the same, unless the caller has it ignored
    FileLimit,        // the file-size limit's: the write fails instead
    Crash,            // restore the devices, then the default action
};

struct SignalRule {
    int signal;
    OnSignal action;
};

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP,
// which cannot be caught. SIGTERM and SIGHUP end the run whatever the caller
// set; for the others a disposition the caller gave (an ignored SIGPIPE under
// a shell's trap, a SIGPROF a profiler installed) is kept.
// The crash signals are a program fault: the heap, stdio and the locks of a
// crashed process cannot be trusted, so no exit handler runs and no buffer is
// written out. Only the async-signal-safe part of the restore runs (terminal
// and device settings, DTR and RTS dropped), then the default action leaves
// its core dump and killed-by-signal status for whoever looks into it.
constexpr auto kSignals = std::to_array<SignalRule>({
    {SIGTERM, OnSignal::End},
    {SIGHUP, OnSignal::End},
    {SIGINT, OnSignal::EndUnlessIgnored},
    {SIGQUIT, OnSignal::EndUnlessIgnored},
    {SIGPIPE, OnSignal::EndUnlessIgnored},
    {SIGUSR1, OnSignal::EndUnlessIgnored},
    {SIGUSR2, OnSignal::EndUnlessIgnored},
    {SIGALRM, OnSignal::EndUnlessIgnored},
    {SIGXCPU, OnSignal::EndUnlessIgnored},
    {SIGVTALRM, OnSignal::EndUnlessIgnored},
    {SIGPROF, OnSignal::EndUnlessIgnored},
    {SIGIO, OnSignal::EndUnlessIgnored},
#ifdef SIGPWR
    {SIGPWR, OnSignal::EndUnlessIgnored},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, OnSignal::EndUnlessIgnored},
#endif
    {SIGXFSZ, OnSignal::FileLimit},
    {SIGSEGV, OnSignal::Crash},
    {SIGBUS, OnSignal::Crash},
    {SIGILL, OnSignal::Crash},
    {SIGFPE, OnSignal::Crash},
    {SIGABRT, OnSignal::Crash},
    {SIGTRAP, OnSignal::Crash},
    {SIGSYS, OnSignal::Crash},
});
// The real-time signals (from SIGRTMIN, past the C library's own) end the
// process by default as well; their numbers are known only at run time.
constexpr int kMaxRealTimeSignals = 32;

std::atomic<int> PendingSignal{0};
std::atomic<bool> ExitClaimed{false};
int SignalPipe[2] = {-1, -1};
bool Installed = false;
// What wakes a main line asleep in the virtual PC's clock.
std::atomic<void (*)()> WakeMainLine{nullptr};

void Wake() {
    if (void (*wake)() = WakeMainLine.load()) wake();
}

struct SavedAction {
    int signal = 0;  // 0: slot unused
    struct sigaction action {};
};
std::array<SavedAction, kSignals.size() + kMaxRealTimeSignals> Saved;
size_t SavedCount = 0;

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
    EmergencyUndo undo;
};
std::array<EmergencySlot, 4> Emergency;

void OnTerminatingSignal(int signo) {
    int expected = 0;
    PendingSignal.compare_exchange_strong(expected, signo);
    int saved = errno;
    char byte = 1;
    // Interrupted, the byte would be lost and with it the signal.
    while (write(SignalPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

// The kernel sends SIGXFSZ for a write past RLIMIT_FSIZE as from the process
// itself (or, out of queue space, from pid 0); the write then fails with
// EFBIG, which its writer handles.
void OnFileLimitSignal(int signo, siginfo_t* info, void*) {
    const bool fromLimit =
        info == nullptr || (info->si_code == SI_USER && (info->si_pid == 0 || info->si_pid == getpid()));
    if (!fromLimit) OnTerminatingSignal(signo);
}

void OnCrashSignal(int signo) {
    EmergencyRestore();
    for (size_t i = 0; i < SavedCount; ++i) {
        if (Saved[i].signal == signo) sigaction(signo, &Saved[i].action, nullptr);
    }
    raise(signo);
}

// Installs the run's handler for one signal, keeping what was there before.
void Take(int signo, OnSignal rule) {
    if (SavedCount >= Saved.size()) return;
    SavedAction& saved = Saved[SavedCount];
    if (sigaction(signo, nullptr, &saved.action) != 0) return;
    const bool isDefault = saved.action.sa_handler == SIG_DFL && !(saved.action.sa_flags & SA_SIGINFO);
    if (rule == OnSignal::EndUnlessIgnored && !isDefault) return;
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    switch (rule) {
    case OnSignal::End:
    case OnSignal::EndUnlessIgnored:
        act.sa_handler = OnTerminatingSignal;
        act.sa_flags = SA_RESTART;
        break;
    case OnSignal::FileLimit:
        act.sa_sigaction = OnFileLimitSignal;
        act.sa_flags = SA_RESTART | SA_SIGINFO;
        break;
    case OnSignal::Crash:
        act.sa_handler = OnCrashSignal;
        act.sa_flags = SA_RESETHAND;
        break;
    }
    saved.signal = signo;
    ++SavedCount;
    sigaction(signo, &act, nullptr);
}

// Reads one byte of the signal pipe, waiting at most timeoutMs (-1: no
// limit). The byte, or -1 once the time is up, or -2 when the pipe has gone.
int ReadSignalByte(int timeoutMs) {
    for (;;) {
        pollfd fd{SignalPipe[0], POLLIN, 0};
        const int ready = poll(&fd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;  // with the time left, below
        if (ready == 0) return -1;
        if (ready > 0) {
            char byte;
            const ssize_t n = read(SignalPipe[0], &byte, 1);
            if (n == 1) return static_cast<unsigned char>(byte);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        }
        return -2;
    }
}

void Watcher() {
    // Waits for the first signal with no limit: a run may take as long as it needs.
    int byte;
    do byte = ReadSignalByte(-1);
    while (byte == -1);
    if (byte <= 0) return;  // 0: shutting down
    Wake();
    // The grace counts from the first signal. A second Ctrl-C or SIGTERM
    // wakes the main line again but neither ends nor lengthens the wait: a
    // main line stuck somewhere must not be kept alive by someone pressing
    // the key again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Rounded up, so the wait never ends before the deadline it counts to.
        const int leftMs = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        byte = leftMs > 0 ? ReadSignalByte(leftMs) : -1;
        if (byte == 0 || byte == -2) return;
        if (byte > 0) {
            Wake();
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline) continue;
        break;
    }
    bool expected = false;
    if (!ExitClaimed.compare_exchange_strong(expected, true)) return;
    EmergencyRestore();
    _exit(128 + PendingSignal.load());
}

std::thread WatcherThread;

}  // namespace

void RegisterEmergencyRestore(int fd, const termios& original, EmergencyUndo undo) {
    for (EmergencySlot& slot : Emergency) {
        if (slot.fd.load() < 0) {
            slot.original = original;
            slot.undo = undo;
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
        if (slot.undo.modemLines) {
            int bits = TIOCM_DTR | TIOCM_RTS;
            (void)ioctl(fd, TIOCMBIC, &bits);
        }
        // Each tried twice: a refusal may pass (EINTR), and what is left
        // behind here stays behind.
        for (int tries = 0; tries < kRestoreTries && tcsetattr(fd, TCSANOW, &slot.original) != 0; ++tries) {
        }
        if (slot.undo.lowLatency) ClearLowLatency(fd);
        // The mark outlives this process on a terminal whose far side stays
        // open; left on, nobody but root could open the line again.
        for (int tries = 0; slot.undo.exclusiveMark && tries < kRestoreTries && ioctl(fd, TIOCNXCL) != 0; ++tries) {
        }
    }
    RemoveLocksInEmergency();
}

std::string InstallSignalHandling(void (*wake)()) {
    if (Installed) return {};
    WakeMainLine = wake;
    // The pipe and the watcher first: without them a signal could neither
    // wake a sleeping main line nor end a run that does not come round, so
    // the handlers are taken only once both are there.
    if (pipe2(SignalPipe, O_CLOEXEC) != 0) return std::string("cannot make the signal pipe: ") + std::strerror(errno);
    try {
        WatcherThread = std::thread(Watcher);
    } catch (const std::system_error& e) {
        close(SignalPipe[0]);
        close(SignalPipe[1]);
        SignalPipe[0] = SignalPipe[1] = -1;
        return "cannot start the signal watcher thread: " + e.code().message();
    }
    Installed = true;
    SavedCount = 0;
    for (const SignalRule& rule : kSignals) Take(rule.signal, rule.action);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX && signo < SIGRTMIN + kMaxRealTimeSignals; ++signo)
        Take(signo, OnSignal::EndUnlessIgnored);
    return {};
}

void IgnoreFileLimitSignal() {
    // Before the run's handlers are in (the events' start, a refused run's
    // report) a write past the file-size limit would end the process by
    // SIGXFSZ, its report lost; ignored, the write fails with EFBIG.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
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
    for (size_t i = 0; i < SavedCount; ++i) {
        const SavedAction& s = Saved[i];
        // Restored at exit, the default of SIGPIPE and SIGXFSZ would let the
        // last flush of a stream kill the process past its exit status; from
        // here on such a write just fails.
        const bool raisedByWrites = s.signal == SIGPIPE || s.signal == SIGXFSZ;
        if (raisedByWrites && s.action.sa_handler == SIG_DFL && !(s.action.sa_flags & SA_SIGINFO)) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(s.signal, &ignore, nullptr);
            continue;
        }
        sigaction(s.signal, &s.action, nullptr);
    }
    SavedCount = 0;
    bool stopped = true;
    if (WatcherThread.joinable()) {
        // The watcher waits for this byte without a time limit: a write that
        // fails is tried again, and a watcher that cannot be told is left to
        // the process's end rather than waited for.
        char stop = 0;
        stopped = false;
        for (int tries = 0; !stopped && tries < kRestoreTries; ++tries) stopped = write(SignalPipe[1], &stop, 1) == 1;
        if (!stopped || WatcherThread.get_id() == std::this_thread::get_id()) {
            WatcherThread.detach();
        } else {
            WatcherThread.join();
        }
    }
    Installed = false;
    if (!stopped) return;  // the watcher still polls the pipe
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

int EndingSignal() { return PendingSignal.load(); }

void ExitOnEndingSignal() {
    int signo = PendingSignal.load(std::memory_order_relaxed);
    if (signo == 0) return;
    bool expected = false;
    if (!ExitClaimed.compare_exchange_strong(expected, true)) {
        for (;;) pause();  // the watcher is already taking the process down
    }
    std::exit(128 + signo);
}

}  // namespace tavcom::platform
