// The network line's sockets on Winsock: the connection, and the calls behind
// net_socket.h (WSAPoll for poll, a loopback UDP socket that sends to itself
// as the wake-up).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cstring>
#include <mutex>

#include "host/net_line.h"
#include "host/net_socket.h"
#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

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

namespace net {

long Send(NativeFd socket, const uint8_t* bytes, size_t n) {
    const int sent = ::send(SOCKET(socket), reinterpret_cast<const char*>(bytes), int(std::min<size_t>(n, 1 << 30)), 0);
    if (sent >= 0) return long(sent);
    return WouldBlock(WSAGetLastError()) ? kWouldBlock : kFailed;
}

long Receive(NativeFd socket, uint8_t* bytes, size_t n) {
    const int got = recv(SOCKET(socket), reinterpret_cast<char*>(bytes), int(std::min<size_t>(n, 1 << 30)), 0);
    if (got >= 0) return long(got);
    return WouldBlock(WSAGetLastError()) ? kWouldBlock : kFailed;
}

void SetNonBlocking(NativeFd socket) { (void)platform::SetNonBlocking(SOCKET(socket)); }

void ShutdownSend(NativeFd socket) { (void)shutdown(SOCKET(socket), SD_SEND); }

size_t Available(NativeFd socket) {
    u_long waiting = 0;
    if (ioctlsocket(SOCKET(socket), FIONREAD, &waiting) != 0) return 0;
    return size_t(waiting);
}

bool WaitWritable(NativeFd socket, int timeoutMs) {
    WSAPOLLFD p{SOCKET(socket), POLLWRNORM, 0};
    return WSAPoll(&p, 1, timeoutMs) > 0;
}

void WaitReadable(NativeFd socket, int timeoutMs) {
    WSAPOLLFD p{SOCKET(socket), POLLRDNORM, 0};
    (void)WSAPoll(&p, 1, timeoutMs);
}

UniqueFd MakeWake() { return MakeWakeSocket(); }

void SignalWake(NativeFd wake) {
    const char one = 1;
    if (wake != kNoFd) (void)send(SOCKET(wake), &one, 1, 0);
}

bool Wait(NativeFd wake, NativeFd socket, bool wantRead, bool wantWrite, int64_t timeoutUs, Ready& ready) {
    // Rounded up: the transmitter's next step is due within a character time.
    const int timeoutMs = timeoutUs <= 0 ? 0 : int(std::min<int64_t>((timeoutUs + 999) / 1000, 1 << 30));
    if (wake == kNoFd) {
        Sleep(DWORD(std::min(timeoutMs, 2)));
        return true;
    }
    const SHORT events = SHORT((wantRead ? POLLRDNORM : 0) | (wantWrite ? POLLWRNORM : 0));
    WSAPOLLFD fds[2] = {{SOCKET(wake), POLLRDNORM, 0}, {SOCKET(socket), events, 0}};
    // WSAPoll refuses an entry that asks for nothing; a socket left unread
    // (and with nothing to send) shows its closing at the next read instead.
    const ULONG count = socket == kNoFd || events == 0 ? 1 : 2;
    if (WSAPoll(fds, count, timeoutMs) <= 0) return false;
    if (fds[0].revents & POLLRDNORM) DrainWakeSocket(fds[0].fd);
    if (count == 2) {
        ready.writable = (fds[1].revents & POLLWRNORM) != 0;
        ready.hangUp = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
    }
    return true;
}

}  // namespace net

}  // namespace tavcom::platform
