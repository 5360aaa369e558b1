#include "host/windows/com_line.h"

#include <restartmanager.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

// Where WaitCommEvent does not work: how often the interrupt thread looks at
// the port's input queue instead, and how many failed waits in a row show it.
constexpr int64_t kPollUs = 2000;
constexpr int kCommEventFailuresToGiveUp = 3;
// How long release waits for the port's output queue, as the Linux build does.
constexpr int kDrainLimitMs = 2000;
// How long a cancelled operation gets to complete before it is left to the
// system, its memory with it.
constexpr DWORD kCancelWaitMs = 1000;
// A read of bytes the queue holds completes at once; this only bounds it.
constexpr DWORD kReadLimitMs = 100;
// Past the port's own write time-out, before the program cancels the write.
constexpr DWORD kWriteWaitSlackMs = 500;
// A write's time on the wire is stretched by half (a device's own gaps
// between bytes), and a second more covers a USB adapter's start.
constexpr DWORD kWriteStartMs = 1000;
// The rate assumed while the driver has set none (divisor 0).
constexpr int32_t kUnsetRate = 9600;
constexpr DWORD kReceiveChunk = 512;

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

uint8_t LineStatusErrors(DWORD commErrors) {
    uint8_t lsr = 0;
    if (commErrors & CE_RXPARITY) lsr |= kLsrParity;
    if (commErrors & CE_FRAME) lsr |= kLsrFraming;
    // A break reads on a UART as a framing error of a NUL as well.
    if (commErrors & CE_BREAK) lsr |= kLsrBreak | kLsrFraming;
    // The UART's own overrun and the driver's full input buffer both lost bytes.
    if (commErrors & (CE_OVERRUN | CE_RXOVER)) lsr |= kLsrOverrun;
    return lsr;
}

DWORD WriteLimit::forBytes(size_t bytes) const {
    const uint64_t ms = uint64_t(perByteMs) * bytes + constantMs;
    return DWORD(std::min<uint64_t>(ms, MAXDWORD - kWriteWaitSlackMs - 1));
}

WriteLimit WriteLimitFor(const LineSettings& settings) {
    const int32_t rate = int32_t(NearestRate(settings.baud > 0 ? settings.baud : kUnsetRate));
    const int bits = 1 + std::clamp(settings.dataBits, 5, 8) + (settings.parity != Parity::None ? 1 : 0) +
                     (settings.stopBits == 2 ? 2 : 1);
    // Microseconds per byte, half again, rounded up to whole milliseconds.
    const int64_t us = int64_t(bits) * 1'000'000 / rate * 3 / 2;
    return WriteLimit{DWORD((us + 999) / 1000), kWriteStartMs};
}

void ReceiveErrorMarks::note(uint8_t lsrErrors, DWORD queued) {
    if (lsrErrors == 0) return;
    const uint64_t position = taken_ + (queued > 0 ? queued - 1 : 0);
    if (count_ > 0 && marks_[count_ - 1].last >= position) {
        marks_[count_ - 1].errors |= lsrErrors;
        return;
    }
    if (count_ == kMarks) {
        // More damaged bytes than marks between two reads: the last mark
        // stretches over every byte up to this one, so that none of them
        // passes for good data (a good byte among them is taken as damaged).
        marks_[count_ - 1].errors |= lsrErrors;
        marks_[count_ - 1].last = position;
        return;
    }
    marks_[count_++] = Mark{position, position, lsrErrors};
}

void ReceiveErrorMarks::take(std::span<uint8_t> status) {
    size_t used = 0;
    for (uint8_t& s : status) {
        s = 0;
        while (used < count_ && marks_[used].first <= taken_) {
            s |= marks_[used].errors;
            if (marks_[used].last > taken_) break;  // it goes on past this byte
            ++used;
        }
        ++taken_;
    }
    std::copy(marks_.begin() + used, marks_.begin() + count_, marks_.begin());
    count_ -= used;
}

ComPortLine::PendingIo::~PendingIo() {
    if (event != nullptr) calls->closeHandle(event);
}

void ComPortLine::PendingIo::arm() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    mask = 0;
}

std::unique_ptr<ComPortLine::PendingIo> ComPortLine::newIo(std::string& error) {
    auto io = std::make_unique<PendingIo>(calls_);
    io->event = calls_.createEvent(nullptr, TRUE, FALSE, nullptr);
    if (io->event == nullptr) {
        // Without its event an operation could only be waited for by spinning.
        error = ErrorText(GetLastError());
        return nullptr;
    }
    return io;
}

std::unique_ptr<ComPortLine> ComPortLine::open(const std::string& name, bool local, std::string& error,
                                               const CommCalls& calls) {
    const std::string device = ComDevicePath(name);
    if (device.empty()) {
        error = name + ": no such COM port (COM" + std::to_string(kFirstComNumber) + " to COM" +
                std::to_string(kLastComNumber) + ")";
        return nullptr;
    }
    // Another run of the program on this port comes first: before the
    // port is opened, as the lock file is taken before the device is.
    std::unique_ptr<PortClaim> claim;
    if (calls.takeClaim != nullptr) {
        ClaimHolder holder;
        std::string claimError;
        claim = calls.takeClaim(device, holder, claimError);
        if (!claim && holder.held) {
            error = name + " is in use" + ClaimHolderText(holder);
            return nullptr;
        }
        if (!claim) std::fprintf(stderr, "tavcom: cannot claim %s: %s; opening it without a claim\n", name.c_str(),
                                 claimError.c_str());
    }
    const std::wstring path = Widen(device);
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
        return nullptr;
    }
    std::unique_ptr<ComPortLine> line(new ComPortLine(calls));
    line->name_ = name;
    line->handle_ = handle;  // the destructor closes it from here on
    // Nothing to put back until the settings change: a port whose settings
    // could not even be read must not be given empty ones at closing.
    line->restored_ = true;
    line->claim_ = std::move(claim);
    const auto fail = [&](DWORD code) {
        error = name + ": " + ErrorText(code);
        return nullptr;
    };
    DCB original{};
    original.DCBlength = sizeof original;
    if (!calls.getCommState(handle, &original)) return fail(GetLastError());
    line->original_ = original;
    std::string eventError;
    line->wakeEvent_ = calls.createEvent(nullptr, FALSE, FALSE, nullptr);
    if (line->wakeEvent_ == nullptr) return fail(GetLastError());
    for (auto* io : {&line->writeIo_, &line->readIo_, &line->modemIo_}) {
        *io = line->newIo(eventError);
        if (!*io) {
            error = name + ": " + eventError;
            return nullptr;
        }
    }
    // What an earlier program left in the queues is not this run's.
    calls.purgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    line->restored_ = false;
    line->local_ = local;
    line->dtr_ = original.fDtrControl != DTR_CONTROL_DISABLE;
    line->rts_ = original.fRtsControl != RTS_CONTROL_DISABLE;
    DWORD bits = 0;
    line->modemLines_ = calls.getCommModemStatus(handle, &bits) != 0;
    {
        std::lock_guard lock(line->mutex_);
        line->settings_.baud = int32_t(original.BaudRate);
        line->settings_.dataBits = original.ByteSize;
        DWORD code = 0;
        if (!line->applyState(code)) {  // raw bytes, no flow control of the port's own
            const std::string reason = line->failure_.empty() ? ErrorText(code) : line->failure_;
            line->restored_ = true;
            calls.setCommState(handle, &line->original_);
            error = name + ": " + reason;
            return nullptr;
        }
    }
    const DWORD mask = EV_RXCHAR | EV_ERR | EV_BREAK | (line->modemLines_ ? EV_CTS | EV_DSR | EV_RLSD | EV_RING : 0);
    if (!calls.setCommMask(handle, mask)) line->commEvents_ = false;
    RegisterEmergencyRestore(handle, original, calls);
    line->opened_ = true;
    return line;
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
    for (int waited = 0; waited < kDrainLimitMs; ++waited) {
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

ModemInputs ComPortLine::inputs() {
    std::lock_guard lock(mutex_);
    ModemInputs in;
    if (restored_ || failed_.load()) return in;
    if (local_ || !modemLines_) {
        // No modem lines to read: the line is "on" while the port is there.
        COMSTAT status{};
        if (!queryPort(status)) {
            markFailed(GetLastError());
            if (failed_.load()) return in;
        }
        in.cts = in.dsr = in.dcd = true;
        return in;
    }
    DWORD bits = 0;
    if (!calls_.getCommModemStatus(handle_, &bits)) {
        markFailed(GetLastError());
        return in;
    }
    in.cts = bits & MS_CTS_ON;
    in.dsr = bits & MS_DSR_ON;
    in.dcd = bits & MS_RLSD_ON;
    in.ri = bits & MS_RING_ON;
    return in;
}

ComPortLine::IoEnd ComPortLine::finish(PendingIo& io, DWORD limitMs, DWORD& transferred, DWORD& error) {
    transferred = 0;
    error = ERROR_SUCCESS;
    if (WaitForSingleObject(io.event, limitMs) != WAIT_OBJECT_0) {
        calls_.cancelIoEx(handle_, &io.overlapped);
        if (WaitForSingleObject(io.event, kCancelWaitMs) != WAIT_OBJECT_0) return IoEnd::Abandoned;
    }
    if (calls_.getOverlappedResult(handle_, &io.overlapped, &transferred, FALSE)) return IoEnd::Done;
    error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return IoEnd::Abandoned;  // signalled, but not by its completion
    // A cancelled operation still tells what it moved.
    if (error == ERROR_OPERATION_ABORTED) {
        error = ERROR_SUCCESS;
        return IoEnd::Done;
    }
    return IoEnd::Failed;
}

void ComPortLine::abandon(std::unique_ptr<PendingIo>& io) {
    // The system may still complete it: its OVERLAPPED, event and buffer
    // must stay where it writes. A port that never ends an operation loses
    // this little memory each time, rather than memory that is in use.
    (void)io.release();
    abandoned_.fetch_add(1);
    std::string error;
    io = newIo(error);
    if (!io) failWith("no event for the next operation: " + error);
}

void ComPortLine::write(std::span<const uint8_t> bytes) {
    std::lock_guard writeLock(writeMutex_);
    WriteLimit limit{};
    {
        std::lock_guard lock(mutex_);
        if (restored_ || failed_.load() || bytes.empty() || !writeIo_) return;
        limit = writeLimit_;
    }
    // The line's lock is not held from here: the interrupt thread goes on
    // reading and waiting for the modem lines while the bytes go out, which
    // at 300 baud takes seconds for a batch of frames.
    size_t done = 0;
    while (done < bytes.size() && writeIo_ && !failed_.load()) {
        PendingIo& io = *writeIo_;
        io.buffer.assign(bytes.begin() + std::ptrdiff_t(done), bytes.end());
        io.arm();
        const DWORD want = DWORD(io.buffer.size());
        DWORD written = 0, error = ERROR_SUCCESS;
        if (!calls_.writeFile(handle_, io.buffer.data(), want, nullptr, &io.overlapped)) {
            error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                markFailed(error);
                break;
            }
        }
        const IoEnd end = finish(io, limit.forBytes(want) + kWriteWaitSlackMs, written, error);
        if (end == IoEnd::Abandoned) {
            std::lock_guard lock(mutex_);
            abandon(writeIo_);
            break;
        }
        if (end == IoEnd::Failed) {
            markFailed(error);
            break;
        }
        // A short write is the port's time-out: what it took is on its way;
        // the rest gets another turn as long as the port takes something.
        done += std::min<size_t>(written, want);
        if (written == 0) break;
    }
    if (done < bytes.size()) {
        // As a real line drops what it cannot send.
        dropped_.fetch_add(bytes.size() - done);
    }
}

size_t ComPortLine::read(std::span<uint8_t> buffer) {
    std::vector<uint8_t> status(buffer.size());
    return readWithStatus(buffer, status);
}

size_t ComPortLine::readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) {
    std::lock_guard lock(mutex_);
    if (restored_ || failed_.load() || buffer.empty() || !readIo_) return 0;
    // Only what the input queue holds: the time-outs should make a read
    // return at once with what has arrived, but Wine leaves an overlapped
    // read with nothing to take pending.
    COMSTAT queue{};
    if (!queryPort(queue)) {
        markFailed(GetLastError());
        return 0;
    }
    if (queue.cbInQue == 0) return 0;
    PendingIo& io = *readIo_;
    const DWORD want = DWORD(std::min<size_t>({buffer.size(), size_t(queue.cbInQue), size_t(kReceiveChunk)}));
    // The bytes land in the operation's own buffer, which outlives a read
    // the system does not end in time.
    io.buffer.resize(want);
    io.arm();
    DWORD got = 0, error = ERROR_SUCCESS;
    if (!calls_.readFile(handle_, io.buffer.data(), want, nullptr, &io.overlapped)) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            markFailed(error);
            return 0;
        }
    }
    const IoEnd end = finish(io, kReadLimitMs, got, error);
    if (end == IoEnd::Abandoned) {
        abandon(readIo_);
        return 0;
    }
    if (end == IoEnd::Failed) {
        markFailed(error);
        return 0;
    }
    got = std::min(got, want);
    std::copy_n(io.buffer.begin(), got, buffer.begin());
    receiveErrors_.take(status.first(got));
    return got;
}

void ComPortLine::armModemWait() {
    if (modemPending_ || !commEvents_ || !modemIo_) return;
    modemIo_->arm();
    if (calls_.waitCommEvent(handle_, &modemIo_->mask, &modemIo_->overlapped)) {
        SetEvent(modemIo_->event);  // completed at once: the wait below returns at once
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
    const BOOL ok = calls_.getOverlappedResult(handle_, &modemIo_->overlapped, &n, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
    modemPending_ = false;
    if (ok && modemIo_->mask != 0) {
        commEventFailures_ = 0;
    } else if (++commEventFailures_ >= kCommEventFailuresToGiveUp) {
        commEvents_ = false;
    }
}

bool ComPortLine::waitEvent(int64_t timeoutUs) {
    HANDLE handles[2] = {wakeEvent_, nullptr};
    DWORD count = 1;
    {
        std::lock_guard lock(mutex_);
        if (!restored_ && !failed_.load()) {
            finishModemWait();
            // EV_RXCHAR tells of bytes arriving, not of bytes already there.
            COMSTAT status{};
            if (queryPort(status) && status.cbInQue > 0) return true;
            armModemWait();
            if (commEvents_ && modemPending_) {
                handles[1] = modemIo_->event;
                count = 2;
            } else {
                timeoutUs = std::min(timeoutUs, kPollUs);
            }
        }
        // Otherwise nothing will come; sleep the time out unless woken.
    }
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, TimeoutMs(timeoutUs));
    if (woke == WAIT_OBJECT_0 + 1) {
        std::lock_guard lock(mutex_);
        if (!restored_) finishModemWait();
        return true;
    }
    if (woke == WAIT_OBJECT_0) return true;
    if (count == 1 && !failed_.load()) {
        // Polling: whatever came meanwhile is the thread's to take now.
        std::lock_guard lock(mutex_);
        if (restored_) return false;
        COMSTAT status{};
        if (!queryPort(status)) {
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
    COMSTAT status{};
    if (!queryPort(status)) return 0;
    return status.cbOutQue;
}

}  // namespace tavcom::platform
