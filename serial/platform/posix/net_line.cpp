#include "serial/platform/net_line.h"

#include "serial/platform/posix/host_seams.h"
#include "serial/platform/posix/posix_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavcom::platform {

namespace {

// What the receiver may hold before the socket is left unread: the UART
// takes bytes only as the driver reads them, and the rest should wait in the
// kernel (and so in the device server), not here.
constexpr size_t kReceiveLimit = 4096;
// What write() keeps for a socket that takes nothing; past it, bytes are
// dropped as a real line drops what it cannot send.
constexpr size_t kPendingLimit = 64 * 1024;
// How long release waits for the socket to take the last bytes (the closing
// EOTs) from a far side that reads slowly.
constexpr int kDrainLimitMs = 2000;
// How long the socket is left unread after a read that had to stop at its
// bound (see pump). A read's bound in this time is more than a port at
// 115200 baud carries even with every byte an IAC (doubled), so no line's
// traffic is held back.
constexpr auto kFloodRest = std::chrono::milliseconds(100);

}  // namespace

UniqueFd ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        reason = gai_strerror(rc);
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    reason = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            reason = std::strerror(errno);
            continue;
        }
        if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                reason = std::strerror(errno);
                continue;
            }
            pollfd p{fd.get(), POLLOUT, 0};
            int ready;
            do {
                ready = poll(&p, 1, timeoutMs);
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                reason = std::strerror(ETIMEDOUT);
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            if (ready < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            if (error != 0) {
                reason = std::strerror(error);
                continue;
            }
        }
        // The UART hands over one byte per character time: without this each
        // byte after the first would wait for the previous one's ACK.
        int one = 1;
        (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reason.clear();
        return fd;
    }
    return UniqueFd();
}

std::unique_ptr<NetLine> NetLine::open(const std::string& name, const std::string& address, bool local,
                                       std::string& error) {
    UniqueFd fd = ConnectLine(name, address, error);
    if (!fd) return nullptr;
    return adopt(std::move(fd), local);
}

std::unique_ptr<NetLine> NetLine::adopt(UniqueFd socket, bool local) {
    return std::unique_ptr<NetLine>(new NetLine(std::move(socket), local));
}

NetLine::NetLine(UniqueFd socket, bool local)
    : local_(local), fd_(std::move(socket)), wakeFd_(MakeWakeFd()) {
    if (fd_) fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

NetLine::~NetLine() { restore(); }

void NetLine::restore() {
    std::lock_guard lock(mutex_);
    if (restored_ || !fd_) return;
    restored_ = true;
    for (int waited = 0; !pendingOut_.empty() && !down_.load() && waited < kDrainLimitMs; ++waited) {
        pollfd p{fd_.get(), POLLOUT, 0};
        if (poll(&p, 1, 1) > 0) flushPending();
    }
    // Closing a socket with unread input makes the kernel reset the
    // connection, and a reset may cost the far side the last bytes sent. End
    // our direction first, then take what is left: what has arrived by now,
    // not what a far side that keeps sending adds while we read, or a flood
    // would keep the program from ending.
    (void)shutdown(fd_.get(), SHUT_WR);
    int waiting = 0;
    if (ioctl(fd_.get(), FIONREAD, &waiting) != 0) waiting = 0;
    std::array<uint8_t, 512> sink;
    for (size_t left = size_t(std::max(waiting, 0)); left > 0;) {
        ssize_t n = ::read(fd_.get(), sink.data(), std::min(sink.size(), left));
        if (n <= 0) break;
        left -= size_t(n);
    }
    fd_.reset();
}

void NetLine::markDown() {
    // Final for this connection: the socket is no longer polled, or poll()
    // would report the closed end again at once and the interrupt thread
    // would spin.
    down_.store(true);
    pendingOut_.clear();
}

// A raw stream carries no settings: the device server's port keeps what it
// was set up with.
void NetLine::configure(const LineSettings&) {}
void NetLine::setOutputs(bool, bool) {}

ModemInputs NetLine::remoteInputs() { return ModemInputs{true, true, false, true}; }

void NetLine::receiveRaw(std::span<const uint8_t> raw) {
    for (uint8_t b : raw) deliver(b);
}

void NetLine::sendData(std::span<const uint8_t> bytes) { sendRaw(bytes); }

void NetLine::flushPending() {
    size_t done = 0;
    while (done < pendingOut_.size()) {
        ssize_t n = ::send(fd_.get(), pendingOut_.data() + done, pendingOut_.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        markDown();  // EPIPE, ECONNRESET: the far side is gone
        return;
    }
    pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + ptrdiff_t(done));
}

void NetLine::sendRaw(std::span<const uint8_t> bytes) {
    if (!connected()) return;
    if (pendingOut_.size() + bytes.size() > kPendingLimit) return;
    pendingOut_.insert(pendingOut_.end(), bytes.begin(), bytes.end());
    flushPending();
}

void NetLine::pump() {
    if (!connected()) return;
    std::array<uint8_t, 512> raw;
    // Bounded by what comes off the socket as well as by what it yields: a
    // protocol's commands (Telnet's) yield no line data, and a far side that
    // sends nothing else without pause would keep the caller here for as long
    // as it lasts, holding the line's lock and the UART behind it.
    // A read that stops at this bound found more than any line brings between
    // two looks: the far side is flooding, and the socket is left unread for a
    // while (kFloodRest), so the interrupt thread does not spend itself, and
    // the lock the main line needs, on the flood.
    size_t taken = 0;
    while (received_.size() < kReceiveLimit && taken < kReceiveLimit) {
        ssize_t n = ::read(fd_.get(), raw.data(),
                           std::min({raw.size(), kReceiveLimit - received_.size(), kReceiveLimit - taken}));
        if (n > 0) {
            taken += size_t(n);
            receiveRaw(std::span(raw.data(), size_t(n)));
            if (!connected()) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        markDown();  // 0: the far side closed; else the connection failed
        return;
    }
    if (taken >= kReceiveLimit) floodRestEnd_ = std::chrono::steady_clock::now() + kFloodRest;
}

bool NetLine::resting() const { return std::chrono::steady_clock::now() < floodRestEnd_; }

bool NetLine::pumpUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            pump();
            if (done()) return true;
            if (!connected()) return false;
            fd = fd_.get();
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, int(left.count()));
    }
}

ModemInputs NetLine::inputs() {
    std::lock_guard lock(mutex_);
    // A notification of the far side's lines may wait unread behind data.
    if (!resting()) pump();
    if (!connected()) return ModemInputs{};
    if (local_) return ModemInputs{true, true, false, true};
    return remoteInputs();
}

void NetLine::write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!connected()) return;
    sendData(bytes);
}

size_t NetLine::read(std::span<uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (!fd_ || restored_) return 0;
    // What arrived before the far side closed is still the line's.
    if (received_.empty() && !resting()) pump();
    size_t n = std::min(buffer.size(), received_.size());
    std::copy_n(received_.begin(), n, buffer.begin());
    received_.erase(received_.begin(), received_.begin() + ptrdiff_t(n));
    return n;
}

bool NetLine::waitEvent(int64_t timeoutUs) {
    pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    {
        std::lock_guard lock(mutex_);
        if (eventPending()) return true;
        if (connected()) {
            fds[1].fd = fd_.get();
            if (!pendingOut_.empty()) fds[1].events |= POLLOUT;
            if (resting()) {
                // Input is not looked at until the rest is over; a hang-up
                // still shows.
                fds[1].events &= short(~POLLIN);
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    floodRestEnd_ - std::chrono::steady_clock::now());
                timeoutUs = std::min<int64_t>(timeoutUs, std::max<int64_t>(left.count(), 0));
            }
        }
    }
    if (PollLineOrWake(fds, timeoutUs) <= 0) return false;
    if (fds[1].revents & (POLLOUT | POLLHUP | POLLERR)) {
        std::lock_guard lock(mutex_);
        if (connected()) flushPending();
        // A closed or failed connection shows when it is read.
        if (fds[1].revents & (POLLHUP | POLLERR)) pump();
    }
    return true;
}

void NetLine::wake() { SignalWakeFd(wakeFd_.get()); }

size_t NetLine::outputPending() {
    std::lock_guard lock(mutex_);
    // The network does not drain at the line's rate (the UART paces that);
    // only bytes the socket has refused mean the far side is behind.
    return pendingOut_.size();
}

}  // namespace tavcom::platform
