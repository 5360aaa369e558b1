// The console's control events as the PC's break keys and as requests to end
// the run, the Windows counterpart of the POSIX signals.
//
// - Vectors 0x23 (Ctrl-C) and 0x1B (Ctrl-Break) map onto CTRL_C_EVENT and
//   CTRL_BREAK_EVENT: while they hold a routine other than the power-on one,
//   the event is swallowed.
// - Otherwise those two, and closing the console window, logging off and
//   shutting down, end the run through exit() at the main line's next safe
//   point (a clock read or a wait), so the exit handlers put the UART and the
//   COM port back; the exit status is the one the Linux build gives for the
//   matching signal (130, 131, 129, 143). Windows runs the handler on a
//   thread of its own and ends the process when it returns from a close,
//   log-off or shut-down event, so the handler waits: for the main line to
//   get there, or, after a grace period, it restores the ports itself.
// - A crash restores the COM ports before the default action.
#include <array>
#include <atomic>
#include <cstdlib>

#include "host/event_stream.h"
#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

constexpr DWORD kGraceMs = 2000;
constexpr int kSigHup = 1, kSigInt = 2, kSigQuit = 3, kSigTerm = 15;

std::atomic<int> PendingSignal{0};
std::atomic<bool> ExitClaimed{false};
// What wakes a main line asleep in the virtual PC's clock.
std::atomic<void (*)()> WakeMainLine{nullptr};
std::atomic<bool> CtrlCHooked{false};
std::atomic<bool> CtrlBreakHooked{false};
bool Installed = false;
LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = nullptr;

struct EmergencySlot {
    std::atomic<HANDLE> handle{nullptr};
    DCB original{};
    const CommCalls* calls = nullptr;
};
std::array<EmergencySlot, 4> Emergency;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    int signo = 0;
    switch (event) {
        case CTRL_C_EVENT:
            if (CtrlCHooked.load()) return TRUE;
            signo = kSigInt;
            break;
        case CTRL_BREAK_EVENT:
            if (CtrlBreakHooked.load()) return TRUE;
            signo = kSigQuit;
            break;
        case CTRL_CLOSE_EVENT: signo = kSigHup; break;
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: signo = kSigTerm; break;
        default: return FALSE;
    }
    int expected = 0;
    PendingSignal.compare_exchange_strong(expected, signo);
    for (DWORD waited = 0; waited < kGraceMs && !ExitClaimed.load(); waited += 50) {
        if (void (*wake)() = WakeMainLine.load()) wake();
        Sleep(50);
    }
    bool claimed = false;
    if (ExitClaimed.compare_exchange_strong(claimed, true)) {
        EmergencyRestore();
        ExitProcess(UINT(128 + PendingSignal.load()));
    }
    // The main line is on its way out through exit(); returning now would let
    // Windows end the process before its exit handlers are done.
    for (;;) Sleep(INFINITE);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    EmergencyRestore();
    return PreviousFilter != nullptr ? PreviousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void RegisterEmergencyRestore(HANDLE handle, const DCB& original, const CommCalls& calls) {
    for (EmergencySlot& slot : Emergency) {
        if (slot.handle.load() == nullptr) {
            slot.original = original;
            slot.calls = &calls;
            slot.handle.store(handle);
            return;
        }
    }
}

void UnregisterEmergencyRestore(HANDLE handle) {
    for (EmergencySlot& slot : Emergency) {
        if (slot.handle.load() == handle) slot.handle.store(nullptr);
    }
}

void EmergencyRestore() {
    // ExitProcess and a crash skip the exit handlers, which would put the
    // console's code page back.
    RestoreConsoleCodePage();
    for (EmergencySlot& slot : Emergency) {
        HANDLE handle = slot.handle.load();
        if (handle == nullptr) continue;
        const CommCalls& calls = *slot.calls;
        calls.escapeCommFunction(handle, CLRDTR);
        calls.escapeCommFunction(handle, CLRRTS);
        // The old settings, but not its DTR and RTS: SetCommState would
        // raise them again, and the register would see a PC still there.
        DCB original = slot.original;
        original.fDtrControl = DTR_CONTROL_DISABLE;
        original.fRtsControl = RTS_CONTROL_DISABLE;
        calls.setCommState(handle, &original);
    }
}

std::string InstallSignalHandling(void (*wake)()) {
    if (Installed) return {};
    WakeMainLine = wake;
    Installed = true;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    PreviousFilter = SetUnhandledExceptionFilter(OnCrash);
    return {};
}

void RestoreSignalHandling() {
    if (!Installed) return;
    CtrlCHooked = false;
    CtrlBreakHooked = false;
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    SetUnhandledExceptionFilter(PreviousFilter);
    Installed = false;
}

void BreakVectorChanged(uint8_t number, bool hooked) {
    (number == 0x23 ? CtrlCHooked : CtrlBreakHooked).store(hooked);
}

int EndingSignal() { return PendingSignal.load(); }

void ExitOnEndingSignal() {
    int signo = PendingSignal.load(std::memory_order_relaxed);
    if (signo == 0) return;
    bool expected = false;
    if (!ExitClaimed.compare_exchange_strong(expected, true)) {
        for (;;) Sleep(INFINITE);  // the handler is already taking the process down
    }
    std::exit(128 + signo);
}

}  // namespace tavcom::platform
