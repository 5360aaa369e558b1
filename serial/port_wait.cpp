// The millisecond clock, the keyboard abort and the receive-side waits.
#include "serial/serial_port.h"

namespace tavcom {

namespace {
constexpr uint32_t kMsPerTick = 55;
constexpr uint32_t kMinWaitMs = 55;  // every byte wait lasts at least one tick
// The BIOS sets its count back to 0 once it reaches a day's ticks, at midnight.
constexpr uint32_t kTicksPerDay = 0x1800B0;

uint32_t ClockMemory = 0;  // the last reading
uint32_t ClockOffset = 0;  // what the days the count has restarted since gave
uint32_t LastTicks = 0;
uint32_t ClockEpoch = 0;

bool AtOrPast(uint32_t now, uint32_t deadline) { return int32_t(now - deadline) >= 0; }
}  // namespace

uint32_t MsClock() {
    platform::InterruptsOn();  // the tick count only advances with interrupts on
    uint32_t ticks = platform::ReadTickCount();
    // A replaced tick source is a new time line, not a midnight.
    if (uint32_t epoch = platform::TickEpoch(); epoch != ClockEpoch) {
        ClockEpoch = epoch;
        ClockMemory = 0;
        ClockOffset = 0;
        LastTicks = ticks;
    }
    // The BIOS count restarts at midnight: the day that ended is added to
    // the clock once, as the new day's offset, so a wait that spans midnight
    // lasts as long as any other and the time of day a run starts at changes
    // nothing (adding the last reading again at every reading would make the
    // clock race and end every later wait at once). A tick source that is no
    // BIOS count (one past a day's ticks) still never takes the clock back.
    if (ticks < LastTicks) ClockOffset += kTicksPerDay * kMsPerTick;
    LastTicks = ticks;
    uint32_t now = ClockOffset + ticks * kMsPerTick;
    if (int32_t(now - ClockMemory) < 0) {
        ClockOffset += ClockMemory - now;
        now = ClockMemory;
    }
    ClockMemory = now;
    return now;
}

namespace {
// Whole ticks that pass before a wait of timeoutMs from the last reading of
// the clock can end, less one: the last tick is read as it comes, so a plan
// that is a tick short costs one wake and never a late end.
uint32_t TicksBeforeTimeout(uint32_t timeoutMs) {
    const uint32_t ticks = (timeoutMs + kMsPerTick - 1) / kMsPerTick;
    return ticks > 1 ? ticks - 1 : 0;
}
}  // namespace

ClockWait::ClockWait(uint32_t timeoutMs) : plan_(TicksBeforeTimeout(timeoutMs)) {}

void PortDelay(uint32_t ms) {
    uint32_t deadline = MsClock() + ms;
    ClockWait wait(ms);
    while (!AtOrPast(MsClock(), deadline)) {
    }
}

bool KeyCheckAbort(uint16_t key) {
    if (key == 0) return false;
    int16_t waiting = platform::BiosKeyboard(1);
    if (waiting == 0 || waiting == -1) return false;
    if (uint16_t(waiting) != key) return false;
    (void)platform::BiosKeyboard(0);
    return true;
}

int16_t PortWaitByte(int16_t wanted, uint32_t timeout, SerialPort* port) {
    if (timeout < kMinWaitMs) timeout = kMinWaitMs;
    uint32_t deadline = MsClock() + timeout;
    ClockWait wait(timeout);
    for (;;) {
        if (AtOrPast(MsClock(), deadline)) {
            // A last look at what came in time, the host line included.
            PortTakeInLine(port);
            while (port->rxReady(port)) {
                int16_t byte = port->getByte(port);
                if (wanted == -1 || byte == wanted) return byte;
            }
            return -1;
        }
        if (KeyCheckAbort(port->abortKey)) return kPortAborted;
        if (port->rxReady(port)) {
            int16_t byte = port->getByte(port);
            if (wanted == -1 || byte == wanted) return byte;
        }
    }
}

int16_t PortDrainRx(uint16_t count, SerialPort* port) {
    if (count > 0) {
        for (uint16_t i = 0; i < count; ++i) {
            if (PortWaitByte(-1, port->answerTimeout, port) == -1) return -1;
        }
        return kPortOk;
    }
    if (port->vector != 0) {
        // The interrupt routine runs on a thread of its own here, so it could be
        // between loading and storing the write index; with interrupts off it is
        // not, and the old bytes cannot come back behind the reset.
        platform::InterruptsOff();
        port->rxQueue.writeIndex = 0;
        port->rxQueue.readIndex = 0;
        platform::InterruptsOn();
        return kPortOk;
    }
    while (PortWaitByte(-1, port->answerTimeout, port) != -1) {
    }
    return kPortOk;
}

int16_t PortGetByte(SerialPort* port) {
    if (!port->rxReady(port)) return -1;
    return port->getByte(port);
}

int16_t PortRxReady(SerialPort* port) { return port->rxReady(port); }

int16_t PortExpectBytes(int16_t count, SerialPort* port) {
    // Only bytes the interrupt service puts into the receive queue, and only
    // when nothing acts on a single received byte as it comes: the queue's
    // flow-control thresholds (XOFF, RTS or DTR at the high-water mark) and a
    // received XOFF or XON must take effect at the byte that trips them, and
    // in loopback the receiver hears the transmitter, not the line.
    if (count <= 0 || !(port->installedSources & kIntRx)) return kPortOk;
    if (port->flowMode & (kFlowInMask | kFlowOutXonXoff)) return kPortOk;
    if (ReadReg(port, kRegMcr) & uart::kMcrLoop) return kPortOk;
    const int32_t held = RxQueueCount(port);
    int32_t owed = int32_t(count) - held;
    // Taken in one go, the bytes must all fit: one by one, the main line
    // would have emptied the queue as they came.
    const int32_t room = int32_t(port->rxQueue.size) - 1 - held;
    if (owed > room) owed = room;
    if (owed > 0) platform::ExpectReceive(port->base, owed);
    return kPortOk;
}

int16_t PortTakeInLine(SerialPort* port) {
    platform::TakeInHostInput(port->base);
    return kPortOk;
}

int16_t PortClearTx(SerialPort* port) {
    if (!(port->installedSources & kIntTx)) return kPortUnsupported;
    platform::InterruptsOff();  // the read index belongs to the interrupt routine
    port->txQueue.writeIndex = 0;
    port->txQueue.readIndex = 0;
    platform::InterruptsOn();
    return kPortOk;
}

}  // namespace tavcom
