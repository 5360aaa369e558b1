// The two lines of the progress display: the progress line (argument 11) and the
// counter line (argument 12), drawn cell by cell through the BIOS video seam.
#pragma once

#include <cstdint>

namespace tavcom {

// Writes text from the caller's column variable on; stops at the limit column or
// past 80; nothing for a column or row out of the screen.
void ScreenWriteAt(int16_t& column, int16_t row, const char* text, int16_t attribute, int16_t limit);
// Progress line: text cut or padded to ShowL.
void ShowText(const char* text);
void ShowChar(char c);
// "%5d " then the text cut or padded to ShowL, limit MaxX.
void ShowLine(int32_t line, const char* text);
// Counter line: "%ld" at RhowX, no padding.
void ShowCount(int32_t count);

}  // namespace tavcom
