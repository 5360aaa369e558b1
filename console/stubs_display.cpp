// Placeholder until the progress display lands: nothing is drawn.
#include "console/display.h"

namespace tavcom {
void ScreenWriteAt(int16_t&, int16_t, const char*, int16_t, int16_t) {}
void ShowText(const char*) {}
void ShowChar(char) {}
void ShowLine(int32_t, const char*) {}
void ShowCount(int32_t) {}
}  // namespace tavcom
