// A COM port opened and put back: its device name, the claim a run holds on
// it, opening it for overlapped operations, its settings (rate, frame, time-
// outs, DTR and RTS) and what it had before, restored when the run lets it
// go. Its traffic is in com_line_io.cpp.
#include "host/windows/com_line.h"

#include <restartmanager.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

// A write's time on the wire is stretched by half (a device's own gaps
// between bytes), and a second more covers a USB adapter's start.
constexpr DWORD kWriteStartMs = 1000;
// The rate assumed while the driver has set none (divisor 0).
constexpr int32_t kUnsetRate = 9600;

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

const char* ParityName(Parity parity) {
    switch (parity) {
        case Parity::None: return "N";
        case Parity::Odd: return "O";
        case Parity::Even: return "E";
        case Parity::Mark: return "M";
        case Parity::Space: return "S";
    }
    return "?";
}

// The Restart Manager knows which process holds a file open; it is loaded
// when asked, so that a Windows without it still runs the program.
std::string RestartManagerHolder(const std::wstring& path) {
    HMODULE module = LoadLibraryW(L"rstrtmgr.dll");
    if (module == nullptr) return {};
    using StartFn = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
    using RegisterFn = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
    using ListFn = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
    using EndFn = DWORD(WINAPI*)(DWORD);
    auto start = reinterpret_cast<StartFn>(reinterpret_cast<void*>(GetProcAddress(module, "RmStartSession")));
    auto add = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(module, "RmRegisterResources")));
    auto list = reinterpret_cast<ListFn>(reinterpret_cast<void*>(GetProcAddress(module, "RmGetList")));
    auto end = reinterpret_cast<EndFn>(reinterpret_cast<void*>(GetProcAddress(module, "RmEndSession")));
    std::string holder;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (start && add && list && end && start(&session, 0, key) == ERROR_SUCCESS) {
        LPCWSTR files[1] = {path.c_str()};
        std::array<RM_PROCESS_INFO, 4> infos{};
        UINT needed = 0, count = UINT(infos.size());
        DWORD reasons = 0;
        if (add(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS &&
            list(session, &needed, &count, infos.data(), &reasons) == ERROR_SUCCESS && count > 0) {
            holder = " by process " + std::to_string(infos[0].Process.dwProcessId);
            const std::string app = Narrow(infos[0].strAppName);
            if (!app.empty()) holder += " (" + app + ")";
        }
        end(session);
    }
    FreeLibrary(module);
    return holder;
}

}  // namespace

const CommCalls& SystemCommCalls() {
    static const CommCalls calls{
        ::CreateFileW,        ::CloseHandle,         ::GetCommState,       ::SetCommState,     ::SetCommTimeouts,
        ::SetCommMask,        ::GetCommModemStatus,  ::ClearCommError,     ::PurgeComm,        ::EscapeCommFunction,
        ::SetCommBreak,       ::ClearCommBreak,      ::WriteFile,          ::ReadFile,         ::WaitCommEvent,
        ::GetOverlappedResult, ::CancelIoEx,         ::CreateEventW,       RestartManagerHolder,
        PortClaim::take,
    };
    return calls;
}

std::string ComDevicePath(const std::string& name) {
    const bool prefixed = name.starts_with("\\\\.\\") || name.starts_with("\\\\?\\");
    std::string rest = prefixed ? name.substr(4) : name;
    // COMn, case as it comes, leading zeros allowed, and the colon DOS put
    // after a device name.
    if (!rest.empty() && rest.back() == ':') rest.pop_back();
    const auto upper = [](char c) { return char(std::toupper(static_cast<unsigned char>(c))); };
    const bool comName = rest.size() > 3 && upper(rest[0]) == 'C' && upper(rest[1]) == 'O' && upper(rest[2]) == 'M' &&
                         std::all_of(rest.begin() + 3, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!comName) return name;
    const std::string digits = rest.substr(3);
    const size_t first = digits.find_first_not_of('0');
    const std::string number = first == std::string::npos ? "0" : digits.substr(first);
    if (number.size() > 3) return {};
    const int n = std::atoi(number.c_str());
    if (n < kFirstComNumber || n > kLastComNumber) return {};
    return "\\\\.\\COM" + std::to_string(n);
}

WriteLimit WriteLimitFor(const LineSettings& settings) {
    const int32_t rate = int32_t(NearestRate(settings.baud > 0 ? settings.baud : kUnsetRate));
    const int bits = 1 + std::clamp(settings.dataBits, 5, 8) + (settings.parity != Parity::None ? 1 : 0) +
                     (settings.stopBits == 2 ? 2 : 1);
    // Microseconds per byte, half again, rounded up to whole milliseconds.
    const int64_t us = int64_t(bits) * 1'000'000 / rate * 3 / 2;
    return WriteLimit{DWORD((us + 999) / 1000), kWriteStartMs};
}

namespace {

// Another run of the program on this port comes first: before the port is
// opened, as the lock file is taken before the device is. False when that
// run holds it (error says who); a claim that cannot be taken is said and
// the port opened without one.
bool ClaimPort(const std::string& name, const std::string& device, const CommCalls& calls,
               std::unique_ptr<PortClaim>& claim, std::string& error) {
    if (calls.takeClaim == nullptr) return true;
    ClaimHolder holder;
    std::string claimError;
    claim = calls.takeClaim(device, holder, claimError);
    if (!claim && holder.held) {
        error = name + " is in use" + ClaimHolderText(holder);
        return false;
    }
    if (!claim) std::fprintf(stderr, "tavcom: cannot claim %s: %s; opening it without a claim\n", name.c_str(),
                             claimError.c_str());
    return true;
}

// The port's handle, for overlapped operations; INVALID_HANDLE_VALUE with
// error set when it cannot be opened.
HANDLE OpenPort(const std::string& name, const std::wstring& path, const CommCalls& calls, std::string& error) {
    HANDLE handle = calls.createFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
            // A COM handle is exclusive: the port is open elsewhere.
            const std::string holder = calls.portHolder != nullptr ? calls.portHolder(path) : std::string();
            error = name + " is in use" + (holder.empty() ? std::string(" by another program") : holder);
        } else {
            error = name + ": " + ErrorText(code);
        }
    }
    return handle;
}

}  // namespace

std::unique_ptr<ComPortLine> ComPortLine::open(const std::string& name, bool local, std::string& error,
                                               const CommCalls& calls) {
    const std::string device = ComDevicePath(name);
    if (device.empty()) {
        error = name + ": no such COM port (COM" + std::to_string(kFirstComNumber) + " to COM" +
                std::to_string(kLastComNumber) + ")";
        return nullptr;
    }
    std::unique_ptr<PortClaim> claim;
    if (!ClaimPort(name, device, calls, claim, error)) return nullptr;
    const std::wstring path = Widen(device);
    HANDLE handle = OpenPort(name, path, calls, error);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    std::unique_ptr<ComPortLine> line(new ComPortLine(calls));
    line->name_ = name;
    line->handle_ = handle;  // the destructor closes it from here on
    // Nothing to put back until the settings change: a port whose settings
    // could not even be read must not be given empty ones at closing.
    line->restored_ = true;
    line->claim_ = std::move(claim);
    if (!line->start(local, error)) return nullptr;
    return line;
}

bool ComPortLine::start(bool local, std::string& error) {
    const auto fail = [&](DWORD code) {
        error = name_ + ": " + ErrorText(code);
        return false;
    };
    DCB original{};
    original.DCBlength = sizeof original;
    if (!calls_.getCommState(handle_, &original)) return fail(GetLastError());
    original_ = original;
    std::string eventError;
    wakeEvent_ = calls_.createEvent(nullptr, FALSE, FALSE, nullptr);
    if (wakeEvent_ == nullptr) return fail(GetLastError());
    for (auto* io : {&writeIo_, &readIo_, &modemIo_}) {
        *io = newIo(eventError);
        if (!*io) {
            error = name_ + ": " + eventError;
            return false;
        }
    }
    // What an earlier program left in the queues is not this run's.
    calls_.purgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    restored_ = false;
    local_ = local;
    dtr_ = original.fDtrControl != DTR_CONTROL_DISABLE;
    rts_ = original.fRtsControl != RTS_CONTROL_DISABLE;
    DWORD bits = 0;
    modemLines_ = calls_.getCommModemStatus(handle_, &bits) != 0;
    {
        std::lock_guard lock(mutex_);
        settings_.baud = int32_t(original.BaudRate);
        settings_.dataBits = original.ByteSize;
        DWORD code = 0;
        if (!applyState(code)) {  // raw bytes, no flow control of the port's own
            const std::string reason = failure_.empty() ? ErrorText(code) : failure_;
            restored_ = true;
            calls_.setCommState(handle_, &original_);
            error = name_ + ": " + reason;
            return false;
        }
    }
    const DWORD mask = EV_RXCHAR | EV_ERR | EV_BREAK | (modemLines_ ? EV_CTS | EV_DSR | EV_RLSD | EV_RING : 0);
    if (!calls_.setCommMask(handle_, mask)) commEvents_ = false;
    RegisterEmergencyRestore(handle_, original, calls_);
    opened_ = true;
    return true;
}

ComPortLine::~ComPortLine() {
    restore();
    if (handle_ != INVALID_HANDLE_VALUE) calls_.closeHandle(handle_);
    if (wakeEvent_ != nullptr) calls_.closeHandle(wakeEvent_);
}

void ComPortLine::endModemWait() {
    if (!modemPending_) return;
    // Clearing the mask ends a pending WaitCommEvent; its OVERLAPPED and the
    // mask it writes must outlive it.
    calls_.setCommMask(handle_, 0);
    DWORD n = 0, error = 0;
    if (finish(*modemIo_, 0, n, error) == IoEnd::Abandoned) abandon(modemIo_);
    modemPending_ = false;
}

void ComPortLine::restore() {
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    if (restored_ || handle_ == INVALID_HANDLE_VALUE) return;
    restored_ = true;
    UnregisterEmergencyRestore(handle_);
    drainOutput();
    endModemWait();
    // What did not drain, and what nobody read, goes with the port.
    calls_.purgeComm(handle_, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR);
    // The original settings, but DTR and RTS as the driver left them: the
    // driver drops DTR at the end of a run.
    DCB original = original_;
    original.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    original.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    (void)calls_.setCommState(handle_, &original);
    calls_.closeHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    // The port is put back: the next run may have it.
    claim_.reset();
}

std::string ComPortLine::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void ComPortLine::markFailed(DWORD error) {
    if (PortGone(error)) failed_.store(true);
}

void ComPortLine::failWith(const std::string& reason) {
    if (failed_.exchange(true)) return;
    failure_ = reason;
    // The driver sees the line drop and reports it; the operator reads why
    // here (while opening, the reason goes back with the refusal instead).
    if (opened_) std::fprintf(stderr, "tavcom: %s: %s\n", name_.c_str(), reason.c_str());
}

bool ComPortLine::queryPort(COMSTAT& status) {
    DWORD errors = 0;
    status = COMSTAT{};
    if (!calls_.clearCommError(handle_, &errors, &status)) return false;
    // Every look clears the port's error flags: whichever look sees them
    // hands them on to the bytes they came with.
    receiveErrors_.note(LineStatusErrors(errors), status.cbInQue);
    return true;
}

void ComPortLine::drainOutput() {
    // A pty behind Wine drains only when its far side reads; a real port
    // drains at its own rate. Bounded either way.
    if (!modemLines_ || failed_.load()) return;
    for (int waited = 0; waited < kReleaseDrainLimitMs; ++waited) {
        COMSTAT status{};
        if (!queryPort(status) || status.cbOutQue == 0) return;
        Sleep(1);
    }
}

bool ComPortLine::settingsTook(const DCB& wanted) {
    // A failure that left the port as asked (a driver that fails a setting
    // the port already has) changed nothing.
    DCB now{};
    now.DCBlength = sizeof now;
    return calls_.getCommState(handle_, &now) && now.BaudRate == wanted.BaudRate && now.ByteSize == wanted.ByteSize &&
           now.Parity == wanted.Parity && now.StopBits == wanted.StopBits;
}

bool ComPortLine::applyState(DWORD& error) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!calls_.getCommState(handle_, &dcb)) {
        error = GetLastError();
        return false;
    }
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
    // A damaged byte stays as it came; ClearCommError tells of it.
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // SetCommState sets DTR and RTS from these: keep what the driver set. A
    // port without modem lines has none to set (Wine over a pty refuses the
    // whole setting when asked to), so it keeps what it had.
    if (modemLines_) {
        dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    } else {
        dcb.fDtrControl = original_.fDtrControl;
        dcb.fRtsControl = original_.fRtsControl;
    }
    // A port without modem lines to read is Wine's pty, which has no rate
    // or parity to set and, once set to parity, reads its line control back
    // as nonsense and refuses every setting after: its bytes flow all the same.
    // The reason is read at once: the look at what took makes calls of its own.
    const BOOL set = calls_.setCommState(handle_, &dcb);
    const DWORD setError = set ? DWORD(ERROR_SUCCESS) : GetLastError();
    if (!set && !settingsTook(dcb) && modemLines_) {
        error = setError;
        // Part of the settings may have taken: the line cannot be trusted.
        char shown[64];
        std::snprintf(shown, sizeof shown, "%lu %d%s%d", static_cast<unsigned long>(dcb.BaudRate),
                      int(dcb.ByteSize), ParityName(settings_.parity), settings_.stopBits);
        failWith(std::string("the port refused ") + shown + (error != ERROR_SUCCESS ? ": " + ErrorText(error) : std::string()));
        return false;
    }
    // Reads take what has arrived and return at once; a write may take as
    // long as its bytes need at this rate.
    writeLimit_ = WriteLimitFor(settings_);
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, writeLimit_.perByteMs, writeLimit_.constantMs};
    if (!calls_.setCommTimeouts(handle_, &timeouts)) {
        error = GetLastError();
        failWith("the port refused its time-outs: " + ErrorText(error));
        return false;
    }
    return true;
}

void ComPortLine::configure(const LineSettings& settings) {
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    if (restored_ || failed_.load()) return;
    // Bytes already handed to the port leave with the settings they were written under.
    drainOutput();
    const bool breakChanged = settings.breakOn != settings_.breakOn;
    settings_ = settings;
    DWORD error = 0;
    if (!applyState(error)) return;
    if (breakChanged) (void)(settings.breakOn ? calls_.setCommBreak(handle_) : calls_.clearCommBreak(handle_));
}

void ComPortLine::setOutputs(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    dtr_ = dtr;
    rts_ = rts;
    if (restored_ || failed_.load() || !modemLines_) return;
    calls_.escapeCommFunction(handle_, dtr ? SETDTR : CLRDTR);
    calls_.escapeCommFunction(handle_, rts ? SETRTS : CLRRTS);
}

}  // namespace tavcom::platform
