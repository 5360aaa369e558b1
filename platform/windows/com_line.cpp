#include "platform/windows/com_line.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

// How long a write may take before the rest is dropped, as a real line drops
// what it cannot send.
constexpr DWORD kWriteLimitMs = 2000;
// Where WaitCommEvent does not work: how often the interrupt thread looks at
// the port's input queue instead, and how many failed waits in a row show it.
constexpr int64_t kPollUs = 2000;
constexpr int kCommEventFailuresToGiveUp = 3;
// How long release waits for the port's output queue, as the Linux build does.
constexpr int kDrainLimitMs = 2000;
constexpr DWORD kCancelWaitMs = 1000;
// A read of bytes the queue holds completes at once; this only bounds it.
constexpr DWORD kReadLimitMs = 100;

constexpr std::array<int32_t, 18> kStandardRates = {50,   75,   110,  134,   150,   200,   300,   600,    1200,
                                                    1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// The standard rate nearest to what the divisor gives, as the Linux build
// picks it (115200 / divisor is not exact for every divisor).
DWORD NearestRate(int32_t baud) {
    int32_t best = kStandardRates[0];
    for (int32_t rate : kStandardRates) {
        if (std::llabs(int64_t(rate) - baud) < std::llabs(int64_t(best) - baud)) best = rate;
    }
    return DWORD(best);
}

// Errors after which the port is gone (unplugged, or the pty behind Wine's
// COM name closed): the line reads as hung up from then on.
bool PortGone(DWORD error) {
    switch (error) {
        case ERROR_BAD_COMMAND:
        case ERROR_ACCESS_DENIED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_GEN_FAILURE:
        case ERROR_BROKEN_PIPE:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_FILE_NOT_FOUND: return true;
        default: return false;
    }
}

DWORD TimeoutMs(int64_t timeoutUs) {
    if (timeoutUs <= 0) return 0;
    return DWORD(std::min<int64_t>((timeoutUs + 999) / 1000, 24 * 3600 * 1000));
}

}  // namespace

std::string ComDevicePath(const std::string& name) {
    if (name.starts_with("\\\\.\\") || name.starts_with("\\\\?\\")) return name;
    std::string upper = name;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (upper.starts_with("COM")) return "\\\\.\\" + upper;
    return name;
}

std::unique_ptr<ComPortLine> ComPortLine::open(const std::string& name, bool local, std::string& error) {
    const std::wstring path = Widen(ComDevicePath(name));
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = name + ": " + ErrorText(GetLastError());
        return nullptr;
    }
    DCB original{};
    original.DCBlength = sizeof original;
    if (!GetCommState(handle, &original)) {
        error = name + ": " + ErrorText(GetLastError());
        CloseHandle(handle);
        return nullptr;
    }
    // Reads take what has arrived and return at once; a write gives up after
    // kWriteLimitMs.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, kWriteLimitMs};
    if (!SetCommTimeouts(handle, &timeouts)) {
        error = name + ": " + ErrorText(GetLastError());
        CloseHandle(handle);
        return nullptr;
    }

    std::unique_ptr<ComPortLine> line(new ComPortLine());
    line->handle_ = handle;
    line->wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    line->writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    line->readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    line->modemEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    line->original_ = original;
    if (!line->wakeEvent_ || !line->writeEvent_ || !line->readEvent_ || !line->modemEvent_) {
        // Nothing is changed yet: the destructor puts back what was found.
        error = name + ": cannot make the line's events: " + ErrorText(GetLastError());
        return nullptr;
    }
    line->local_ = local;
    line->dtr_ = original.fDtrControl != DTR_CONTROL_DISABLE;
    line->rts_ = original.fRtsControl != RTS_CONTROL_DISABLE;
    DWORD bits = 0;
    line->modemLines_ = GetCommModemStatus(handle, &bits) != 0;
    {
        std::lock_guard lock(line->mutex_);
        line->settings_.baud = int32_t(original.BaudRate);
        line->settings_.dataBits = original.ByteSize;
        line->applyState();  // raw bytes, no flow control of the port's own
    }
    const DWORD mask = EV_RXCHAR | EV_ERR | EV_BREAK | (line->modemLines_ ? EV_CTS | EV_DSR | EV_RLSD | EV_RING : 0);
    if (!SetCommMask(handle, mask)) line->commEvents_ = false;
    RegisterEmergencyRestore(handle, original);
    return line;
}

ComPortLine::~ComPortLine() {
    restore();
    for (HANDLE event : {wakeEvent_, writeEvent_, readEvent_, modemEvent_}) {
        if (event != nullptr) CloseHandle(event);
    }
}

void ComPortLine::restore() {
    std::lock_guard lock(mutex_);
    if (restored_ || handle_ == INVALID_HANDLE_VALUE) return;
    restored_ = true;
    UnregisterEmergencyRestore(handle_);
    drainOutput();
    if (modemPending_) {
        // Clearing the mask ends a pending WaitCommEvent; its OVERLAPPED must
        // outlive it.
        SetCommMask(handle_, 0);
        CancelIoEx(handle_, &modemOverlapped_);
        WaitForSingleObject(modemEvent_, kCancelWaitMs);
        modemPending_ = false;
    }
    // The original settings, but DTR and RTS as the driver left them: the
    // driver drops DTR at the end of a run.
    DCB original = original_;
    original.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    original.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    SetCommState(handle_, &original);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

void ComPortLine::markFailed(DWORD error) {
    if (PortGone(error)) failed_.store(true);
}

void ComPortLine::drainOutput() {
    // A pty behind Wine drains only when its far side reads; a real port
    // drains at its own rate. Bounded either way.
    if (!modemLines_ || failed_.load()) return;
    for (int waited = 0; waited < kDrainLimitMs; ++waited) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status) || status.cbOutQue == 0) return;
        Sleep(1);
    }
}

void ComPortLine::applyState() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return;
    if (settings_.baud > 0) dcb.BaudRate = NearestRate(settings_.baud);
    dcb.ByteSize = BYTE(std::clamp(settings_.dataBits, 5, 8));
    switch (settings_.parity) {
        case Parity::None: dcb.Parity = NOPARITY; break;
        case Parity::Odd: dcb.Parity = ODDPARITY; break;
        case Parity::Even: dcb.Parity = EVENPARITY; break;
        case Parity::Mark: dcb.Parity = MARKPARITY; break;
        case Parity::Space: dcb.Parity = SPACEPARITY; break;
    }
    dcb.fParity = settings_.parity != Parity::None;
    // The 8250's "two" stop bits are one and a half with five data bits.
    if (settings_.stopBits == 2) {
        dcb.StopBits = settings_.dataBits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    } else {
        dcb.StopBits = ONESTOPBIT;
    }
    dcb.fBinary = TRUE;
    // The driver does its own flow control by DSR and CTS.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // SetCommState sets DTR and RTS from these: keep what the driver set.
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    SetCommState(handle_, &dcb);
}

void ComPortLine::configure(const LineSettings& settings) {
    std::lock_guard lock(mutex_);
    if (restored_ || failed_.load()) return;
    // Bytes already handed to the port leave with the settings they were written under.
    drainOutput();
    const bool breakChanged = settings.breakOn != settings_.breakOn;
    settings_ = settings;
    applyState();
    if (breakChanged) (void)(settings.breakOn ? SetCommBreak(handle_) : ClearCommBreak(handle_));
}

void ComPortLine::setOutputs(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    dtr_ = dtr;
    rts_ = rts;
    if (restored_ || failed_.load() || !modemLines_) return;
    EscapeCommFunction(handle_, dtr ? SETDTR : CLRDTR);
    EscapeCommFunction(handle_, rts ? SETRTS : CLRRTS);
}

ModemInputs ComPortLine::inputs() {
    std::lock_guard lock(mutex_);
    ModemInputs in;
    if (restored_ || failed_.load()) return in;
    if (local_ || !modemLines_) {
        // No modem lines to read: the line is "on" while the port is there.
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status)) {
            markFailed(GetLastError());
            if (failed_.load()) return in;
        }
        in.cts = in.dsr = in.dcd = true;
        return in;
    }
    DWORD bits = 0;
    if (!GetCommModemStatus(handle_, &bits)) {
        markFailed(GetLastError());
        return in;
    }
    in.cts = bits & MS_CTS_ON;
    in.dsr = bits & MS_DSR_ON;
    in.dcd = bits & MS_RLSD_ON;
    in.ri = bits & MS_RING_ON;
    return in;
}

void ComPortLine::write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (restored_ || failed_.load() || bytes.empty()) return;
    OVERLAPPED overlapped{};
    overlapped.hEvent = writeEvent_;
    ResetEvent(writeEvent_);
    DWORD written = 0;
    if (WriteFile(handle_, bytes.data(), DWORD(bytes.size()), nullptr, &overlapped)) {
        GetOverlappedResult(handle_, &overlapped, &written, TRUE);
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        markFailed(error);
        return;
    }
    if (WaitForSingleObject(writeEvent_, kWriteLimitMs + 500) != WAIT_OBJECT_0) CancelIoEx(handle_, &overlapped);
    if (!GetOverlappedResult(handle_, &overlapped, &written, TRUE)) markFailed(GetLastError());
}

size_t ComPortLine::read(std::span<uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (restored_ || failed_.load() || buffer.empty()) return 0;
    // Only what the input queue holds: the time-outs should make a read
    // return at once with what has arrived, but Wine leaves an overlapped
    // read with nothing to take pending.
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) {
        markFailed(GetLastError());
        return 0;
    }
    if (status.cbInQue == 0) return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = readEvent_;
    ResetEvent(readEvent_);
    DWORD got = 0;
    const DWORD want = DWORD(std::min<size_t>(buffer.size(), status.cbInQue));
    BOOL done = ReadFile(handle_, buffer.data(), want, nullptr, &overlapped);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (done || error == ERROR_IO_PENDING) {
        if (!done && WaitForSingleObject(readEvent_, kReadLimitMs) != WAIT_OBJECT_0) CancelIoEx(handle_, &overlapped);
        if (!GetOverlappedResult(handle_, &overlapped, &got, TRUE)) {
            error = GetLastError();
            if (error == ERROR_OPERATION_ABORTED) error = ERROR_SUCCESS;
        } else {
            error = ERROR_SUCCESS;
        }
    }
    if (error != ERROR_SUCCESS) markFailed(error);
    return got;
}

void ComPortLine::armModemWait() {
    if (modemPending_ || !commEvents_) return;
    modemOverlapped_ = OVERLAPPED{};
    modemOverlapped_.hEvent = modemEvent_;
    ResetEvent(modemEvent_);
    modemMask_ = 0;
    if (WaitCommEvent(handle_, &modemMask_, &modemOverlapped_)) {
        SetEvent(modemEvent_);  // completed at once: the wait below returns at once
        modemPending_ = true;
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        modemPending_ = true;
        return;
    }
    markFailed(error);
    if (++commEventFailures_ >= kCommEventFailuresToGiveUp) commEvents_ = false;
}

void ComPortLine::finishModemWait() {
    if (!modemPending_) return;
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(handle_, &modemOverlapped_, &n, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
    modemPending_ = false;
    if (ok && modemMask_ != 0) {
        commEventFailures_ = 0;
    } else if (++commEventFailures_ >= kCommEventFailuresToGiveUp) {
        commEvents_ = false;
    }
}

bool ComPortLine::waitEvent(int64_t timeoutUs) {
    HANDLE handles[2] = {wakeEvent_, modemEvent_};
    DWORD count = 1;
    {
        std::lock_guard lock(mutex_);
        if (restored_ || failed_.load()) {
            // Nothing will come; sleep the time out unless woken.
            handles[0] = wakeEvent_;
        } else {
            finishModemWait();
            // EV_RXCHAR tells of bytes arriving, not of bytes already there.
            DWORD errors = 0;
            COMSTAT status{};
            if (ClearCommError(handle_, &errors, &status) && status.cbInQue > 0) return true;
            armModemWait();
            if (commEvents_ && modemPending_) {
                count = 2;
            } else {
                timeoutUs = std::min(timeoutUs, kPollUs);
            }
        }
    }
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, TimeoutMs(timeoutUs));
    if (woke == WAIT_OBJECT_0 + 1) {
        std::lock_guard lock(mutex_);
        finishModemWait();
        return true;
    }
    if (woke == WAIT_OBJECT_0) return true;
    if (count == 1 && !failed_.load()) {
        // Polling: whatever came meanwhile is the thread's to take now.
        std::lock_guard lock(mutex_);
        if (restored_) return false;
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status)) {
            markFailed(GetLastError());
            return failed_.load();
        }
        return status.cbInQue > 0;
    }
    return false;
}

void ComPortLine::wake() { SetEvent(wakeEvent_); }

size_t ComPortLine::outputPending() {
    std::lock_guard lock(mutex_);
    // As on Linux: only a real port drains at the line's rate.
    if (restored_ || failed_.load() || !modemLines_) return 0;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) return 0;
    return status.cbOutQue;
}

}  // namespace tavcom::platform
