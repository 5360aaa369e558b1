// The main line's idle sleep on Windows: one wait on a wake event and, while
// keys are read from it, the console's input.
#include <mutex>

#include "host/windows/windows_internal.h"
#include "machine/machine_internal.h"
#include "machine/windows/console_keys.h"

namespace tavcom::platform {

namespace {

HANDLE WakeEvent() {
    static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset: a wait drains it
    return event;
}

}  // namespace

void WakeSleepingMainLine() { SetEvent(WakeEvent()); }

void HostSleep(uint64_t ns, int extraFd, MainWatch*, int) {
    HANDLE handles[2] = {WakeEvent(), nullptr};
    DWORD count = 1;
    HANDLE console = extraFd >= 0 ? ConsoleKeyboardHandle() : nullptr;
    if (console != nullptr) handles[count++] = console;
    // Rounded up: a sleep must not end before the tick it waits for.
    const uint64_t ms = (ns + 999'999) / 1'000'000;
    const DWORD timeout = ms >= INFINITE ? INFINITE - 1 : DWORD(ms);
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, timeout);
    // The console's handle stays signalled while any event waits in its
    // buffer, key or not: take them, or the next sleep would not sleep.
    if (console != nullptr && woke == WAIT_OBJECT_0 + 1) TakeConsoleInput();
}

}  // namespace tavcom::platform
