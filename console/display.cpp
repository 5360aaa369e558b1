// The progress line and the counter line, drawn cell by cell at fixed places of
// the text screen so that they neither scroll nor mix with standard output.
#include "console/display.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "machine/machine.h"
#include "state/run_settings.h"

namespace tavcom {

namespace {

constexpr int16_t ScreenColumns = 80;
constexpr int16_t ScreenRows = 25;

// The text cut or padded with blanks to exactly width characters, so that a
// shorter message wipes what a longer one left on the line.
std::string FitToWidth(const char* text, int width) {
    std::string fitted;
    if (width <= 0) return fitted;
    for (const char* p = text; *p != '\0' && static_cast<int>(fitted.size()) < width; ++p) fitted += *p;
    fitted.resize(static_cast<size_t>(width), ' ');
    return fitted;
}

}  // namespace

void ScreenWriteAt(int16_t& column, int16_t row, const char* text, int16_t attribute, int16_t limit) {
    if (column <= 0 || row <= 0 || row > ScreenRows) return;
    for (const char* p = text; *p != '\0'; ++p) {
        if (column >= limit || column > ScreenColumns) return;
        platform::BiosSetCursor(column, row);
        ++column;
        platform::BiosWriteChar(static_cast<uint8_t>(*p), static_cast<uint8_t>(attribute));
    }
}

void ShowText(const char* text) {
    if (Settings.ShowY <= 0) return;
    int16_t column = Settings.ShowX;
    ScreenWriteAt(column, Settings.ShowY, FitToWidth(text, Settings.ShowL).c_str(), Settings.ShowR, Settings.MaxX);
}

void ShowChar(char c) {
    const char text[2] = {c, '\0'};
    ShowText(text);
}

void ShowLine(int32_t line, const char* text) {
    if (Settings.ShowY <= 0) return;
    char number[16];
    std::snprintf(number, sizeof number, "%5" PRId32 " ", line);
    int16_t column = Settings.ShowX;
    ScreenWriteAt(column, Settings.ShowY, number, Settings.ShowR, Settings.MaxX);
    ScreenWriteAt(column, Settings.ShowY, FitToWidth(text, Settings.ShowL).c_str(), Settings.ShowR, Settings.MaxX);
}

void ShowCount(int32_t count) {
    char number[16];
    std::snprintf(number, sizeof number, "%" PRId32, count);
    int16_t column = Settings.RhowX;
    ScreenWriteAt(column, Settings.RhowY, number, Settings.RhowR, ScreenColumns);
}

}  // namespace tavcom
