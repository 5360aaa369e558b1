// A COM port's traffic: the overlapped writes and reads (each operation with
// its own OVERLAPPED, event and buffer, left to the system when it does not
// end in time), the wait for received bytes and modem-line changes, and which
// received bytes came with a line error. Opening the port, its settings and
// putting it back are in com_line.cpp.
#include <algorithm>
#include <vector>

#include "host/windows/com_line.h"
#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

// Where WaitCommEvent does not work: how often the interrupt thread looks at
// the port's input queue instead, and how many failed waits in a row show it.
constexpr int64_t kPollUs = 2000;
constexpr int kCommEventFailuresToGiveUp = 3;
// How long a cancelled operation gets to complete before it is left to the
// system, its memory with it.
constexpr DWORD kCancelWaitMs = 1000;
// A read of bytes the queue holds completes at once; this only bounds it.
constexpr DWORD kReadLimitMs = 100;
// Past the port's own write time-out, before the program cancels the write.
constexpr DWORD kWriteWaitSlackMs = 500;
constexpr DWORD kReceiveChunk = 512;

DWORD TimeoutMs(int64_t timeoutUs) {
    if (timeoutUs <= 0) return 0;
    return DWORD(std::min<int64_t>((timeoutUs + 999) / 1000, 24 * 3600 * 1000));
}

}  // namespace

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
