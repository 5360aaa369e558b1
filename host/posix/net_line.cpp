// The network line's sockets on POSIX: the connection, and the calls behind
// net_socket.h.
#include "host/net_line.h"
#include "host/net_socket.h"

#include "host/posix/host_seams.h"
#include "host/posix/posix_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace tavcom::platform {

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

namespace net {

long Send(NativeFd socket, const uint8_t* bytes, size_t n) {
    for (;;) {
        const ssize_t sent = ::send(socket, bytes, n, MSG_NOSIGNAL);
        if (sent >= 0) return long(sent);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
}

long Receive(NativeFd socket, uint8_t* bytes, size_t n) {
    for (;;) {
        const ssize_t got = ::read(socket, bytes, n);
        if (got >= 0) return long(got);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
}

void SetNonBlocking(NativeFd socket) { (void)fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK); }

void ShutdownSend(NativeFd socket) { (void)shutdown(socket, SHUT_WR); }

size_t Available(NativeFd socket) {
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return size_t(waiting);
}

bool WaitWritable(NativeFd socket, int timeoutMs) {
    pollfd p{socket, POLLOUT, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

void WaitReadable(NativeFd socket, int timeoutMs) {
    pollfd p{socket, POLLIN, 0};
    (void)poll(&p, 1, timeoutMs);
}

UniqueFd MakeWake() { return MakeWakeFd(); }

void SignalWake(NativeFd wake) { SignalWakeFd(wake); }

bool Wait(NativeFd wake, NativeFd socket, bool wantRead, bool wantWrite, int64_t timeoutUs, Ready& ready) {
    // A hang-up shows whatever the events asked for.
    pollfd fds[2] = {{wake, POLLIN, 0}, {socket, short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0}};
    if (PollLineOrWake(fds, timeoutUs) <= 0) return false;
    ready.writable = (fds[1].revents & POLLOUT) != 0;
    ready.hangUp = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
    return true;
}

}  // namespace net

}  // namespace tavcom::platform
