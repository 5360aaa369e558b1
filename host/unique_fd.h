// An owned descriptor of the host: a file descriptor on POSIX, a socket on
// Windows (the only kind a shared part hands around there).
#pragma once

#include <cstdint>
#include <utility>

namespace tavcom::platform {

#if defined(_WIN32)
using NativeFd = uintptr_t;  // SOCKET
inline constexpr NativeFd kNoFd = ~uintptr_t(0);
#else
using NativeFd = int;
inline constexpr NativeFd kNoFd = -1;
#endif

// The backend's close for a NativeFd.
void CloseNativeFd(NativeFd fd);

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(NativeFd fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, kNoFd)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, kNoFd));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    NativeFd get() const { return fd_; }
    explicit operator bool() const {
#if defined(_WIN32)
        return fd_ != kNoFd;
#else
        return fd_ >= 0;
#endif
    }
    void reset(NativeFd fd = kNoFd) {
        if (*this) CloseNativeFd(fd_);
        fd_ = fd;
    }

private:
    NativeFd fd_ = kNoFd;
};

}  // namespace tavcom::platform
