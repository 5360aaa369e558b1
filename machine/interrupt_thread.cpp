// Each connected line's interrupt thread: it lets the UART model take what
// the host line has brought and move the transmitter on at the programmed
// character time, runs the routine of a deliverable request, and sleeps until
// the next thing is due. It keeps off the line's input while the main line
// watches it in its idle sleep, and leaves a byte the main line moves on
// itself to the main line.
//
// The thread's states (ComLine::thread), and what moves it on:
//   looking          LookAtUart under the bus, then DeliverInterrupts
//                    -> something due at once: looking again
//                    -> the UART wants input and the main line does not
//                    watch the line: waiting on the line
//                    -> otherwise: waiting on a kick
//   waiting on the   HostLine::waitEvent: input, a hang-up, a kick (the line's
//   line             wake) or the time-out -> looking
//   waiting on a     Machine::waitCv: KickThread, StopThread or the time-out
//   kick             (the next character, the batch's fallback, the modem
//                    poll, the park) -> looking
//   stopped          stop set (StopThread) -> the thread ends
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "machine/machine_internal.h"
#include "machine/machine_state.h"

namespace tavcom::platform {

namespace {

// Waits of the interrupt thread when nothing is due sooner.
constexpr int64_t kIdleWaitUs = 200'000;
constexpr int64_t kModemPollUs = 10'000;  // while the modem-status interrupt is enabled
constexpr int64_t kNothingDue = INT64_MAX;
// While a main line polls LSR for THRE it moves the byte held in THR on
// itself, and the interrupt thread stays asleep; should the main line stop
// polling without going idle in the clock (which hands the byte over at once),
// the thread still moves it on after this long (see TxFallbackNs).
constexpr uint64_t kMainTxFallbackNs = 20'000'000;
// A byte held in THR past its time because the host device's queue has not
// drained yet: how often the interrupt thread looks again.
constexpr uint64_t kHostDrainPollNs = 200'000;
// A main line that sleeps in the clock waits on a tty's input itself and runs
// the interrupt routine when a byte comes (the processor was idle anyway), so
// a byte wakes one thread instead of two. The interrupt thread keeps off the
// descriptor while a main line has done so within this time, and looks again
// after it, in case the main line has stopped sleeping in the clock. With
// nothing else due, the thread sleeps the whole park meanwhile: each look in
// between would only find the main line still watching. A main line that goes
// idle hands over what the transmitter holds itself (MainLineIdle), and a
// wait that is about to give up takes in the line itself (TakeInHostInput),
// so the park only bounds how late the bytes of a main line that has
// stopped waiting are taken in; the host's buffer holds them meanwhile.
constexpr uint64_t kMainWatchParkNs = 1'000'000'000;
// The fallback while the main line watches the line (see TxFallbackNs).
constexpr uint64_t kMainWatchTxFallbackNs = 250'000'000;

// Whether a main line watches COM c's input in its idle sleep, so that its
// interrupt thread keeps off the descriptor (see kMainWatchParkNs). A main
// line that runs ahead with a batch comes back to the line when the batch is
// due (at most kMaxAheadNs away) and waits for the answer in its idle sleep:
// a frame longer than the park must not hand the line to the thread, or both
// wake for the answer.
bool MainWatches(const ComLine& com) {
    const uint64_t watchedNs = com.mainLine.watchedNs.load();
    return com.mainLine.watching.load() || MonotonicNs() - watchedNs < kMainWatchParkNs ||
           (watchedNs != 0 && com.tx.owes.load());
}

// Bus held: the thread's look at COM c's UART at now. Returns how long until
// the thread must look again (kNothingDue: nothing is due).
int64_t LookAtUart(Machine& m, int c, uint64_t now) {
    ComLine& com = m.coms[c];
    Uart8250& uart = m.uarts[c];
    int64_t timeoutUs = kNothingDue;
    // While the main line watches the input, what has come is its to take:
    // the plan of its sleep counts on it (see ExpectReceive), and a read here
    // would only wake it for bytes it means to take later in one go. The
    // transmitter still moves on, and the modem lines are still watched when
    // their interrupt is on.
    const bool leaveInput = !uart.modemInterruptEnabled() && MainWatches(com);
    if (com.tx.owes.load() && com.tx.aheadNs <= now) com.tx.owes.store(false);
    HoldOutputFor(m, c, false);
    if (leaveInput) {
        uart.runTransmitter(now);
    } else {
        uart.poll(now);
    }
    if (uart.modemInterruptEnabled()) timeoutUs = kModemPollUs;
    if (uart.outputWaiting()) {
        if (!com.tx.owes.load()) {
            uart.holdOutput(false);
            uart.writeOutput();
        } else {
            // The main line settles its batch when it next observes anything;
            // should it stop using the port without that, the batch still goes
            // out after the fallback.
            uint64_t dueUs = (com.tx.aheadNs + TxFallbackNs(com) - now + 999) / 1000;
            if (dueUs < uint64_t(timeoutUs)) timeoutUs = int64_t(dueUs);
        }
    }
    // Only a byte held in THR needs the thread at the end of a character: it
    // moves into the shift register and THRE rises. The end of the shift
    // register's last byte changes nothing but TEMT, which a read works out
    // for itself.
    uint64_t until = 0;
    if (uart.transmitHeld(until)) {
        uint64_t due = until;
        if (com.mainLine.txPolling.load()) {
            due = std::max(until, now) + TxFallbackNs(com);
        } else if (due <= now) {
            due = now + kHostDrainPollNs;  // poll() could not move it: the host is still sending
        }
        uint64_t dueUs = (due - now + 999) / 1000;
        if (dueUs < uint64_t(timeoutUs)) timeoutUs = int64_t(dueUs);
    }
    return timeoutUs;
}

// How long the thread sleeps when nothing wakes it: until what is due;
// kIdleWaitUs, or the park while the main line watches, when nothing is.
int64_t SleepUs(int64_t timeoutUs, bool mainWatches) {
    const int64_t parkUs = int64_t(kMainWatchParkNs / 1000);
    if (timeoutUs == kNothingDue) return mainWatches ? parkUs : kIdleWaitUs;
    return mainWatches ? std::min(timeoutUs, parkUs) : timeoutUs;
}

void LineThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    std::shared_ptr<HostLine> line = com.line;
    bool goneNoticed = false;
    while (!com.thread.stop.load()) {
        // Cleared before looking, so that a kick during the look is not lost.
        com.thread.kicked.store(false);
        int64_t timeoutUs;
        bool wantsInput;
        {
            std::lock_guard lock(m.bus);
            timeoutUs = LookAtUart(m, c, MonotonicNs());
            wantsInput = m.uarts[c].wantsHostInput();
        }
        DeliverInterrupts(m);
        // A main line may sleep through the ticks of a long wait (see
        // ClockWaitPlan); a line that has gone ends its wait as a byte would.
        if (!goneNoticed && !line->goneReason().empty()) {
            goneNoticed = true;
            NotifyMainLine();
        }
        if (com.thread.stop.load()) break;
        if (timeoutUs == 0) continue;
        const bool mainWatches = MainWatches(com);
        timeoutUs = SleepUs(timeoutUs, mainWatches);
        com.thread.wakeAtNs.store(MonotonicNs() + uint64_t(timeoutUs) * 1000);
        // A UART that wants no host input has been flooded and leaves its
        // line alone for a pause (see Uart8250::fillFromHost): the driver's
        // reads of RBR do not end that pause, only time does, so nothing
        // wakes the thread for room in the UART; it looks again when its
        // wait is over, at most kIdleWaitUs later.
        if (wantsInput && !mainWatches) {
            line->waitEvent(timeoutUs);
        } else {
            std::unique_lock lock(m.waitMutex);
            m.waitCv.wait_for(lock, std::chrono::microseconds(timeoutUs),
                              [&] { return com.thread.stop.load() || com.thread.kicked.load(); });
        }
    }
}

}  // namespace

void KickThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    if (!com.line || com.thread.kicked.exchange(true)) return;
    com.line->wake();
    std::lock_guard lock(m.waitMutex);
    m.waitCv.notify_all();
}

// See kMainTxFallbackNs. While the main line watches the line it is longer:
// the main line always hands the bytes over itself, and each fallback that
// runs out wakes the thread for nothing. It stays well under the park: a byte
// the main line left behind after all goes out within a quarter of a second.
uint64_t TxFallbackNs(const ComLine& com) { return MainWatches(com) ? kMainWatchTxFallbackNs : kMainTxFallbackNs; }

std::string StartThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    com.thread.stop = false;
    com.thread.kicked = false;
    com.mainLine.watching = false;
    com.mainLine.watchedNs = 0;
    com.rx.awayUntilNs = 0;
    com.rx.deliversSingly = true;
    com.rx.spanStartNs = 0;
    com.rx.timedNs = 0;
    com.rx.timedCharacters = 0;
    try {
        com.thread.handle = std::thread(LineThread, std::ref(m), c);
    } catch (const std::system_error& e) {
        return "COM" + std::to_string(c + 1) + ": cannot start the line's interrupt thread: " + e.code().message();
    } catch (const std::bad_alloc&) {
        return "COM" + std::to_string(c + 1) + ": cannot start the line's interrupt thread: out of memory";
    }
    return {};
}

void StopThread(Machine& m, int c) {
    ComLine& com = m.coms[c];
    if (!com.thread.handle.joinable()) return;
    com.thread.stop = true;
    if (com.line) com.line->wake();
    {
        std::lock_guard lock(m.waitMutex);
        m.waitCv.notify_all();
    }
    if (com.thread.handle.get_id() == std::this_thread::get_id()) {
        com.thread.handle.detach();
    } else {
        com.thread.handle.join();
    }
}

}  // namespace tavcom::platform
