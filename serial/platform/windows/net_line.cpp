// NetLine on Winsock: the same stream handling as on POSIX, with WSAPoll for
// poll and a loopback UDP socket that sends to itself as the wake-up.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <mutex>

#include "serial/platform/net_line.h"
#include "serial/platform/windows/windows_internal.h"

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

void StartWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        (void)WSAStartup(MAKEWORD(2, 2), &data);
    });
}

bool SetNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// A UDP socket on 127.0.0.1 connected to itself: a byte sent makes it
// readable, as an eventfd is signalled.
UniqueFd MakeWakeSocket() {
    StartWinsock();
    UniqueFd s(NativeFd(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
    if (!s) return s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(SOCKET(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(SOCKET(s.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(SOCKET(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !SetNonBlocking(SOCKET(s.get()))) {
        return UniqueFd();
    }
    return s;
}

void DrainWakeSocket(SOCKET s) {
    char sink[64];
    while (recv(s, sink, sizeof sink, 0) > 0) {
    }
}

}  // namespace

UniqueFd ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, std::string& reason) {
    StartWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        reason = ErrorText(DWORD(rc));
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    reason = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        UniqueFd fd(NativeFd(socket(a->ai_family, a->ai_socktype, a->ai_protocol)));
        if (!fd || !SetNonBlocking(SOCKET(fd.get()))) {
            reason = ErrorText(DWORD(WSAGetLastError()));
            continue;
        }
        const SOCKET s = SOCKET(fd.get());
        if (connect(s, a->ai_addr, int(a->ai_addrlen)) != 0) {
            const int error = WSAGetLastError();
            if (!WouldBlock(error)) {
                reason = ErrorText(DWORD(error));
                continue;
            }
            // select, not WSAPoll: older WSAPoll does not report a refused
            // connection.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            const int ready = select(0, nullptr, &writable, &failed, &timeout);
            if (ready == 0) {
                reason = ErrorText(WSAETIMEDOUT);
                continue;
            }
            int soError = 0;
            int len = sizeof soError;
            if (ready < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
                soError = WSAGetLastError();
            }
            if (soError == 0 && FD_ISSET(s, &failed)) soError = WSAECONNREFUSED;
            if (soError != 0) {
                reason = ErrorText(DWORD(soError));
                continue;
            }
        }
        // The UART hands over one byte per character time: without this each
        // byte after the first would wait for the previous one's ACK.
        BOOL one = TRUE;
        (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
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

NetLine::NetLine(UniqueFd socket, bool local) : local_(local), fd_(std::move(socket)), wakeFd_(MakeWakeSocket()) {
    if (fd_) SetNonBlocking(SOCKET(fd_.get()));
}

NetLine::~NetLine() { restore(); }

void NetLine::restore() {
    std::lock_guard lock(mutex_);
    if (restored_ || !fd_) return;
    restored_ = true;
    const SOCKET s = SOCKET(fd_.get());
    for (int waited = 0; !pendingOut_.empty() && !down_.load() && waited < kDrainLimitMs; ++waited) {
        WSAPOLLFD p{s, POLLWRNORM, 0};
        if (WSAPoll(&p, 1, 1) > 0) flushPending();
    }
    // Closing a socket with unread input makes the stack reset the
    // connection, and a reset may cost the far side the last bytes sent. End
    // our direction first, then take what is left.
    (void)shutdown(s, SD_SEND);
    std::array<char, 512> sink;
    while (recv(s, sink.data(), int(sink.size()), 0) > 0) {
    }
    fd_.reset();
}

void NetLine::markDown() {
    // Final for this connection: the socket is no longer polled, or the poll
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
        const int n = ::send(SOCKET(fd_.get()), reinterpret_cast<const char*>(pendingOut_.data() + done),
                             int(pendingOut_.size() - done), 0);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && WouldBlock(WSAGetLastError())) break;
        markDown();  // reset or aborted: the far side is gone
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
    while (received_.size() < kReceiveLimit) {
        const int n = recv(SOCKET(fd_.get()), reinterpret_cast<char*>(raw.data()),
                           int(std::min(raw.size(), kReceiveLimit - received_.size())), 0);
        if (n > 0) {
            receiveRaw(std::span(raw.data(), size_t(n)));
            if (!connected()) return;
            continue;
        }
        if (n < 0 && WouldBlock(WSAGetLastError())) return;
        markDown();  // 0: the far side closed; else the connection failed
        return;
    }
}

bool NetLine::pumpUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
        SOCKET s;
        {
            std::lock_guard lock(mutex_);
            pump();
            if (done()) return true;
            if (!connected()) return false;
            s = SOCKET(fd_.get());
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WSAPOLLFD p{s, POLLRDNORM, 0};
        (void)WSAPoll(&p, 1, int(left.count()));
    }
}

ModemInputs NetLine::inputs() {
    std::lock_guard lock(mutex_);
    // A notification of the far side's lines may wait unread behind data.
    pump();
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
    if (received_.empty()) pump();
    size_t n = std::min(buffer.size(), received_.size());
    std::copy_n(received_.begin(), n, buffer.begin());
    received_.erase(received_.begin(), received_.begin() + ptrdiff_t(n));
    return n;
}

bool NetLine::waitEvent(int64_t timeoutUs) {
    WSAPOLLFD fds[2] = {{SOCKET(wakeFd_.get()), POLLRDNORM, 0}, {INVALID_SOCKET, POLLRDNORM, 0}};
    ULONG count = 1;
    {
        std::lock_guard lock(mutex_);
        if (eventPending()) return true;
        if (connected()) {
            fds[1].fd = SOCKET(fd_.get());
            if (!pendingOut_.empty()) fds[1].events |= POLLWRNORM;
            count = 2;
        }
    }
    // Rounded up: the transmitter's next step is due within a character time.
    const int timeoutMs = timeoutUs <= 0 ? 0 : int(std::min<int64_t>((timeoutUs + 999) / 1000, 1 << 30));
    if (!wakeFd_) {
        Sleep(DWORD(std::min(timeoutMs, 2)));
        return true;
    }
    if (WSAPoll(fds, count, timeoutMs) <= 0) return false;
    if (fds[0].revents & POLLRDNORM) DrainWakeSocket(fds[0].fd);
    if (count == 2 && (fds[1].revents & (POLLWRNORM | POLLHUP | POLLERR))) {
        std::lock_guard lock(mutex_);
        if (connected()) flushPending();
        // A closed or failed connection shows when it is read.
        if (fds[1].revents & (POLLHUP | POLLERR)) pump();
    }
    return true;
}

void NetLine::wake() {
    const char one = 1;
    if (wakeFd_) (void)send(SOCKET(wakeFd_.get()), &one, 1, 0);
}

size_t NetLine::outputPending() {
    std::lock_guard lock(mutex_);
    // The network does not drain at the line's rate (the UART paces that);
    // only bytes the socket has refused mean the far side is behind.
    return pendingOut_.size();
}

}  // namespace tavcom::platform
