// Commands the user pastes into the shell tavcom.exe was started from:
// cmd.exe and PowerShell set an environment variable each their own way.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>

#include "host/process.h"
#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The file name of the process that started this one, lower case; empty
// when Windows does not tell.
std::string ParentProgram() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    std::string name;
    entry.dwSize = sizeof entry;
    for (BOOL more = parent != 0 && Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == parent) name = Lower(Narrow(entry.szExeFile));
    }
    CloseHandle(snapshot);
    return name;
}

}  // namespace

ShellKind ShellOf(const std::string& parentProgram, bool promptSet, const std::string& psModulePath) {
    const std::string parent = Lower(parentProgram);
    if (parent == "cmd.exe") return ShellKind::Cmd;
    if (parent == "powershell.exe" || parent == "pwsh.exe") return ShellKind::PowerShell;
    // Started through something else (a batch runner, Wine's loader): cmd.exe
    // puts PROMPT into its environment, PowerShell its user's module folder
    // into PSModulePath (which cmd.exe has too, without that folder).
    if (promptSet) return ShellKind::Cmd;
    const std::string modules = Lower(psModulePath);
    if (modules.find("\\documents\\windowspowershell\\modules") != std::string::npos ||
        modules.find("\\documents\\powershell\\modules") != std::string::npos)
        return ShellKind::PowerShell;
    return ShellKind::Unknown;
}

std::string CmdCommand(const std::string& name, const std::string& value, const std::string& command) {
    // The quotes keep the blank before && out of the value.
    return "set \"" + name + "=" + value + "\" && " + command;
}

std::string PowerShellCommand(const std::string& name, const std::string& value, const std::string& command) {
    // Single quotes where double quotes would expand something.
    if (value.find_first_of("$`\"") == std::string::npos) return "$env:" + name + "=\"" + value + "\"; " + command;
    std::string quoted;
    for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return "$env:" + name + "='" + quoted + "'; " + command;
}

ShellCommand CommandFor(ShellKind shell, const std::string& name, const std::string& value, const std::string& command) {
    const std::string cmd = CmdCommand(name, value, command), powerShell = PowerShellCommand(name, value, command);
    switch (shell) {
        case ShellKind::Cmd: return {cmd, {}};
        case ShellKind::PowerShell: return {powerShell, {}};
        case ShellKind::Unknown: break;
    }
    return {cmd, "in PowerShell: " + powerShell};
}

ShellCommand CommandWithVariable(const std::string& name, const std::string& value, const std::string& command) {
    const ShellKind shell =
        ShellOf(ParentProgram(), !HostEnvironment("PROMPT").empty(), HostEnvironment("PSModulePath"));
    return CommandFor(shell, name, value, command);
}

}  // namespace tavcom::platform
