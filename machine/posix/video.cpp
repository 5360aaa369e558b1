// The BIOS screen on a POSIX host. The PC wrote it straight into video
// memory, so the display could not be redirected with standard output; the
// terminal of the process (/dev/tty) plays that part here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "machine/cp857.h"
#include "machine/machine.h"
#include "machine/machine_internal.h"
#include "machine/posix/video_terminal.h"

namespace tavcom::platform {

namespace {

// PC colour number (blue = 1, red = 4) to ANSI colour number (red = 1, blue = 4).
constexpr int PcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::shared_ptr<TerminalVideo>& Terminal() {
    static std::shared_ptr<TerminalVideo> terminal;
    return terminal;
}

void RestoreTerminalAtExit() {
    if (auto& terminal = Terminal()) terminal->leave();
}

}  // namespace

std::string CursorSequence(int column, int row) {
    char text[32];
    std::snprintf(text, sizeof text, "\x1b[%d;%dH", row, column);
    return text;
}

std::string AttributeSequence(uint8_t attribute) {
    int fg = PcToAnsi[attribute & 0x07] + ((attribute & 0x08) ? 90 : 30);
    int bg = PcToAnsi[(attribute >> 4) & 0x07] + 40;
    char text[32];
    std::snprintf(text, sizeof text, "\x1b[0;%d;%dm", fg, bg);
    return text;
}

void TerminalVideo::put(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a display that cannot be written is not an error
        done += static_cast<size_t>(n);
    }
}

void TerminalVideo::setCursor(int column, int row) {
    column_ = column;
    row_ = row;
    put(CursorSequence(column, row));
}

void TerminalVideo::writeChar(uint8_t character, uint8_t attribute) {
    std::string cell = CursorSequence(column_, row_);
    cell += AttributeSequence(attribute);
    cell += Cp857ToUtf8(character, true);
    cell += CursorSequence(column_, row_);
    coloured_ = true;
    if (row_ > lowestRow_) lowestRow_ = row_;
    put(cell);
}

void TerminalVideo::restoreColours() {
    if (coloured_) put("\x1b[0m");
    coloured_ = false;
}

void TerminalVideo::leave() {
    restoreColours();
    if (lowestRow_ == 0) return;
    // Column 1 first, so the line feed alone reaches the next line's start
    // whatever the terminal's output settings; on the last row it scrolls.
    put(CursorSequence(1, lowestRow_) + "\n");
    lowestRow_ = 0;
}

std::shared_ptr<VideoBackend> OpenHostVideo() {
    int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;  // no terminal: nothing is drawn
    Terminal() = std::make_shared<TerminalVideo>(fd);
    std::atexit(RestoreTerminalAtExit);
    return Terminal();
}

}  // namespace tavcom::platform
