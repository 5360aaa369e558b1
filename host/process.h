// The host process: its start, its environment and files by UTF-8 names,
// and the commands its reports tell the user to run.
#pragma once

#include <cstdio>
#include <string>

namespace tavcom::platform {

// At the very start of the program: the arguments as the host gives them,
// file names in UTF-8 (Windows reads its wide command line), and the console
// set up for UTF-8 text where that needs setting.
void StartHostProcess(int& argc, char**& argv);
// fopen for a UTF-8 path (Windows opens it through the wide-character API).
std::FILE* OpenHostFile(const std::string& path, const char* mode);
// An environment variable's value in UTF-8 (Windows reads its wide
// environment: getenv gives the ANSI code page's bytes), empty when unset.
std::string HostEnvironment(const char* name);

// "Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045": for reports.
std::string HostSystemText();
// A command run with an environment variable set, as the user pastes it
// into the shell: "NAME=value command" on POSIX (the value quoted where the
// shell needs it); on Windows for the shell the program was started from,
// cmd.exe ("set "NAME=value" && command") or PowerShell ("$env:NAME="value";
// command"). other: the same for the other shell, when that one could be the
// user's (Windows, not knowing which), else empty.
struct ShellCommand {
    std::string line;
    std::string other;  // "in PowerShell: ..." or "in cmd.exe: ..."
};
ShellCommand CommandWithVariable(const std::string& name, const std::string& value, const std::string& command);

}  // namespace tavcom::platform
