// The BIOS keyboard's host side on Windows: the key presses of the program's
// console go into the key buffer (ReadConsoleInput: no echo, no line
// editing). Without a console no key ever comes: service 1 reports none and
// service 0 returns 0 at once instead of waiting forever. Ctrl-C and
// Ctrl-Break never reach the buffer: the console hands them to the control
// handler (console_events.cpp).
#include <deque>
#include <mutex>
#include <string_view>

#include "host/windows/windows_internal.h"
#include "machine/cp857.h"
#include "machine/keyboard_buffer.h"
#include "machine/machine.h"
#include "machine/machine_internal.h"
#include "machine/windows/console_keys.h"

namespace tavcom::platform {

namespace {

// The console the keys come from, guarded by the key buffer's mutex.
struct Keyboard {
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

}  // namespace

// Takes the console's waiting events into the key buffer.
bool PullHostKeys(std::deque<uint16_t>& keys) {
    Keyboard& k = K();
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
            for (WORD r = 0; r < (key.wRepeatCount ? key.wRepeatCount : 1); ++r) keys.push_back(code);
            added = true;
        }
    }
    return added;
}

// Not a descriptor: 0 stands for the console, whose handle the idle sleep
// waits on itself (ConsoleKeyboardHandle).
int HostKeyWaitFd() { return K().input != nullptr ? 0 : -1; }

void DropPartialHostKeys() {}

HANDLE ConsoleKeyboardHandle() {
    std::lock_guard lock(Keys().mutex);
    Keyboard& k = K();
    return k.useConsole ? k.input : nullptr;
}

void TakeConsoleInput() {
    KeyBuffer& buffer = Keys();
    bool added;
    {
        std::lock_guard lock(buffer.mutex);
        added = PullHostKeys(buffer.keys);
    }
    if (added) NotifyMainLine();
}

void UseTerminalKeyboard(bool on) {
    std::lock_guard lock(Keys().mutex);
    Keyboard& k = K();
    k.useConsole = on;
    if (!on) {
        k.input = nullptr;
        k.consoleTried = false;
    }
}

// The console's modes are never changed: ReadConsoleInput echoes nothing,
// and there is nothing to put back.
void TakeKeyboardTerminal() {}
void RestoreKeyboardTerminal() {}

}  // namespace tavcom::platform
