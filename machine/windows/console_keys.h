// What the Windows keyboard and the idle sleep share: the console's keys.
#pragma once

#include <windows.h>

namespace tavcom::platform {

// The console's input handle while keys are read from it, else null; and the
// keys waiting there, taken into the keyboard buffer.
HANDLE ConsoleKeyboardHandle();
void TakeConsoleInput();

}  // namespace tavcom::platform
