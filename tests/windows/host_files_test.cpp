// The Windows host's files and console: device names as the message and
// error files, and the console's code page on every way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "host/event_stream.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/stream_files.h"
#include "host/windows/windows_internal.h"
#include "machine/machine.h"
#include "machine/machine_internal.h"
#include "state/dos_text.h"

namespace tavcom::platform {
namespace {

struct DeviceCase {
    const char* path;
    bool device;
};
class DeviceNameTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceNameTest, IsToldFromAFile) { EXPECT_EQ(IsDevicePath(GetParam().path), GetParam().device) << GetParam().path; }

INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNameTest,
    ::testing::Values(DeviceCase{"NUL", true}, DeviceCase{"nul", true}, DeviceCase{"AUX.txt", true},
                      DeviceCase{"COM1", true}, DeviceCase{"com1.log", true}, DeviceCase{"LPT1", true},
                      DeviceCase{"CON", true}, DeviceCase{"dir\\NUL.txt", true}, DeviceCase{"c:\\work\\Con.log", true},
                      DeviceCase{"sub/prn", true}, DeviceCase{"NUL .txt", true}, DeviceCase{"NUL.", true},
                      DeviceCase{"COM1:", true}, DeviceCase{"c:nul", true}, DeviceCase{"CONOUT$", true},
                      DeviceCase{"COM\xC2\xB9.txt", true}, DeviceCase{"\\\\.\\COM3", true},
                      DeviceCase{"\\\\.\\nul", true},
                      // Files whose names only look like one.
                      DeviceCase{"report.txt", false}, DeviceCase{"nullable.txt", false}, DeviceCase{"COM10", false},
                      DeviceCase{"COM10.txt", false}, DeviceCase{"console.log", false}, DeviceCase{"AUXILIARY", false},
                      DeviceCase{"nul.d\\report.txt", false}, DeviceCase{"\\\\.\\pipe\\tavcom", false},
                      DeviceCase{"\\\\?\\C:\\data\\err.txt", false}, DeviceCase{"", false}));

TEST(DeviceFiles, AreNotOpenedAsTheMessageOrErrorFile) {
    for (const char* name : {"NUL", "nul.txt", "COM1", "CON", "AUX.log"}) {
        DosTextFile file;
        EXPECT_FALSE(file.open(name, DosTextFile::Mode::WriteText)) << name;
        EXPECT_FALSE(file.open(name, DosTextFile::Mode::ReadText)) << name;
        EXPECT_EQ(OpenHostFile(name, "wb"), nullptr) << name;
    }
}

TEST(DeviceFiles, AreNotOpenedAsTheTraceOrTheEvents) {
    // Refused by name before anything is opened: "nul.log" would open and
    // then fail as no regular file, "com6.log" would open COM6 first.
    for (const char* name : {"com6.log", "nul.log", "AUX", "dir\\LPT1.txt", "\\\\.\\COM6"}) {
        std::string error;
        EXPECT_EQ(OpenTraceFile(name, error), -1) << name;
        EXPECT_EQ(error, std::string(name) + ": a device name, not a file (Windows opens a device by it)");
        error.clear();
        EXPECT_EQ(EventStream::open(name, error), nullptr) << name;
        EXPECT_NE(error.find("a device name"), std::string::npos) << error;
    }
}

// The console's code page, as a console that remembers what it was set to.
UINT FakeCp = 857;
int FakeSets = 0;
UINT WINAPI FakeGetCp() { return FakeCp; }
BOOL WINAPI FakeSetCp(UINT cp) {
    FakeCp = cp;
    ++FakeSets;
    return TRUE;
}
const CodePageCalls kFakeCodePage{FakeGetCp, FakeSetCp};

class CodePageTest : public ::testing::TestWithParam<DWORD> {
protected:
    void SetUp() override {
        FakeCp = 857;
        SwitchConsoleToUtf8(kFakeCodePage);
        ASSERT_EQ(FakeCp, UINT(CP_UTF8));
        FakeSets = 0;
    }
    void TearDown() override { RestoreConsoleCodePage(); }
};

TEST_P(CodePageTest, ComesBackWhenWindowsEndsTheProcess) {
    // Windows ends the process after these with ExitProcess, which runs no
    // exit handler: the handler puts the code page back and passes the event on.
    EXPECT_FALSE(RestoreCodePageOnConsoleEvent(GetParam()));
    EXPECT_EQ(FakeCp, 857u);
    RestoreConsoleCodePage();  // the exit handler after it: nothing more to do
    EXPECT_EQ(FakeSets, 1);
}

INSTANTIATE_TEST_SUITE_P(Events, CodePageTest,
                         ::testing::Values(CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT, CTRL_C_EVENT,
                                           CTRL_BREAK_EVENT));

TEST_F(CodePageTest, ComesBackOnTheEmergencyWayOut) {
    // What the console handler and the crash filter run before the process ends.
    EmergencyRestore();
    EXPECT_EQ(FakeCp, 857u);
    EXPECT_EQ(FakeSets, 1);
}

// A console that tells each setting on standard error, for a death test.
BOOL WINAPI TellingSetCp(UINT cp) {
    FakeCp = cp;
    std::fprintf(stderr, "code page %u\n", cp);
    return TRUE;
}
const CodePageCalls kTellingCodePage{FakeGetCp, TellingSetCp};

TEST(CodePageDeathTest, ComesBackOnAbortAndTerminate) {
    // No exit handler runs on either way out; an exception nothing caught
    // ends in std::terminate.
    EXPECT_DEATH(
        {
            FakeCp = 857;
            SwitchConsoleToUtf8(kTellingCodePage);
            std::terminate();
        },
        "code page 65001\ncode page 857");
    EXPECT_DEATH(
        {
            FakeCp = 857;
            SwitchConsoleToUtf8(kTellingCodePage);
            std::abort();
        },
        "code page 65001\ncode page 857");
}

TEST(CodePage, AConsoleAlreadyInUtf8IsLeftAlone) {
    FakeCp = CP_UTF8;
    FakeSets = 0;
    SwitchConsoleToUtf8(kFakeCodePage);
    RestoreConsoleCodePage();
    EXPECT_EQ(FakeSets, 0);
}

// The events' pipe whose reader takes nothing: the line is given up within a
// few milliseconds instead of holding the job, and the pipe waits for its
// reader again afterwards, as its owner left it.
TEST(EventPipe, AReaderThatTakesNothingHoldsNothingUp) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
    DWORD mode = PIPE_NOWAIT;
    ASSERT_TRUE(SetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr));
    const std::string block(512, 'x');
    for (DWORD written = 1; written > 0;) ASSERT_TRUE(WriteFile(writeEnd, block.data(), DWORD(block.size()), &written, nullptr));
    mode = PIPE_WAIT;
    ASSERT_TRUE(SetNamedPipeHandleState(writeEnd, &mode, nullptr, nullptr));
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteEventLine(fd, "{\"event\":\"start\"}\n"), EAGAIN);
    DWORD after = PIPE_NOWAIT;
    ASSERT_TRUE(GetNamedPipeHandleState(writeEnd, &after, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(after & PIPE_NOWAIT, 0u);
    _close(fd);
    CloseHandle(readEnd);
}

}  // namespace
}  // namespace tavcom::platform
