// The receive plan of the main line's idle sleep. A main line asleep in the
// clock waits on a line's input itself (MainLineWatchBegin/End) and runs the
// interrupt routine when bytes come, so a byte wakes one thread instead of
// two. When the driver says how many bytes it expects (ExpectReceive), the
// sleep leaves the line out until the last of them can have come at the
// earliest, at the far side's timed rate, and takes what has come in one read
// on the backend's exact timer; a wait about to give up takes in the line at
// once (TakeInHostInput).
//
// A COM line's plan (ComLine::rx), and what moves it on:
//   watched       awayUntilNs passed: the sleep polls the line's descriptor
//                 -> ExpectReceive with three bytes or more owed, on a line
//                 that delivers singly: away
//   away          the sleep leaves the line out until awayUntilNs (the
//                 interrupt thread keeps off it too) -> the time comes:
//                 planned read
//   planned read  MainLineWatchEnd reads once -> one byte taken: the line
//                 delivers singly, planned again from it (away) -> nothing,
//                 or a wake on the line that found several: it delivers in
//                 batches, watched until its next single byte
//   timing        beside the others, from a stretch's first plan
//                 (spanStartNs) until all its bytes have come (TimeFarSide);
//                 kTimedCharactersEnough timed no faster than the line's rate
//                 narrow the margin for good
#include <algorithm>
#include <cstdint>
#include <mutex>

#include "machine/machine_internal.h"
#include "machine/machine_state.h"

namespace tavcom::platform {

namespace {

// The margins a plan for bytes owed leaves for a far side whose clock runs
// fast (see LeaveLineAway), as a part of a character time for each character.
// The wide one (3%, what a receiver can sample at all) leaves a record's last
// few bytes to wakes of their own, one or two more a record. Crystals and the
// dividers of the usual rates keep well inside the narrow one (a 2048th,
// 0.05%), which keeps a record of 250 characters an eighth of a character
// early: the read before its last byte takes all the others. A line is
// planned with the narrow one once this many of its far side's characters
// have been timed at no faster than the line's rate less that margin.
constexpr uint64_t kNarrowMarginDivisor = 2048;
constexpr uint64_t kWideMarginDivisor = 32;
constexpr uint64_t kTimedCharactersEnough = 512;
// A plan also ends this part of a character early, for a wake that comes a
// little late: the last byte must still find the line watched.
constexpr uint64_t kEarlyFraction = 8;

// Bus held. Plans how long the main line's idle sleep may leave the line
// alone for the bytes still expected (see ExpectReceive), from the last look
// at the host line, which held nothing more: the next of them may end at any
// moment after it, each further one a character time after the one before.
// The wait ends just before the last can have come at the earliest: what has
// come by then is taken in one read, and the last wakes the line as it comes,
// so the answer is never read later than it would be without the plan. The
// far side's clock may run a little fast: each character is planned short by
// a margin, the narrow one once the far side has been timed at the line's
// rate (see TimeFarSide), the wide one until then. Two bytes or fewer gain
// nothing: the first may already be there.
void LeaveLineAway(ComLine& com, const Uart8250& uart) {
    const uint64_t taken = uart.hostBytesTaken();
    if (com.rx.expectedTotal < taken + 3) return;
    const uint64_t owed = com.rx.expectedTotal - taken;
    const uint64_t character = uart.characterTimeNs();
    if (character == 0) return;
    const bool timed = com.rx.timedCharacters >= kTimedCharactersEnough &&
                       com.rx.timedNs >= com.rx.timedCharacters * (character - character / kNarrowMarginDivisor);
    const uint64_t margin = character / (timed ? kNarrowMarginDivisor : kWideMarginDivisor);
    const uint64_t until = uart.lastHostLookNs() + (owed - 1) * (character - margin) - character / kEarlyFraction;
    com.rx.awayUntilNs.store(std::max(com.rx.awayUntilNs.load(), until));
    if (com.rx.spanStartNs == 0) {
        com.rx.spanStartNs = uart.lastHostLookNs();
        com.rx.spanStartTaken = taken;
    }
}

// Bus held, after a look at the host line that ended at endNs. Once the bytes
// owed have all come, the stretch since its first plan is timed: the byte
// after the look the plan was made from came after that look, the last one
// taken before endNs, and a far side at rate r sends the ones between no
// faster than r. So the time is an upper bound of what the far side takes
// for the characters: pauses and late wakes only lengthen it, never make a
// far side look faster than it is.
void TimeFarSide(ComLine& com, const Uart8250& uart, uint64_t endNs) {
    const uint64_t taken = uart.hostBytesTaken();
    if (com.rx.spanStartNs == 0 || taken < com.rx.expectedTotal) return;
    if (taken >= com.rx.spanStartTaken + 2 && endNs > com.rx.spanStartNs) {
        com.rx.timedNs += endNs - com.rx.spanStartNs;
        com.rx.timedCharacters += taken - com.rx.spanStartTaken - 1;
    }
    com.rx.spanStartNs = 0;
}

}  // namespace

int MainLineWatchBegin(MainWatch* watches, int capacity, uint64_t& deadlineNs) {
    if (Context.inInterrupt || Context.holdsCpu) return 0;  // the routine could not run
    Machine& m = TheMachine();
    int n = 0;
    for (int c = 0; c < kComCount && n < capacity; ++c) {
        ComLine& com = m.coms[c];
        std::lock_guard lock(m.bus);
        // A connected line always has its interrupt thread (see StartThread).
        if (!com.line || !m.uarts[c].wantsHostInput()) continue;
        int fd = com.line->pollFd();
        if (fd < 0) continue;
        // The line stays out of the poll set while the bytes owed are not
        // due (the wake descriptor and the keyboard stay in: a key or a signal
        // is seen at once); the main line still counts as watching it, so the
        // interrupt thread keeps off the descriptor meanwhile.
        const uint64_t now = MonotonicNs();
        const uint64_t awayUntil = com.rx.awayUntilNs.load();
        const bool away = awayUntil > now;
        if (away) deadlineNs = std::min(deadlineNs, awayUntil);
        com.mainLine.watching = true;
        com.mainLine.watchedNs = now;
        watches[n++] = MainWatch{away ? -1 : fd, c, false, false, away};
    }
    return n;
}

void MainLineWatchEnd(const MainWatch* watches, int n) {
    Machine& m = TheMachine();
    bool polled = false;
    for (int i = 0; i < n; ++i) {
        const MainWatch& w = watches[i];
        ComLine& com = m.coms[w.com];
        const uint64_t now = MonotonicNs();
        com.mainLine.watchedNs = now;
        com.mainLine.watching = false;
        // A line left out is read once its bytes are due, whether or not the
        // sleep saw anything: what has come is taken in one read.
        const bool due = w.away && now >= com.rx.awayUntilNs.load();
        if (!w.input && !w.hangUp && !due) continue;
        std::lock_guard lock(m.bus);
        if (!com.line) continue;
        if (!w.input && !due) {
            // Hung up: the interrupt thread deals with the line from here on.
            // Data queued before a hang-up is taken first.
            com.line->pollHungUp();
            com.mainLine.watchedNs = 0;
            KickThread(m, w.com);
            continue;
        }
        HoldOutputFor(m, w.com, false);
        Uart8250& uart = m.uarts[w.com];
        const uint64_t before = uart.hostBytesTaken();
        uart.poll(MonotonicNs());
        TimeFarSide(com, uart, MonotonicNs());
        // What is still owed after the planned read is waited for on the line:
        // its bytes may have come in a batch that is not due yet (a device or
        // a peer that hands over what it has at once), and a second plan made
        // from now would sleep past them. A read that took a single byte saw
        // the line deliver as it goes, that byte just come: from it the rest
        // can be planned again (a line that delivers byte by byte wakes once
        // or twice at the end of a frame instead of once for each byte).
        const uint64_t taken = uart.hostBytesTaken() - before;
        if (taken == 1) {
            com.rx.deliversSingly = true;
            LeaveLineAway(com, uart);
        } else if (taken == 0 || w.input) {
            // A planned read that found nothing, or a wake on the line that
            // found several bytes: the line hands them over in batches.
            com.rx.deliversSingly = false;
        } else if (com.rx.deliversSingly) {
            // A planned read on a line that delivers as it goes took what had
            // come: the rest comes the same way, and is planned from here.
            LeaveLineAway(com, uart);
        }
        polled = true;
    }
    if (polled) DeliverInterrupts(m);
}

void ExpectReceive(uint16_t base, int32_t bytes) {
    uint8_t offset = 0;
    const int c = ComOfPort(base, offset);
    if (c < 0 || offset != 0 || Context.inInterrupt) return;
    Machine& m = TheMachine();
    std::lock_guard lock(m.bus);
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    // Only a line the main line's sleep watches itself, and whose bytes reach
    // the receiver from the host (loopback feeds it from the transmitter).
    if (!com.line || com.line->pollFd() < 0 || uart.loopback()) return;
    const int64_t owed = int64_t(bytes) - int64_t(uart.receivedWaiting());
    if (owed <= 0) return;
    // Bytes owed once the last ones have all come start a stretch of their
    // own (see TimeFarSide); more owed before then lengthen the one going on.
    if (uart.hostBytesTaken() >= com.rx.expectedTotal) com.rx.spanStartNs = 0;
    com.rx.expectedTotal = uart.hostBytesTaken() + uint64_t(owed);
    // A line that delivers in batches is planned again from its next single
    // byte, should it start delivering them as they come.
    if (com.rx.deliversSingly) LeaveLineAway(com, uart);
}

void TakeInHostInput(uint16_t base) {
    uint8_t offset = 0;
    const int c = ComOfPort(base, offset);
    if (c < 0 || Context.inInterrupt || Context.holdsCpu) return;
    Machine& m = TheMachine();
    {
        std::lock_guard lock(m.bus);
        if (!m.coms[c].line) return;
        HoldOutputFor(m, c, false);
        m.uarts[c].poll(MonotonicNs());
    }
    DeliverInterrupts(m);
    // The line's thread may have taken the bytes first and be inside the
    // interrupt routine with them (its level in service, so none was
    // deliverable here): the caller looks at the queue next and must find
    // them there, so that routine is waited out.
    std::lock_guard cpu(m.cpu);
}

}  // namespace tavcom::platform
