// The BIOS screen on the Windows console: the cell is written in place (no
// scrolling, the cursor left where the service put it), the PC's attribute byte as the console's colour attribute (the
// same bit layout; bit 7, blink on the PC, is not shown), every byte as its
// code page 857 glyph in UTF-16. Without a console nothing is drawn.
#include <memory>

#include "host/windows/windows_internal.h"
#include "machine/cp857.h"
#include "machine/machine.h"
#include "machine/machine_internal.h"

namespace tavcom::platform {

namespace {

class ConsoleVideo : public VideoBackend {
public:
    explicit ConsoleVideo(HANDLE output) : output_(output) {}
    void setCursor(int column, int row) override {
        column_ = column;
        row_ = row;
        SetConsoleCursorPosition(output_, cell());
    }
    void writeChar(uint8_t character, uint8_t attribute) override {
        const std::wstring glyph = Widen(std::string(Cp857ToUtf8(character, true)));
        if (glyph.empty()) return;
        DWORD written = 0;
        const COORD at = cell();
        const WORD colour = WORD(attribute & 0x7F);
        // A display that cannot be written is not an error.
        (void)WriteConsoleOutputCharacterW(output_, glyph.c_str(), 1, at, &written);
        (void)WriteConsoleOutputAttribute(output_, &colour, 1, at, &written);
    }

private:
    // The BIOS screen is the console's visible window.
    COORD cell() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        SHORT left = 0, top = 0;
        if (GetConsoleScreenBufferInfo(output_, &info)) {
            left = info.srWindow.Left;
            top = info.srWindow.Top;
        }
        return COORD{SHORT(left + column_ - 1), SHORT(top + row_ - 1)};
    }

    HANDLE output_;
    int column_ = 1, row_ = 1;
};

}  // namespace

std::shared_ptr<VideoBackend> OpenHostVideo() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Standard output may be redirected while the console is still there.
    if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(output, &info)) {
        output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (output != INVALID_HANDLE_VALUE && !GetConsoleScreenBufferInfo(output, &info)) {
            CloseHandle(output);
            output = INVALID_HANDLE_VALUE;
        }
    }
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_shared<ConsoleVideo>(output);
}

}  // namespace tavcom::platform
