// The BIOS keyboard's host side: when the program has a terminal of its own
// in the foreground, the keys typed on it go into the key buffer (read
// without echo and without waiting; the terminal is taken when a port's line
// opens and given back at exit, by the emergency restore on a crash or a
// signal's last resort). Without a terminal no key ever comes:
// service 1 reports none and service 0 returns 0 at once instead of waiting
// forever.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "host/posix/posix_internal.h"
#include "machine/keyboard_buffer.h"
#include "machine/machine.h"
#include "machine/machine_internal.h"

namespace tavcom::platform {

namespace {

constexpr uint16_t kEsc = 0x011B;
constexpr int kEscapeSequenceWaitMs = 10;  // a lone ESC vs. the start of a sequence

// The terminal the keys come from, guarded by the key buffer's mutex.
struct Keyboard {
    bool useTerminal = true;
    bool terminalTried = false;
    int fd = -1;
    termios original{};
    std::string pending;  // bytes read from the terminal, not yet a key
};

Keyboard& K() {
    static Keyboard* keyboard = new Keyboard();
    return *keyboard;
}

// Scan codes of the PC/AT keyboard (US layout) for the printable characters;
// 0 where a character has no key of its own.
uint8_t ScanCodeOf(uint8_t c) {
    static constexpr const char* kRows[] = {
        "1234567890-=",  // 0x02
        "qwertyuiop[]",  // 0x10
        "asdfghjkl;'`",  // 0x1E
        "\\zxcvbnm,./",  // 0x2B
    };
    static constexpr const char* kShiftedRows[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
    static constexpr uint8_t kRowStart[] = {0x02, 0x10, 0x1E, 0x2B};
    for (int row = 0; row < 4; ++row) {
        for (int i = 0; kRows[row][i] != '\0'; ++i) {
            if (c == uint8_t(kRows[row][i]) || c == uint8_t(kShiftedRows[row][i])) return uint8_t(kRowStart[row] + i);
        }
    }
    return 0;
}

uint16_t KeyCode(uint8_t c) {
    switch (c) {
        case '\r':
        case '\n': return 0x1C0D;
        case 0x7F:
        case 0x08: return 0x0E08;
        case '\t': return 0x0F09;
        case ' ': return 0x3920;
        default: break;
    }
    if (c >= 1 && c <= 26) return uint16_t(ScanCodeOf(uint8_t('a' + c - 1)) << 8 | c);  // Ctrl+letter
    return uint16_t(ScanCodeOf(c) << 8 | c);
}

// The extended key of a CSI or SS3 sequence's final byte; 0 for keys the PC
// keyboard has no equivalent for (the sequence is dropped).
uint16_t SequenceKey(const std::string& seq) {
    char final = seq.back();
    switch (final) {
        case 'A': return 0x4800;  // up
        case 'B': return 0x5000;  // down
        case 'C': return 0x4D00;  // right
        case 'D': return 0x4B00;  // left
        case 'H': return 0x4700;  // home
        case 'F': return 0x4F00;  // end
        case 'P': return 0x3B00;  // F1
        case 'Q': return 0x3C00;
        case 'R': return 0x3D00;
        case 'S': return 0x3E00;  // F4
        case '~': {
            int n = std::atoi(seq.c_str() + 2);
            switch (n) {
                case 2: return 0x5200;  // insert
                case 3: return 0x5300;  // delete
                case 5: return 0x4900;  // page up
                case 6: return 0x5100;  // page down
                default: return 0;
            }
        }
        default: return 0;
    }
}

void OpenTerminal(Keyboard& k) {
    k.terminalTried = true;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // Changing the settings from a background job would stop the process.
    termios t;
    if (tcgetpgrp(fd) != getpgrp() || tcgetattr(fd, &t) != 0) {
        close(fd);
        return;
    }
    k.original = t;
    t.c_lflag &= tcflag_t(~(ICANON | ECHO));  // ISIG stays: Ctrl-C is a signal
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return;
    }
    k.fd = fd;
    RegisterEmergencyRestore(fd, k.original);
    EnsureStarted();
}

// Turns the bytes read so far into keys (key buffer mutex held).
void DecodePending(Keyboard& k, std::deque<uint16_t>& keys) {
    while (!k.pending.empty()) {
        uint8_t c = uint8_t(k.pending[0]);
        if (c != 0x1B) {
            keys.push_back(KeyCode(c));
            k.pending.erase(0, 1);
            continue;
        }
        if (k.pending.size() == 1) {
            pollfd p{k.fd, POLLIN, 0};
            char more[16];
            ssize_t n = 0;
            if (k.fd >= 0 && poll(&p, 1, kEscapeSequenceWaitMs) > 0) n = read(k.fd, more, sizeof more);
            if (n > 0) {
                k.pending.append(more, size_t(n));
                continue;
            }
            keys.push_back(kEsc);
            k.pending.clear();
            return;
        }
        char second = k.pending[1];
        if (second != '[' && second != 'O') {  // ESC and then an ordinary key
            keys.push_back(kEsc);
            k.pending.erase(0, 1);
            continue;
        }
        size_t end = 2;
        while (end < k.pending.size() && !(k.pending[end] >= 0x40 && k.pending[end] <= 0x7E)) ++end;
        if (end >= k.pending.size()) return;  // the rest has not arrived yet
        uint16_t key = SequenceKey(k.pending.substr(0, end + 1));
        if (key != 0) keys.push_back(key);
        k.pending.erase(0, end + 1);
    }
}

}  // namespace

bool PullHostKeys(std::deque<uint16_t>& keys) {
    Keyboard& k = K();
    if (!k.useTerminal) return false;
    if (!k.terminalTried) OpenTerminal(k);
    if (k.fd < 0) return false;
    const size_t before = keys.size();
    char bytes[64];
    ssize_t n = read(k.fd, bytes, sizeof bytes);
    if (n > 0) k.pending.append(bytes, size_t(n));
    if (!k.pending.empty()) DecodePending(k, keys);
    return keys.size() != before;
}

int HostKeyWaitFd() { return K().fd; }

void DropPartialHostKeys() { K().pending.clear(); }

void UseTerminalKeyboard(bool on) {
    {
        std::lock_guard lock(Keys().mutex);
        K().useTerminal = on;
    }
    if (!on) RestoreKeyboardTerminal();
}

void TakeKeyboardTerminal() {
    std::lock_guard lock(Keys().mutex);
    Keyboard& k = K();
    if (k.useTerminal && !k.terminalTried) OpenTerminal(k);
}

void RestoreKeyboardTerminal() {
    std::lock_guard lock(Keys().mutex);
    Keyboard& k = K();
    if (k.fd < 0) return;
    UnregisterEmergencyRestore(k.fd);
    tcsetattr(k.fd, TCSANOW, &k.original);
    close(k.fd);
    k.fd = -1;
    k.terminalTried = k.useTerminal;  // switched off and on again: open it anew
}

}  // namespace tavcom::platform
