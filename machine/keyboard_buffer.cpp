// BIOS keyboard services 0 (wait for a key and take it), 1 (the next key,
// left in the buffer) and 2 (shift state) over the key buffer.
#include "machine/keyboard_buffer.h"

#include "machine/machine.h"
#include "machine/machine_internal.h"

namespace tavcom::platform {

namespace {

// A code of 0 (what the BIOS stores for Ctrl-Break) comes back as -1.
int16_t Reported(uint16_t code) { return code == 0 ? int16_t(-1) : int16_t(code); }

}  // namespace

KeyBuffer& Keys() {
    static KeyBuffer* buffer = new KeyBuffer();  // never destroyed: exit handlers may still use it
    return *buffer;
}

int16_t BiosKeyboard(int service) {
    CheckTerminate();
    KeyBuffer& k = Keys();
    switch (service) {
        case 0:
            for (;;) {
                int fd;
                {
                    std::lock_guard lock(k.mutex);
                    PullHostKeys(k.keys);
                    if (!k.keys.empty()) {
                        uint16_t code = k.keys.front();
                        k.keys.pop_front();
                        return Reported(code);
                    }
                    fd = HostKeyWaitFd();
                    if (fd < 0) return 0;
                }
                uint64_t seen = MainLineEventCount();
                SleepForEvent(seen, MonotonicNs() + 100'000'000, fd);
                CheckTerminate();
            }
        case 1: {
            std::lock_guard lock(k.mutex);
            PullHostKeys(k.keys);
            return k.keys.empty() ? int16_t(0) : Reported(k.keys.front());
        }
        case 2: return 0;  // the shift keys alone are not told
        default: return 0;
    }
}

void InjectKey(uint16_t code) {
    KeyBuffer& k = Keys();
    {
        std::lock_guard lock(k.mutex);
        k.keys.push_back(code);
    }
    NotifyMainLine();
}

int KeyboardFd() {
    KeyBuffer& k = Keys();
    std::lock_guard lock(k.mutex);
    return HostKeyWaitFd();
}

void ResetKeyboard() {
    KeyBuffer& k = Keys();
    std::lock_guard lock(k.mutex);
    k.keys.clear();
    DropPartialHostKeys();
}

}  // namespace tavcom::platform
