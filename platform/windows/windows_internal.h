// What the Windows backend's parts share among themselves.
#pragma once

#include <windows.h>

#include <string>

#include "platform/machine_internal.h"

namespace tavcom::platform {

// COM handles whose settings and outputs must come back even when the run
// ends past the exit handlers.
void RegisterEmergencyRestore(HANDLE handle, const DCB& original);
void UnregisterEmergencyRestore(HANDLE handle);

// The console's input handle while keys are read from it, else null; and the
// keys waiting there, taken into the keyboard buffer.
HANDLE ConsoleKeyboardHandle();
void TakeConsoleInput();

// UTF-8 to UTF-16 and back (file names, the command line, the console).
std::wstring Widen(const std::string& utf8);
std::string Narrow(const wchar_t* wide, int length = -1);

// The text of a Win32 or Winsock error code, on one line.
std::string ErrorText(DWORD code);

}  // namespace tavcom::platform
