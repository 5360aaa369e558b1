// BIOS video services 0x02 and 0x09 of page 0: drawn by the backend a test
// installed, or else by the host's display (the backend's OpenHostVideo),
// opened on first use. Without one nothing is drawn.
#include <memory>

#include "machine/machine.h"
#include "machine/machine_internal.h"

namespace tavcom::platform {

namespace {

struct VideoState {
    std::shared_ptr<VideoBackend> installed;  // set by tests; null: the host's display
    std::shared_ptr<VideoBackend> host;       // opened on first use
    bool hostTried = false;
};

VideoState& State() {
    static VideoState state;
    return state;
}

VideoBackend* Backend() {
    VideoState& state = State();
    if (state.installed) return state.installed.get();
    if (!state.hostTried) {
        state.hostTried = true;
        state.host = OpenHostVideo();
    }
    return state.host.get();
}

}  // namespace

void BiosSetCursor(int column, int row) {
    if (VideoBackend* backend = Backend()) backend->setCursor(column, row);
}

void BiosWriteChar(uint8_t character, uint8_t attribute) {
    if (VideoBackend* backend = Backend()) backend->writeChar(character, attribute);
}

void SetVideoBackend(std::shared_ptr<VideoBackend> backend) { State().installed = std::move(backend); }

}  // namespace tavcom::platform
