// The BIOS keyboard on Windows: a key buffer filled by InjectKey and by the
// key presses of the program's console (ReadConsoleInput: no echo, no line
// editing). Without a console no key ever comes: service 1 reports none and
// service 0 returns 0 at once instead of waiting forever. Ctrl-C and
// Ctrl-Break never reach the buffer: the console hands them to the control
// handler (console_events.cpp).
#include <deque>
#include <mutex>
#include <string_view>

#include "serial/platform/cp857.h"
#include "serial/platform/platform.h"
#include "serial/platform/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

struct Keyboard {
    std::mutex mutex;
    std::deque<uint16_t> keys;
    bool useConsole = true;
    bool consoleTried = false;
    HANDLE input = nullptr;
};

Keyboard& K() {
    static Keyboard* keyboard = new Keyboard();
    return *keyboard;
}

// The code page 857 byte of a typed character; 0 when it has none.
uint8_t Cp857Of(wchar_t c) {
    if (c < 0x80) return uint8_t(c);
    const std::string utf8 = Narrow(&c, 1);
    for (int b = 0x80; b <= 0xFF; ++b) {
        if (Cp857ToUtf8(uint8_t(b), false) == utf8) return uint8_t(b);
    }
    return 0;
}

bool IsModifierOnly(WORD virtualKey) {
    switch (virtualKey) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS: return true;
        default: return false;
    }
}

void OpenConsole(Keyboard& k) {
    k.consoleTried = true;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // A redirected standard input is no keyboard.
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
    k.input = input;
    EnsureStarted();
}

// Takes the console's waiting events into the key buffer (keyboard mutex held).
bool PullConsole(Keyboard& k) {
    if (!k.useConsole) return false;
    if (!k.consoleTried) OpenConsole(k);
    if (k.input == nullptr) return false;
    bool added = false;
    for (;;) {
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(k.input, &waiting) || waiting == 0) break;
        INPUT_RECORD records[16];
        DWORD got = 0;
        if (!ReadConsoleInputW(k.input, records, 16, &got) || got == 0) break;
        for (DWORD i = 0; i < got; ++i) {
            if (records[i].EventType != KEY_EVENT) continue;
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            if (!key.bKeyDown || IsModifierOnly(key.wVirtualKeyCode)) continue;
            const uint8_t character = Cp857Of(key.uChar.UnicodeChar);
            const uint16_t code = uint16_t((key.wVirtualScanCode & 0xFF) << 8 | character);
            for (WORD r = 0; r < (key.wRepeatCount ? key.wRepeatCount : 1); ++r) k.keys.push_back(code);
            added = true;
        }
    }
    return added;
}

// A code of 0 (what the BIOS stores for Ctrl-Break) comes back as -1.
int16_t Reported(uint16_t code) { return code == 0 ? int16_t(-1) : int16_t(code); }

}  // namespace

HANDLE ConsoleKeyboardHandle() {
    Keyboard& k = K();
    std::lock_guard lock(k.mutex);
    return k.useConsole ? k.input : nullptr;
}

void TakeConsoleInput() {
    Keyboard& k = K();
    bool added;
    {
        std::lock_guard lock(k.mutex);
        added = PullConsole(k);
    }
    if (added) NotifyMainLine();
}

int16_t BiosKeyboard(int service) {
    CheckTerminate();
    Keyboard& k = K();
    switch (service) {
        case 0:
            for (;;) {
                {
                    std::lock_guard lock(k.mutex);
                    PullConsole(k);
                    if (!k.keys.empty()) {
                        uint16_t code = k.keys.front();
                        k.keys.pop_front();
                        return Reported(code);
                    }
                    if (k.input == nullptr) return 0;
                }
                uint64_t seen = MainLineEventCount();
                SleepForEvent(seen, MonotonicNs() + 100'000'000, 0);
                CheckTerminate();
            }
        case 1: {
            std::lock_guard lock(k.mutex);
            PullConsole(k);
            return k.keys.empty() ? int16_t(0) : Reported(k.keys.front());
        }
        case 2: return 0;
        default: return 0;
    }
}

void InjectKey(uint16_t code) {
    Keyboard& k = K();
    {
        std::lock_guard lock(k.mutex);
        k.keys.push_back(code);
    }
    NotifyMainLine();
}

void UseTerminalKeyboard(bool on) {
    Keyboard& k = K();
    std::lock_guard lock(k.mutex);
    k.useConsole = on;
    if (!on) {
        k.input = nullptr;
        k.consoleTried = false;
    }
}

int KeyboardFd() {
    Keyboard& k = K();
    std::lock_guard lock(k.mutex);
    return k.useConsole && k.input != nullptr ? 0 : -1;
}

void ResetKeyboard() {
    Keyboard& k = K();
    std::lock_guard lock(k.mutex);
    k.keys.clear();
}

// The console's modes are never changed: ReadConsoleInput echoes nothing,
// and there is nothing to put back.
void TakeKeyboardTerminal() {}
void RestoreKeyboardTerminal() {}

}  // namespace tavcom::platform
