// The COM port line against a scripted port: what Wine over a pty cannot
// show (errors of received bytes, refused settings, operations the system
// ends late, a port another program holds).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/signals.h"
#include "host/windows/com_line.h"
#include "host/windows/windows_internal.h"
#include "machine/machine_internal.h"

namespace tavcom::platform {
namespace {

HANDLE const kPort = reinterpret_cast<HANDLE>(uintptr_t(0x7E57));

enum class Io { Complete, Never };

// The port's side: what the line asked of it, and what it answers.
struct FakePort {
    DWORD openError = 0;
    std::string holder;
    int eventsLeft = 1000;  // CreateEvent fails once these are used up
    DCB dcb{};
    bool refuseState = false;
    bool refuseGetState = false;  // the port's settings cannot be read
    bool failButApply = false;  // a driver that fails a setting the port already has
    bool readClearsError = false;  // GetCommState sets the last error on success
    int setStateCalls = 0;
    COMMTIMEOUTS timeouts{};
    bool modemLines = true;
    DWORD errors = 0;  // what the next ClearCommError reports
    std::deque<uint8_t> rx;
    std::vector<DWORD> purges;
    std::vector<DWORD> escapes;  // EscapeCommFunction's functions, in order
    Io readMode = Io::Complete;
    Io waitMode = Io::Never;
    bool cancelEnds = true;  // CancelIoEx completes the operation
    // Writes: at most this many bytes taken per call; 0 takes nothing.
    size_t writeTake = SIZE_MAX;
    std::vector<uint8_t> written;
    std::atomic<bool> holdWrite{false};  // a write stays pending until released
    std::atomic<bool> writePending{false};
    OVERLAPPED* pendingWrite = nullptr;
    size_t pendingWriteBytes = 0;
    // The operations left pending, for a late completion.
    OVERLAPPED* pendingRead = nullptr;
    uint8_t* pendingReadBuffer = nullptr;
    OVERLAPPED* pendingWait = nullptr;
    DWORD* pendingMask = nullptr;
    bool portClosed = false;
    std::set<HANDLE> closedEvents;
};

FakePort* Port = nullptr;

void Complete(OVERLAPPED* o, DWORD error, DWORD n) {
    o->InternalHigh = n;
    o->Internal = error;
    SetEvent(o->hEvent);
}

void Pend(OVERLAPPED* o) { o->Internal = STATUS_PENDING; }

HANDLE WINAPI FakeCreateFile(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    if (Port->openError != 0) {
        SetLastError(Port->openError);
        return INVALID_HANDLE_VALUE;
    }
    return kPort;
}
BOOL WINAPI FakeCloseHandle(HANDLE h) {
    if (h == kPort) {
        Port->portClosed = true;
        return TRUE;
    }
    Port->closedEvents.insert(h);
    return CloseHandle(h);
}
BOOL WINAPI FakeGetCommState(HANDLE, LPDCB dcb) {
    if (Port->refuseGetState) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    *dcb = Port->dcb;
    if (Port->readClearsError) SetLastError(ERROR_SUCCESS);
    return TRUE;
}
BOOL WINAPI FakeSetCommState(HANDLE, LPDCB dcb) {
    ++Port->setStateCalls;
    if (Port->refuseState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Port->dcb = *dcb;
    if (Port->failButApply) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    return TRUE;
}
BOOL WINAPI FakeSetCommTimeouts(HANDLE, LPCOMMTIMEOUTS t) {
    Port->timeouts = *t;
    return TRUE;
}
BOOL WINAPI FakeSetCommMask(HANDLE, DWORD) {
    // Clearing the mask ends a pending wait, unless the port is one that
    // ends nothing it is asked to.
    if (Port->pendingWait != nullptr && Port->cancelEnds) {
        *Port->pendingMask = 0;
        Complete(Port->pendingWait, ERROR_SUCCESS, 0);
        Port->pendingWait = nullptr;
    }
    return TRUE;
}
BOOL WINAPI FakeGetCommModemStatus(HANDLE, LPDWORD bits) {
    if (!Port->modemLines) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    *bits = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
    return TRUE;
}
BOOL WINAPI FakeClearCommError(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    *errors = std::exchange(Port->errors, 0);
    status->cbInQue = DWORD(Port->rx.size());
    status->cbOutQue = 0;
    return TRUE;
}
BOOL WINAPI FakePurgeComm(HANDLE, DWORD flags) {
    Port->purges.push_back(flags);
    return TRUE;
}
BOOL WINAPI FakeEscape(HANDLE, DWORD function) {
    Port->escapes.push_back(function);
    return TRUE;
}
BOOL WINAPI FakeBreak(HANDLE) { return TRUE; }
BOOL WINAPI FakeWriteFile(HANDLE, LPCVOID data, DWORD n, LPDWORD, LPOVERLAPPED o) {
    Pend(o);
    if (Port->holdWrite.load()) {
        Port->pendingWrite = o;
        Port->pendingWriteBytes = n;
        Port->writePending = true;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    const size_t take = std::min<size_t>(n, Port->writeTake);
    const auto* bytes = static_cast<const uint8_t*>(data);
    Port->written.insert(Port->written.end(), bytes, bytes + take);
    Complete(o, ERROR_SUCCESS, DWORD(take));
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}
BOOL WINAPI FakeReadFile(HANDLE, LPVOID data, DWORD n, LPDWORD, LPOVERLAPPED o) {
    Pend(o);
    if (Port->readMode == Io::Never) {
        Port->pendingRead = o;
        Port->pendingReadBuffer = static_cast<uint8_t*>(data);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    DWORD got = 0;
    auto* bytes = static_cast<uint8_t*>(data);
    while (got < n && !Port->rx.empty()) {
        bytes[got++] = Port->rx.front();
        Port->rx.pop_front();
    }
    Complete(o, ERROR_SUCCESS, got);
    return TRUE;
}
BOOL WINAPI FakeWaitCommEvent(HANDLE, LPDWORD mask, LPOVERLAPPED o) {
    Pend(o);
    Port->pendingWait = o;
    Port->pendingMask = mask;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}
BOOL WINAPI FakeGetOverlappedResult(HANDLE, LPOVERLAPPED o, LPDWORD n, BOOL wait) {
    if (wait) WaitForSingleObject(o->hEvent, INFINITE);
    if (o->Internal == STATUS_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    *n = DWORD(o->InternalHigh);
    if (o->Internal != ERROR_SUCCESS) {
        SetLastError(DWORD(o->Internal));
        return FALSE;
    }
    return TRUE;
}
BOOL WINAPI FakeCancelIoEx(HANDLE, LPOVERLAPPED o) {
    if (!Port->cancelEnds) return TRUE;  // the driver ends it some time later
    if (o == Port->pendingRead) Port->pendingRead = nullptr;
    if (o == Port->pendingWait) Port->pendingWait = nullptr;
    if (o->Internal == STATUS_PENDING) Complete(o, ERROR_OPERATION_ABORTED, 0);
    return TRUE;
}
HANDLE WINAPI FakeCreateEvent(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL initial, LPCWSTR name) {
    if (Port->eventsLeft-- <= 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateEventW(a, manual, initial, name);
}
std::string FakeHolder(const std::wstring&) { return Port->holder; }

const CommCalls kFakeCalls{FakeCreateFile,     FakeCloseHandle,   FakeGetCommState, FakeSetCommState,
                           FakeSetCommTimeouts, FakeSetCommMask,  FakeGetCommModemStatus, FakeClearCommError,
                           FakePurgeComm,      FakeEscape,        FakeBreak,        FakeBreak,
                           FakeWriteFile,      FakeReadFile,      FakeWaitCommEvent, FakeGetOverlappedResult,
                           FakeCancelIoEx,     FakeCreateEvent,   FakeHolder,       nullptr};

bool HandleOpen(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != 0;
}

class ComLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_.dcb.DCBlength = sizeof(DCB);
        port_.dcb.BaudRate = 9600;
        port_.dcb.ByteSize = 8;
        Port = &port_;
    }
    void TearDown() override { Port = nullptr; }

    std::unique_ptr<ComPortLine> open(bool local = false) {
        error_.clear();
        return ComPortLine::open("COM3", local, error_, kFakeCalls);
    }
    static LineSettings SevenOddOne(int32_t baud) {
        LineSettings s;
        s.baud = baud;
        s.dataBits = 7;
        s.parity = Parity::Odd;
        s.stopBits = 1;
        return s;
    }

    FakePort port_;
    std::string error_;
};

// --- COM names ----------------------------------------------------------

struct NameCase {
    const char* name;
    const char* path;  // "" refused
};
class ComNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ComNameTest, BecomesTheDevicePathWindowsOpens) {
    EXPECT_EQ(ComDevicePath(GetParam().name), GetParam().path) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ComNameTest,
    ::testing::Values(NameCase{"COM3", "\\\\.\\COM3"}, NameCase{"com3", "\\\\.\\COM3"},
                      NameCase{"COM041", "\\\\.\\COM41"}, NameCase{"COM41:", "\\\\.\\COM41"},
                      NameCase{"cOm1:", "\\\\.\\COM1"}, NameCase{"\\\\.\\com7", "\\\\.\\COM7"},
                      NameCase{"\\\\.\\COM10", "\\\\.\\COM10"}, NameCase{"COM255", "\\\\.\\COM255"},
                      NameCase{"COM0255", "\\\\.\\COM255"}, NameCase{"COM256", ""}, NameCase{"COM0", ""},
                      NameCase{"COM000", ""}, NameCase{"COM1000", ""},
                      // Not COM names: a driver's own device, a name with more after the number.
                      NameCase{"\\\\.\\CNCA0", "\\\\.\\CNCA0"}, NameCase{"COM3x", "COM3x"},
                      NameCase{"COM", "COM"}));

TEST_F(ComLineTest, APortOutsideTheRangeIsRefusedByName) {
    error_.clear();
    EXPECT_EQ(ComPortLine::open("COM256", false, error_, kFakeCalls), nullptr);
    EXPECT_EQ(error_, "COM256: no such COM port (COM1 to COM255)");
}

struct BusyCase {
    DWORD error;
    const char* holder;
    const char* text;
};
class BusyPortTest : public ComLineTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyPortTest, SaysWhoHoldsThePort) {
    port_.openError = GetParam().error;
    port_.holder = GetParam().holder;
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(error_, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BusyPortTest,
    ::testing::Values(BusyCase{ERROR_ACCESS_DENIED, "", "COM3 is in use by another program"},
                      BusyCase{ERROR_SHARING_VIOLATION, "", "COM3 is in use by another program"},
                      BusyCase{ERROR_ACCESS_DENIED, " by process 42 (putty.exe)", "COM3 is in use by process 42 (putty.exe)"},
                      BusyCase{ERROR_FILE_NOT_FOUND, "", "COM3: No such file or directory"}));

// --- received bytes with errors ------------------------------------------

struct ErrorBitsCase {
    DWORD ce;
    uint8_t lsr;
};
class ErrorBitsTest : public ::testing::TestWithParam<ErrorBitsCase> {};

TEST_P(ErrorBitsTest, BecomeTheUartsLineStatus) { EXPECT_EQ(LineStatusErrors(GetParam().ce), GetParam().lsr); }

INSTANTIATE_TEST_SUITE_P(Bits, ErrorBitsTest,
                         ::testing::Values(ErrorBitsCase{0, 0}, ErrorBitsCase{CE_RXPARITY, 0x04},
                                           ErrorBitsCase{CE_FRAME, 0x08}, ErrorBitsCase{CE_BREAK, 0x18},
                                           ErrorBitsCase{CE_OVERRUN, 0x02}, ErrorBitsCase{CE_RXOVER, 0x02},
                                           ErrorBitsCase{CE_RXPARITY | CE_OVERRUN, 0x06},
                                           ErrorBitsCase{CE_TXFULL, 0}));

TEST(ReceiveErrorMarks, GoToTheLastByteWaitingWhenTheErrorWasSeen) {
    ReceiveErrorMarks marks;
    marks.note(0x04, 2);  // the second byte waiting
    std::vector<uint8_t> status(4, 0xFF);
    marks.take(std::span(status).first(1));
    marks.note(0x08, 3);  // three waiting after the first was read: the fourth
    marks.take(std::span(status).subspan(1));
    EXPECT_EQ(status, (std::vector<uint8_t>{0, 0x04, 0, 0x08}));
    marks.note(0x10, 0);  // none waiting: the next to arrive, the fifth
    std::vector<uint8_t> next(2, 0xFF);
    marks.take(next);
    EXPECT_EQ(next, (std::vector<uint8_t>{0x10, 0}));
}

TEST(ReceiveErrorMarks, MoreErrorsThanMarksStillFlagTheLast) {
    ReceiveErrorMarks marks;
    for (DWORD q = 1; q <= 100; ++q) marks.note(0x04, q);
    std::vector<uint8_t> status(100);
    marks.take(status);
    EXPECT_EQ(status.back(), 0x04);
    EXPECT_EQ(status.front(), 0x04);
}

TEST(ReceiveErrorMarks, MoreErrorsThanMarksLetNoDamagedBytePass) {
    // Errors seen between two reads, one byte apart (every byte damaged) or
    // three apart: more of them than there are marks.
    for (const DWORD spacing : {1u, 3u}) {
        ReceiveErrorMarks marks;
        constexpr DWORD kErrors = 100;
        for (DWORD i = 0; i < kErrors; ++i) marks.note(0x04, i * spacing + 1);
        std::vector<uint8_t> status(kErrors * spacing + 5, 0xFF);
        marks.take(status);
        for (DWORD i = 0; i < kErrors; ++i) EXPECT_EQ(status[i * spacing], 0x04) << "byte " << i * spacing << ", spacing " << spacing;
        EXPECT_EQ(status.back(), 0) << "the bytes after the last error are good";
        if (spacing > 1) {
            EXPECT_EQ(status[1], 0) << "good bytes among the first marks stay good";
        }
        // The marks are free again for the next read.
        marks.note(0x08, 2);
        std::vector<uint8_t> next(3, 0xFF);
        marks.take(next);
        EXPECT_EQ(next, (std::vector<uint8_t>{0, 0x08, 0}));
    }
}

TEST_F(ComLineTest, AParityErrorReachesTheUartWithItsByte) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    line->configure(SevenOddOne(9600));
    port_.rx = {'A', 'B', 'C'};
    port_.errors = CE_RXPARITY;
    std::array<uint8_t, 8> bytes{}, status{};
    ASSERT_EQ(line->readWithStatus(bytes, status), 3u);
    EXPECT_EQ(std::vector<uint8_t>(status.begin(), status.begin() + 3), (std::vector<uint8_t>{0, 0, 0x04}));
    port_.rx = {'D'};
    ASSERT_EQ(line->readWithStatus(bytes, status), 1u);
    EXPECT_EQ(status[0], 0) << "errors are reported once";
}

TEST_F(ComLineTest, ErrorsSeenByAnotherLookAreNotLost) {
    // A line without modem lines looks at the port for the DSR the driver asks for.
    auto line = open(/*local=*/true);
    ASSERT_NE(line, nullptr) << error_;
    port_.rx = {'x', 'y'};
    port_.errors = CE_FRAME;
    EXPECT_TRUE(line->inputs().dsr);
    EXPECT_EQ(line->outputPending(), 0u);
    std::array<uint8_t, 8> bytes{}, status{};
    ASSERT_EQ(line->readWithStatus(bytes, status), 2u);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0x08);
}

// --- the way out past the exit handlers ---------------------------------

TEST_F(ComLineTest, TheEmergencyRestoreLeavesDtrAndRtsDown) {
    // A port another program left with DTR and RTS raised by its settings.
    port_.dcb.fDtrControl = DTR_CONTROL_ENABLE;
    port_.dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    port_.dcb.BaudRate = 2400;
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    line->configure(SevenOddOne(9600));
    line->setOutputs(true, true);
    port_.escapes.clear();
    EmergencyRestore();  // what a console close or a crash runs
    EXPECT_EQ(port_.escapes, (std::vector<DWORD>{CLRDTR, CLRRTS}));
    EXPECT_EQ(port_.dcb.BaudRate, 2400u) << "the old settings are back";
    EXPECT_EQ(port_.dcb.fDtrControl, unsigned(DTR_CONTROL_DISABLE)) << "the old settings raised DTR again";
    EXPECT_EQ(port_.dcb.fRtsControl, unsigned(RTS_CONTROL_DISABLE));
}

// --- settings the port refuses --------------------------------------------

TEST_F(ComLineTest, ARefusedSettingFailsTheLineWithItsReason) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.refuseState = true;
    line->configure(SevenOddOne(9600));
    EXPECT_TRUE(line->failed());
    EXPECT_NE(line->failure().find("the port refused 9600 7O1"), std::string::npos) << line->failure();
    // The driver reads the line as dropped: it reports the line error.
    const ModemInputs in = line->inputs();
    EXPECT_FALSE(in.dsr || in.cts || in.dcd);
}

TEST_F(ComLineTest, ARefusedSettingKeepsItsReasonPastTheLookAtWhatTook) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.refuseState = true;
    port_.readClearsError = true;
    line->configure(SevenOddOne(9600));
    EXPECT_EQ(line->failure(), "the port refused 9600 7O1: " + ErrorText(ERROR_INVALID_PARAMETER));
}

TEST_F(ComLineTest, ASettingThatTookDespiteAFailureIsKept) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.failButApply = true;
    line->configure(SevenOddOne(9600));
    line->configure(SevenOddOne(9600));
    EXPECT_FALSE(line->failed()) << line->failure();
    EXPECT_EQ(port_.dcb.ByteSize, 7);
    EXPECT_EQ(port_.dcb.Parity, ODDPARITY);
}

TEST_F(ComLineTest, APortWithoutModemLinesGoesOnPastARefusal) {
    // Wine's pty: refuses settings once it has parity, carries bytes anyway.
    port_.modemLines = false;
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.refuseState = true;
    line->configure(SevenOddOne(9600));
    EXPECT_FALSE(line->failed());
    EXPECT_TRUE(line->inputs().dsr);
}

TEST_F(ComLineTest, ARefusedSettingAtOpeningRefusesThePort) {
    port_.dcb.Parity = EVENPARITY;  // as another program left it; the line wants none
    port_.refuseState = true;
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(error_.rfind("COM3: the port refused", 0), 0u) << error_;
    EXPECT_TRUE(port_.portClosed);
}

// Settings that could not be read were never changed: the port is refused
// and closed with none written to it, least of all empty ones.
TEST_F(ComLineTest, SettingsThatCannotBeReadAreNotPutBack) {
    port_.refuseGetState = true;
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(error_.rfind("COM3: ", 0), 0u) << error_;
    EXPECT_EQ(port_.setStateCalls, 0);
    EXPECT_TRUE(port_.portClosed);
}

TEST_F(ComLineTest, NoEventMeansNoPort) {
    for (int events : {0, 1, 3}) {
        port_.portClosed = false;
        port_.eventsLeft = events;
        EXPECT_EQ(open(), nullptr) << events;
        EXPECT_EQ(error_.rfind("COM3: ", 0), 0u) << error_;
        EXPECT_TRUE(port_.portClosed) << events;
    }
}

TEST_F(ComLineTest, QueuesArePurgedAtOpeningAndBeforeClosing) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    ASSERT_EQ(port_.purges.size(), 1u);
    EXPECT_EQ(port_.purges[0], DWORD(PURGE_RXCLEAR | PURGE_TXCLEAR));
    line->restore();
    ASSERT_EQ(port_.purges.size(), 2u);
    EXPECT_EQ(port_.purges[1] & (PURGE_RXCLEAR | PURGE_TXCLEAR), DWORD(PURGE_RXCLEAR | PURGE_TXCLEAR));
    EXPECT_TRUE(port_.portClosed);
}

// --- operations the system ends late ---------------------------------------

TEST_F(ComLineTest, AReadTheSystemDoesNotEndKeepsItsMemory) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.readMode = Io::Never;
    port_.cancelEnds = false;
    port_.rx = {'a', 'b'};
    std::array<uint8_t, 8> bytes{}, status{};
    EXPECT_EQ(line->readWithStatus(bytes, status), 0u);
    EXPECT_EQ(line->abandonedIo(), 1);
    OVERLAPPED* late = port_.pendingRead;
    ASSERT_NE(late, nullptr);
    const HANDLE event = late->hEvent;
    // The line goes on with a fresh operation.
    port_.readMode = Io::Complete;
    EXPECT_EQ(line->readWithStatus(bytes, status), 2u);
    line.reset();
    // The late completion writes into memory and an event that are still there.
    EXPECT_TRUE(HandleOpen(event));
    EXPECT_EQ(port_.closedEvents.count(event), 0u);
    port_.pendingReadBuffer[0] = 'z';
    Complete(late, ERROR_OPERATION_ABORTED, 1);
}

TEST_F(ComLineTest, AModemWaitTheSystemDoesNotEndKeepsItsMemory) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.cancelEnds = false;
    EXPECT_FALSE(line->waitEvent(1000));  // arms the wait, which nothing ends
    OVERLAPPED* late = port_.pendingWait;
    DWORD* mask = port_.pendingMask;
    ASSERT_NE(late, nullptr);
    const HANDLE event = late->hEvent;
    line->restore();
    EXPECT_EQ(line->abandonedIo(), 1);
    line.reset();
    EXPECT_TRUE(HandleOpen(event));
    *mask = EV_RXCHAR;
    Complete(late, ERROR_SUCCESS, 0);
}

TEST_F(ComLineTest, AModemWaitThatEndsIsFreedAtClosing) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    EXPECT_FALSE(line->waitEvent(1000));
    const HANDLE event = port_.pendingWait->hEvent;
    line->restore();
    EXPECT_EQ(line->abandonedIo(), 0);
    line.reset();
    EXPECT_EQ(port_.closedEvents.count(event), 1u);
}

// --- writes ------------------------------------------------------------------

struct LimitCase {
    int32_t baud;
    int dataBits;
    Parity parity;
    int stopBits;
    DWORD perByteMs;
};
class WriteLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WriteLimitTest, CoversTheBytesTimeOnTheWire) {
    const LimitCase& c = GetParam();
    LineSettings s;
    s.baud = c.baud;
    s.dataBits = c.dataBits;
    s.parity = c.parity;
    s.stopBits = c.stopBits;
    const WriteLimit limit = WriteLimitFor(s);
    EXPECT_EQ(limit.perByteMs, c.perByteMs);
    const int bits = 1 + c.dataBits + (c.parity != Parity::None) + c.stopBits;
    for (size_t bytes : {1u, 100u, 1200u}) {
        const double wireMs = double(bytes) * bits * 1000.0 / c.baud;
        EXPECT_GE(double(limit.forBytes(bytes)), wireMs * 1.5) << bytes;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, WriteLimitTest,
                         ::testing::Values(LimitCase{300, 7, Parity::Odd, 1, 50}, LimitCase{1200, 7, Parity::Odd, 1, 13},
                                           LimitCase{9600, 7, Parity::Odd, 1, 2}, LimitCase{115200, 8, Parity::None, 1, 1},
                                           LimitCase{110, 8, Parity::Even, 2, 164}));

TEST_F(ComLineTest, ThePortsWriteTimeOutFollowsTheRate) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    line->configure(SevenOddOne(300));
    EXPECT_EQ(port_.timeouts.WriteTotalTimeoutMultiplier, 50u);
    EXPECT_EQ(port_.timeouts.ReadIntervalTimeout, MAXDWORD);
    line->configure(SevenOddOne(9600));
    EXPECT_EQ(port_.timeouts.WriteTotalTimeoutMultiplier, 2u);
}

TEST_F(ComLineTest, AShortWriteIsRetriedWhileThePortTakesBytes) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.writeTake = 4;
    const std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    line->write(frame);
    EXPECT_EQ(port_.written, frame);
    EXPECT_EQ(line->droppedBytes(), 0u);
    port_.writeTake = 0;  // a port that sends nothing in its time
    line->write(frame);
    EXPECT_EQ(line->droppedBytes(), frame.size());
}

TEST_F(ComLineTest, ReadsGoOnWhileAWriteWaits) {
    auto line = open();
    ASSERT_NE(line, nullptr) << error_;
    port_.holdWrite = true;
    const std::vector<uint8_t> frame(64, 0x55);
    std::atomic<bool> writeDone{false};
    std::thread writer([&] {
        line->write(frame);
        writeDone = true;
    });
    for (int i = 0; i < 5000 && !port_.writePending.load(); ++i) Sleep(1);
    ASSERT_TRUE(port_.writePending.load());
    port_.rx = {'r'};
    std::array<uint8_t, 4> bytes{}, status{};
    EXPECT_EQ(line->readWithStatus(bytes, status), 1u);
    EXPECT_TRUE(line->inputs().dsr);
    EXPECT_FALSE(writeDone.load()) << "the read waited for the write";
    port_.holdWrite = false;
    Complete(port_.pendingWrite, ERROR_SUCCESS, DWORD(port_.pendingWriteBytes));
    writer.join();
    EXPECT_EQ(line->droppedBytes(), 0u);
}

}  // namespace
}  // namespace tavcom::platform
