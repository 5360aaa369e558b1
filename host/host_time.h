// The host's clocks: the monotonic one every wait counts on, the wall clock
// and the local time of day.
#pragma once

#include <cstdint>
#include <ctime>

namespace tavcom::platform {

// The unit of every clock below.
inline constexpr uint64_t kNsPerSecond = 1'000'000'000;

// The host's monotonic clock in nanoseconds.
uint64_t MonotonicNs();
// The host's local time of day, in nanoseconds since midnight.
uint64_t LocalNsSinceMidnight();
// The wall clock in nanoseconds since 1970, and a second of it as the host's
// local time (the trace's time stamps and dates).
uint64_t RealTimeNs();
std::tm LocalTimeOf(int64_t seconds);
// Once, when the machine starts: whatever makes the host's timers wake the
// interrupt thread and a sleeping main line on time.
void TuneHostTimers();

}  // namespace tavcom::platform
