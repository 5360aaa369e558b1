#include "host/posix/tty_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/posix/host_seams.h"
#include "host/posix/posix_internal.h"
#include "host/posix/serial_ports.h"

namespace tavcom::platform {

namespace {

// How long a write may wait for room in the device's output buffer before the
// rest is dropped, as a real line drops what it cannot send.
constexpr int kWriteRoomWaitMs = 20;
constexpr int kWriteTries = 2;  // a write or a restore that fails, and once more

struct Speed {
    int32_t baud;
    speed_t code;
};
constexpr std::array<Speed, 18> kSpeeds = {{{50, B50},
                                            {75, B75},
                                            {110, B110},
                                            {134, B134},
                                            {150, B150},
                                            {200, B200},
                                            {300, B300},
                                            {600, B600},
                                            {1200, B1200},
                                            {1800, B1800},
                                            {2400, B2400},
                                            {4800, B4800},
                                            {9600, B9600},
                                            {19200, B19200},
                                            {38400, B38400},
                                            {57600, B57600},
                                            {115200, B115200},
                                            {230400, B230400}}};

// The standard rate nearest to what the divisor gives (115200 / divisor is
// not exact for every divisor).
speed_t SpeedCode(int32_t baud) {
    const Speed* best = &kSpeeds[0];
    for (const Speed& s : kSpeeds) {
        if (std::llabs(int64_t(s.baud) - baud) < std::llabs(int64_t(best->baud) - baud)) best = &s;
    }
    return best->code;
}

std::string Describe(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Why open() failed, and below it what to do about it.
std::string DescribeOpenFailure(const std::string& path, int error) {
    if (error == EBUSY) return InUseReason(path);  // another opener's TIOCEXCL
    std::string text = Describe(path, error);
    const std::string advice = OpenFailureAdvice(path, error, SystemRoots{});
    if (!advice.empty()) text += "\n" + advice;
    return text;
}

bool IgnorableModemError(int error) { return error == EINVAL || error == ENOTTY; }

// Sets the device's exclusive mark (TIOCEXCL: a further open() fails with
// EBUSY, but for root), unless someone else's is on it already; true when
// this run set it. The mark belongs to the terminal, not to the descriptor:
// on a pty whose far side stays open (a simulator, socat, a device server) it
// outlives the run, so whoever sets it must take it off again.
bool TakeExclusiveMark(int fd) {
#ifdef TIOCGEXCL
    int marked = 0;
    if (ioctl(fd, TIOCGEXCL, &marked) == 0 && marked != 0) return false;  // another opener's, left to it
#endif
    return ioctl(fd, TIOCEXCL) == 0;
}

// A lock directory that takes no files is the machine's arrangement, not this
// run's fault: the operator hears of it once, and the line is used with its
// flock and TIOCEXCL alone.
void WarnNoLockFile(const std::string& warning) {
    static std::atomic<bool> warned{false};
    if (warning.empty() || warned.exchange(true)) return;
    (void)std::fprintf(stderr, "tavcom: %s\n", warning.c_str());  // a warning: nothing to do if it is lost
}

}  // namespace

size_t ParmrkDecoder::decode(std::span<const uint8_t> raw, std::span<uint8_t> bytes, std::span<uint8_t> status) {
    const size_t room = std::min(bytes.size(), status.size());
    size_t n = 0;
    // A 0xFF held back by the last read that turns out to be no mark comes
    // out together with the byte after it: one raw byte, two decoded. The one
    // that finds the output full waits here for the next call.
    auto put = [&](uint8_t byte, uint8_t lsr) {
        if (n < room) {
            bytes[n] = byte;
            status[n++] = lsr;
        } else {
            held_ = true;
            heldByte_ = byte;
            heldStatus_ = lsr;
        }
    };
    if (held_) {
        held_ = false;
        put(heldByte_, heldStatus_);
    }
    for (uint8_t c : raw) {
        switch (state_) {
            case 0:
                if (c == 0xFF)
                    state_ = 1;
                else
                    put(c, 0);
                break;
            case 1:
                if (c == 0xFF) {
                    put(0xFF, 0);
                    state_ = 0;
                } else if (c == 0x00) {
                    state_ = 2;
                } else {  // not a mark after all
                    put(0xFF, 0);
                    put(c, 0);
                    state_ = 0;
                }
                break;
            default:
                // The mark does not tell parity from framing errors; a NUL
                // with an error is a break, which UARTs report with FE too.
                put(c, c == 0 ? uint8_t(kLsrBreak | kLsrFraming) : kLsrParity);
                state_ = 0;
                break;
        }
    }
    return n;
}

std::unique_ptr<TtyLine> TtyLine::open(const std::string& path, bool local, std::string& error, bool exclusive) {
    // The lock file first, as other serial programs take theirs: a device
    // someone else has locked is not even opened (opening raises DTR).
    PortLock lock;
    std::string warning;
    const PortLock::Outcome locked = lock.take(path, error, warning);
    if (locked == PortLock::Outcome::Held || locked == PortLock::Outcome::Blocked) return nullptr;
    WarnNoLockFile(warning);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        error = DescribeOpenFailure(path, errno);
        return nullptr;
    }
    // flock closes the race that TIOCEXCL alone leaves between two openers.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? InUseReason(path) : Describe(path, errno);
        return nullptr;
    }
    // A program that took no lock at all (socat, a script) is found only by
    // its open descriptor; what it reads and writes would mix with the job.
    const DeviceHolder beside = UnlockedUser(path);
    const std::string besideText = beside.pid > 0 ? HolderDescription(beside) : std::string();
    if (!besideText.empty()) {
        if (exclusive) {
            error = path + " is in use by " + besideText + ", which has it open without a lock (the line is named ,exclusive)";
            return nullptr;
        }
        // A warning: nothing to do if it is lost.
        (void)std::fprintf(stderr,
                           "tavcom: %s is also open in %s, without a lock: what it reads or writes mixes with the job "
                           "(name the line with ,exclusive to refuse it then)\n",
                           path.c_str(), besideText.c_str());
    }
    std::unique_ptr<TtyLine> line = setUp(std::move(fd), path, local, true, std::move(lock), error);
    if (line) {
        line->openBeside_ = besideText;
        line->openBesidePid_ = beside.pid;
    }
    return line;
}

std::unique_ptr<TtyLine> TtyLine::adopt(UniqueFd fd, const std::string& path, std::string& error) {
    return setUp(std::move(fd), path, false, false, PortLock(), error);
}

std::unique_ptr<TtyLine> TtyLine::setUp(UniqueFd fd, const std::string& path, bool local, bool exclusive,
                                        PortLock lock, std::string& error) {
    // Made before the device's settings change, so that a refusal leaves it
    // as it was; without it the interrupt thread could not be woken to stop.
    UniqueFd wake = MakeWakeFd();
    if (!wake) {
        error = path + ": cannot make the line's wake event: " + std::strerror(errno);
        return nullptr;
    }
    termios original;
    if (tcgetattr(fd.get(), &original) != 0) {
        error = Describe(path, errno);
        return nullptr;
    }
    termios raw = original;
    cfmakeraw(&raw);
    raw.c_iflag &= tcflag_t(~(IGNPAR | IGNBRK | BRKINT | ISTRIP | IXON | IXOFF | IXANY));
    raw.c_iflag |= INPCK | PARMRK;
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cflag &= tcflag_t(~(HUPCL | CRTSCTS));  // DTR is the driver's to drop
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd.get(), TCSANOW, &raw) != 0) {
        error = Describe(path, errno);
        return nullptr;
    }

    std::unique_ptr<TtyLine> line(new TtyLine());
    line->fd_ = std::move(fd);
    line->wakeFd_ = std::move(wake);
    line->path_ = path;
    line->lock_ = std::move(lock);
    line->original_ = original;
    line->local_ = local;
    int bits = 0;
    line->modemIoctls_ = ioctl(line->fd_.get(), TIOCMGET, &bits) == 0;

    // USB adapters batch input for up to 16 ms unless asked not to. The flag
    // outlives the descriptor, so it is put back at release as it was found.
    line->lowLatencySet_ = RequestLowLatency(line->fd_.get());
    // Last, once nothing can fail any more: a refusal above closes the
    // descriptor, and a mark set before it would stay behind.
    line->exclusiveSet_ = exclusive && TakeExclusiveMark(line->fd_.get());
    RegisterEmergencyRestore(line->fd_.get(), original,
                             {.modemLines = line->modemIoctls_,
                              .lowLatency = line->lowLatencySet_,
                              .exclusiveMark = line->exclusiveSet_});
    return line;
}

TtyLine::~TtyLine() { restore(); }

void TtyLine::restore() {
    std::lock_guard lock(mutex_);
    if (restored_ || !fd_) return;
    restored_ = true;
    UnregisterEmergencyRestore(fd_.get());
    drainOutput();
    // The settings are the next program's: a refusal that may pass (EINTR,
    // a busy driver) is tried again.
    for (int tries = 0; tries < kWriteTries && tcsetattr(fd_.get(), TCSANOW, &original_) != 0; ++tries) {
    }
    if (lowLatencySet_) ClearLowLatency(fd_.get());
    // Left on, the mark keeps everyone but root off the line: a refusal that
    // may pass is tried again (nothing to do if the device has gone).
    for (int tries = 0; exclusiveSet_ && tries < kWriteTries && ioctl(fd_.get(), TIOCNXCL) != 0; ++tries) {
    }
    fd_.reset();
    lock_.release();
}

void TtyLine::drainOutput() {
    // tcdrain() could wait for ever on a far side that stops reading; wait for
    // the device's output queue instead, bounded.
    constexpr int kPollMs = 1;
    for (int waited = 0; waited < kReleaseDrainLimitMs && !hungUp_.load(); waited += kPollMs) {
        int pending = 0;
        if (ioctl(fd_.get(), TIOCOUTQ, &pending) != 0 || pending <= 0) return;
        usleep(kPollMs * 1000);
    }
}

std::string TtyLine::goneReason() {
    // Marked once what came before the hang-up has been read.
    if (!hungUp_.load()) return {};
    if (const int error = writeError_.load(); error != 0 && error != EIO) return outputLost();
    return path_ + ": the device has hung up (the far end or the adapter has gone)";
}

std::string TtyLine::outputLost() {
    const int error = writeError_.load();
    if (error == 0) return {};
    return path_ + ": cannot write: " + std::strerror(error);
}

void TtyLine::markHungUp() {
    // A hang-up is final for this descriptor: stop polling it, or poll()
    // reports it again at once and the interrupt thread spins.
    hungUp_.store(true);
}

void TtyLine::hangUpSeen() {
    // The far side's last bytes may still wait before its hang-up (a far side
    // that wrote its last record and closed): the line is the reader's until
    // they are taken, and read() marks it once they are. A device the kernel
    // has hung up itself answers no ioctl, and holds nothing any more.
    int waiting = 0;
    if (ioctl(fd_.get(), FIONREAD, &waiting) != 0 || waiting <= 0) markHungUp();
}

void TtyLine::checkHangUp() {
    // read() gives 0 both when nothing waits (VMIN 0) and on a hung-up device.
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) hangUpSeen();
}

void TtyLine::configure(const LineSettings& settings) {
    std::lock_guard lock(mutex_);
    if (!fd_ || restored_) return;
    termios t;
    if (tcgetattr(fd_.get(), &t) != 0) return;
    // Bytes already handed to the device leave with the settings they were written under.
    drainOutput();
    t.c_cflag &= tcflag_t(~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB));
    switch (settings.dataBits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    switch (settings.parity) {
        case Parity::None: break;
        case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
        case Parity::Even: t.c_cflag |= PARENB; break;
        case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
    if (settings.baud > 0) {
        speed_t code = SpeedCode(settings.baud);
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    tcsetattr(fd_.get(), TCSANOW, &t);
    if (settings.breakOn != breakOn_) {
        breakOn_ = settings.breakOn;
        (void)ioctl(fd_.get(), breakOn_ ? TIOCSBRK : TIOCCBRK);
    }
}

void TtyLine::setOutputs(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    if (!fd_ || restored_ || !modemIoctls_) return;
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (on != 0 && ioctl(fd_.get(), TIOCMBIS, &on) != 0 && !IgnorableModemError(errno)) return;
    if (off != 0) (void)ioctl(fd_.get(), TIOCMBIC, &off);
}

ModemInputs TtyLine::inputs() {
    std::lock_guard lock(mutex_);
    ModemInputs in;
    if (!fd_ || restored_ || hungUp_.load()) return in;
    if (local_ || !modemIoctls_) {
        // No modem lines to read: the line is "on" while its far side is there.
        if (!modemIoctls_) {
            checkHangUp();
            if (hungUp_.load()) return in;
        }
        in.cts = in.dsr = in.dcd = true;
        return in;
    }
    int bits = 0;
    if (ioctl(fd_.get(), TIOCMGET, &bits) != 0) {
        if (errno == EIO) hangUpSeen();
        return in;
    }
    in.cts = bits & TIOCM_CTS;
    in.dsr = bits & TIOCM_DSR;
    in.dcd = bits & TIOCM_CAR;
    in.ri = bits & TIOCM_RNG;
    return in;
}

void TtyLine::write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!fd_ || restored_ || hungUp_.load()) return;
    size_t done = 0;
    int failures = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            failures = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_.get(), POLLOUT, 0};
            if (poll(&p, 1, kWriteRoomWaitMs) > 0 && !(p.revents & (POLLHUP | POLLERR))) continue;
            return;
        }
        if (n == 0) return;
        // A failure may pass: it is tried again before the bytes are given
        // up, and then the line counts as failed, so that no byte goes
        // missing unseen (an unacknowledged EOT would end a job as a success
        // that the register never stored).
        if (++failures < kWriteTries) continue;
        writeError_.store(errno);
        if (errno == EIO) {
            hangUpSeen();  // what came before it is still to be read
        } else {
            markHungUp();
        }
        return;
    }
}

size_t TtyLine::read(std::span<uint8_t> buffer) {
    std::vector<uint8_t> status(buffer.size());
    return readWithStatus(buffer, status);
}

size_t TtyLine::readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) {
    std::lock_guard lock(mutex_);
    if (!fd_ || restored_ || hungUp_.load() || buffer.empty()) return 0;
    // Each raw byte yields at most one decoded byte; a byte the decoder holds
    // from the last call, which did not fit then, takes room of its own.
    std::array<uint8_t, 512> raw;
    const size_t room = std::min(buffer.size(), status.size());
    const size_t held = decoder_.holdsByte() ? 1 : 0;
    const size_t want = std::min(room - std::min(room, held), raw.size());
    if (want == 0) return decoder_.decode({}, buffer, status);
    for (;;) {
        ssize_t n = ::read(fd_.get(), raw.data(), want);
        if (n > 0) return decoder_.decode(std::span(raw.data(), size_t(n)), buffer, status);
        if (n < 0 && errno == EINTR) continue;
        if (held) return decoder_.decode({}, buffer, status);
        // EIO: unplugged, or the pty's far side closed, with nothing left
        // to read. 0 means nothing waits (VMIN 0), or a device hung up.
        if (n < 0 && errno == EIO) {
            markHungUp();
        } else if (n == 0) {
            checkHangUp();
        }
        return 0;
    }
}

bool TtyLine::waitEvent(int64_t timeoutUs) {
    pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    {
        std::lock_guard lock(mutex_);
        if (fd_ && !restored_ && !hungUp_.load()) fds[1].fd = fd_.get();
    }
    if (PollLineOrWake(fds, timeoutUs) <= 0) return false;
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) pollHungUp();
    return true;
}

int TtyLine::pollFd() {
    std::lock_guard lock(mutex_);
    if (!fd_ || restored_ || hungUp_.load()) return -1;
    return fd_.get();
}

void TtyLine::pollHungUp() {
    std::lock_guard lock(mutex_);
    if (fd_ && !restored_ && !hungUp_.load()) hangUpSeen();
}

void TtyLine::wake() { SignalWakeFd(wakeFd_.get()); }

size_t TtyLine::outputPending() {
    std::lock_guard lock(mutex_);
    // A pty's queue drains only when its far side reads; a real line drains
    // at its own rate, which is what the UART's THRE should follow.
    if (!fd_ || restored_ || !modemIoctls_ || hungUp_.load()) return 0;
    int pending = 0;
    if (ioctl(fd_.get(), TIOCOUTQ, &pending) != 0) return 0;
    return size_t(pending);
}

}  // namespace tavcom::platform
