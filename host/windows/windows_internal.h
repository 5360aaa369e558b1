// What the Windows backend's parts share among themselves.
#pragma once

#include <windows.h>

#include <string>

#include "host/com_lines.h"
#include "host/host_time.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/stream_files.h"
#include "host/windows/comm_calls.h"

namespace tavcom::platform {

// COM handles whose settings and outputs must come back even when the run
// ends past the exit handlers, through the calls the line makes.
void RegisterEmergencyRestore(HANDLE handle, const DCB& original, const CommCalls& calls);
void UnregisterEmergencyRestore(HANDLE handle);


// UTF-8 to UTF-16 and back (file names, the command line, the console).
std::wstring Widen(const std::string& utf8);
std::string Narrow(const wchar_t* wide, int length = -1);

// Whether Windows opens a device, not a file, by this name (NUL, COM1,
// aux.txt, dir\con.log, \\.\COM3): the message and error files are files.
bool IsDevicePath(const std::string& path);

// The console's output code page: switched to UTF-8 while the program runs,
// and put back on every way out (exit, a console event that ends the process,
// a crash). Restoring more than once restores once.
struct CodePageCalls {
    decltype(&::GetConsoleOutputCP) get;
    decltype(&::SetConsoleOutputCP) set;
};
void SwitchConsoleToUtf8(const CodePageCalls& calls);
void RestoreConsoleCodePage();
// The console handler that restores it for the events after which Windows
// ends the process itself; it lets the next handler act on the event.
BOOL WINAPI RestoreCodePageOnConsoleEvent(DWORD event);

// The shell a command line is for: the program's parent, else what its
// environment shows; and that command with a variable set, in its form.
enum class ShellKind { Unknown, Cmd, PowerShell };
ShellKind ShellOf(const std::string& parentProgram, bool promptSet, const std::string& psModulePath);
ShellCommand CommandFor(ShellKind shell, const std::string& name, const std::string& value, const std::string& command);

// The text of a Win32 or Winsock error code, on one line.
std::string ErrorText(DWORD code);

}  // namespace tavcom::platform
