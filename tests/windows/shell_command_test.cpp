// The doctor's ready line on Windows: a command with TAVCOM_COM1 set, in the
// form of the shell the user pastes it into.
#include <gtest/gtest.h>

#include "host/process.h"
#include "host/windows/windows_internal.h"

namespace tavcom::platform {
namespace {

struct ShellCase {
    const char* parent;
    bool prompt;
    const char* modules;
    ShellKind shell;
};
class ShellTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellTest, IsToldFromTheParentThenTheEnvironment) {
    const ShellCase& c = GetParam();
    EXPECT_EQ(ShellOf(c.parent, c.prompt, c.modules), c.shell) << c.parent << " " << c.modules;
}

constexpr const char* kSystemModules = "C:\\Program Files\\WindowsPowerShell\\Modules;"
                                       "C:\\WINDOWS\\system32\\WindowsPowerShell\\v1.0\\Modules";
constexpr const char* kUserModules = "C:\\Users\\Ayşe\\Documents\\WindowsPowerShell\\Modules;"
                                     "C:\\Program Files\\WindowsPowerShell\\Modules";
INSTANTIATE_TEST_SUITE_P(
    Shells, ShellTest,
    ::testing::Values(ShellCase{"cmd.exe", false, kUserModules, ShellKind::Cmd},
                      ShellCase{"CMD.EXE", false, "", ShellKind::Cmd},
                      ShellCase{"powershell.exe", true, "", ShellKind::PowerShell},
                      ShellCase{"pwsh.exe", false, "", ShellKind::PowerShell},
                      // Started through another program: what the shell left in the environment.
                      ShellCase{"python.exe", true, kSystemModules, ShellKind::Cmd},
                      ShellCase{"", false, kUserModules, ShellKind::PowerShell},
                      ShellCase{"", false, "C:\\Users\\x\\Documents\\PowerShell\\Modules", ShellKind::PowerShell},
                      ShellCase{"start.exe", false, kSystemModules, ShellKind::Unknown},
                      ShellCase{"", false, "", ShellKind::Unknown}));

struct CommandCase {
    ShellKind shell;
    const char* value;
    const char* line;
    const char* other;
};
class CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, IsPasteableInThatShell) {
    const CommandCase& c = GetParam();
    const ShellCommand got = CommandFor(c.shell, "TAVCOM_COM1", c.value, "tavcom 0 000000 99 0 00 1 status.txt err.txt 9600");
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.other, c.other);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandTest,
    ::testing::Values(
        // cmd.exe: without the quotes, the blank before && would end the value.
        CommandCase{ShellKind::Cmd, "COM5", "set \"TAVCOM_COM1=COM5\" && tavcom 0 000000 99 0 00 1 status.txt err.txt 9600", ""},
        CommandCase{ShellKind::PowerShell, "COM5",
                    "$env:TAVCOM_COM1=\"COM5\"; tavcom 0 000000 99 0 00 1 status.txt err.txt 9600", ""},
        CommandCase{ShellKind::PowerShell, "tcp:kasa-$1:7000,local",
                    "$env:TAVCOM_COM1='tcp:kasa-$1:7000,local'; tavcom 0 000000 99 0 00 1 status.txt err.txt 9600", ""},
        // Not knowing the shell: both.
        CommandCase{ShellKind::Unknown, "rfc2217:10.0.0.5:7001",
                    "set \"TAVCOM_COM1=rfc2217:10.0.0.5:7001\" && tavcom 0 000000 99 0 00 1 status.txt err.txt 9600",
                    "in PowerShell: $env:TAVCOM_COM1=\"rfc2217:10.0.0.5:7001\"; tavcom 0 000000 99 0 00 1 status.txt "
                    "err.txt 9600"}));

}  // namespace
}  // namespace tavcom::platform
