// The BIOS keyboard's key buffer, the same on every host: InjectKey and the
// host's keyboard fill it, BiosKeyboard's services take from it. Where the
// typed keys come from (a terminal, a console) is the backend's.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace tavcom::platform {

// The keys waiting to be read, and the one lock that guards them and the
// backend's keyboard state.
struct KeyBuffer {
    std::mutex mutex;
    std::deque<uint16_t> keys;
};
KeyBuffer& Keys();

// Backend (keyboard.cpp of posix/ or windows/), called with Keys().mutex held.
// Takes the keys typed on the host's keyboard so far into keys; true when it
// added any.
bool PullHostKeys(std::deque<uint16_t>& keys);
// What service 0 sleeps on until the next key is typed (SleepForEvent's
// extraFd), or -1 when the host gives no keys: then none can ever come, and
// service 0 returns at once instead of waiting forever.
int HostKeyWaitFd();
// Forgets what was read from the keyboard that is not a whole key yet.
void DropPartialHostKeys();

}  // namespace tavcom::platform
