// The few socket calls NetLine makes, behind one small interface per host
// (posix/net_line.cpp, windows/net_line.cpp): what the line does with them,
// its buffering, its state and the protocols over it, is the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/unique_fd.h"

namespace tavcom::platform::net {

// What a send or receive on a non-blocking socket did: bytes moved (> 0),
// the far side closed (0, receive only), or one of these.
constexpr long kWouldBlock = -1;  // nothing can move now
constexpr long kFailed = -2;      // the connection is gone (reset, aborted)

long Send(NativeFd socket, const uint8_t* bytes, size_t n);
long Receive(NativeFd socket, uint8_t* bytes, size_t n);
void SetNonBlocking(NativeFd socket);
// Ends our direction of the stream (the far side reads its end).
void ShutdownSend(NativeFd socket);
// The bytes that have arrived and wait to be received (0 if unknown).
size_t Available(NativeFd socket);

// Within timeoutMs, the socket can take more (WaitWritable) or has something
// to read or closed (WaitReadable).
bool WaitWritable(NativeFd socket, int timeoutMs);
void WaitReadable(NativeFd socket, int timeoutMs);

// A handle that waits as readable once signalled (from any thread, never
// blocking), until Wait drains it.
UniqueFd MakeWake();
void SignalWake(NativeFd wake);

// Waits up to timeoutUs for the wake handle, or on the socket (kNoFd: none)
// for input with wantRead, room to send with wantWrite, or its closing;
// false when the time ran out.
struct Ready {
    bool writable = false;
    bool hangUp = false;  // the socket closed or failed
};
bool Wait(NativeFd wake, NativeFd socket, bool wantRead, bool wantWrite, int64_t timeoutUs, Ready& ready);

}  // namespace tavcom::platform::net
