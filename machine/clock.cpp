// The BIOS timer tick count, and the idle sleep that keeps the driver's busy
// waits from eating a processor.
//
// The count runs at the PC's 1193182 / 65536 Hz from the host's monotonic clock, started
// at the local time of day when the program first reads it, and wraps to 0
// after a BIOS day (0x1800B0 ticks) like the BIOS count at midnight. Being
// monotonic, it does not jump when the wall clock is set or DST changes.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "machine/machine.h"
#include "machine/machine_internal.h"

namespace tavcom::platform {

namespace {

constexpr uint64_t kPitHz = 1193182;
constexpr uint64_t kTicksPerDivision = 65536;
constexpr uint32_t kTicksPerDay = 0x1800B0;
// Reads of an unchanged count, with nothing new from the line or the keyboard,
// before the reader sleeps until the next tick or event.
constexpr int kSpinsBeforeSleep = 16;

std::mutex SourceMutex;
std::function<uint32_t()> TickSource;
std::atomic<bool> HaveTickSource{false};
std::atomic<uint32_t> Epoch{0};

std::once_flag OriginOnce;
uint64_t StartMonoNs = 0;        // monotonic time of the first reading
uint64_t StartSinceMidnightNs = 0;  // local time of day then

std::atomic<uint64_t> EventCount{0};
std::atomic<uint64_t> ProgressCount{0};
std::atomic<int> Sleepers{0};

void InitOrigin() {
    std::call_once(OriginOnce, [] {
        uint64_t sinceMidnight = LocalNsSinceMidnight();
        StartMonoNs = MonotonicNs();
        StartSinceMidnightNs = sinceMidnight;
    });
}

// Ticks since the (virtual) start of the day count, unwrapped.
uint64_t TotalTicks(uint64_t monoNs) {
    uint64_t ns = monoNs - StartMonoNs + StartSinceMidnightNs;
    uint64_t seconds = ns / kNsPerSecond;
    uint64_t rest = ns % kNsPerSecond;
    // floor(ns * PIT / (65536 * 1e9)) without overflowing 64 bits.
    uint64_t pitCycles = seconds * kPitHz + rest * kPitHz / kNsPerSecond;
    return pitCycles / kTicksPerDivision;
}

// Monotonic time at which tick `ticks` begins.
uint64_t TickStartNs(uint64_t ticks) {
    uint64_t pitCycles = ticks * kTicksPerDivision;
    uint64_t ns = (pitCycles / kPitHz) * kNsPerSecond + ((pitCycles % kPitHz) * kNsPerSecond + kPitHz - 1) / kPitHz;
    return ns - StartSinceMidnightNs + StartMonoNs;
}

struct IdleState {
    uint32_t lastTick = 0;
    uint64_t lastEvents = 0;
    uint64_t lastProgress = 0;
    int sameReads = 0;
    // The unwrapped tick before which the wait reading the count cannot end
    // (see ClockWaitPlan); 0 without a plan.
    uint64_t planTick = 0;
};
thread_local IdleState Idle;

}  // namespace

void NotifyMainLine() {
    EventCount.fetch_add(1);
    if (Sleepers.load() > 0) WakeSleepingMainLine();
}

uint64_t MainLineEventCount() { return EventCount.load(); }

void MainLineProgress() { ProgressCount.fetch_add(1, std::memory_order_relaxed); }

void CheckTerminate() {
    if (EndingSignal() == 0 || InInterruptContext() || HoldsInterruptsOff()) return;
    ExitOnEndingSignal();
}

void SleepForEvent(uint64_t seenEvents, uint64_t deadlineNs, int extraFd) {
    InitOrigin();
    MainLineIdle();
    Sleepers.fetch_add(1);
    // The event count decides, not the wake-up: one left over from an earlier
    // sleep only ends this one early, and the caller looks again.
    constexpr int kMaxWatched = 2;
    MainWatch watches[kMaxWatched];
    int watched = 0;
    if (EventCount.load() == seenEvents) {
        uint64_t now = MonotonicNs();
        if (deadlineNs > now) {
            watched = MainLineWatchBegin(watches, kMaxWatched, deadlineNs);
            now = MonotonicNs();
            if (deadlineNs > now) HostSleep(deadlineNs - now, extraFd, watches, watched);
        }
    }
    // No longer asleep before the routine runs: its notice needs no wake-up.
    Sleepers.fetch_sub(1);
    if (watched > 0) MainLineWatchEnd(watches, watched);
}

uint32_t ReadTickCount() {
    CheckTerminate();
    SettleTransmitters();
    if (HaveTickSource.load()) {
        std::lock_guard lock(SourceMutex);
        if (TickSource) return TickSource();
    }
    InitOrigin();
    uint64_t events = EventCount.load();
    uint64_t progress = ProgressCount.load(std::memory_order_relaxed);
    uint64_t total = TotalTicks(MonotonicNs());
    uint32_t tick = uint32_t(total % kTicksPerDay);
    if (tick == Idle.lastTick && events == Idle.lastEvents && progress == Idle.lastProgress) {
        if (++Idle.sameReads >= kSpinsBeforeSleep && !HoldsInterruptsOff()) {
            // Nothing a waiting loop looks at has changed: sleep until the
            // count moves or something arrives, then answer as before.
            SleepForEvent(events, TickStartNs(std::max(total + 1, Idle.planTick)), KeyboardFd());
            CheckTerminate();
            total = TotalTicks(MonotonicNs());
            tick = uint32_t(total % kTicksPerDay);
            Idle.sameReads = 0;
        }
    } else {
        Idle.sameReads = 0;
    }
    Idle.lastTick = tick;
    Idle.lastEvents = events;
    Idle.lastProgress = progress;
    return tick;
}

ClockWaitPlan::ClockWaitPlan(uint32_t ticks) : saved_(Idle.planTick) {
    InitOrigin();
    Idle.planTick = ticks > 0 ? TotalTicks(MonotonicNs()) + ticks : 0;
}

ClockWaitPlan::~ClockWaitPlan() { Idle.planTick = saved_; }

void SetTickSource(std::function<uint32_t()> source) {
    std::lock_guard lock(SourceMutex);
    TickSource = std::move(source);
    HaveTickSource = bool(TickSource);
    Epoch.fetch_add(1);
}

uint32_t TickEpoch() { return Epoch.load(); }

void ResetClock() { SetTickSource(nullptr); }

}  // namespace tavcom::platform
