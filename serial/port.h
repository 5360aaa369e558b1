// The 8250 UART driver's public operations. The port object and its operation
// table are in serial/serial_port.h; callers outside serial/ only hold the pointer.
//
// Every operation takes the port last and, unless it says otherwise, returns a
// signed 16-bit status: kPortOk, or one of the negative codes below. Values a
// call takes are named here; any other value is refused with kPortUnsupported
// and leaves the port as it was.
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine.h"

namespace tavcom {

struct SerialPort;

// ---- Status results ----

constexpr int16_t kPortOk = 0;
// An unsupported code or value; nothing installed to remove; no free interrupt
// slot; no interrupt attached; a byte wait that ran out.
constexpr int16_t kPortUnsupported = -1;
constexpr int16_t kPortTableFull = -101;          // 32 ports are open
constexpr int16_t kPortNoMemory = -102;           // no memory for a queue
constexpr int16_t kPortNotRegistered = -103;
constexpr int16_t kPortAlreadyRegistered = -104;
constexpr int16_t kPortAborted = -105;            // a wait ended by the abort key
constexpr int16_t kPortNoEcho = 16390;            // 0x4006: the peer did not echo a byte in time

// ---- Parameter codes of PortSetParam and PortGetParam ----
//
// Sets of a line-control or modem-control field are read-modify-writes of that
// one register; the modem-control codes take 0 or 1. Gets of a bit give 0 or 1.

// Codes 0 to 7 address the UART register at base + code: a set writes the low
// 8 bits (the register is read once first), a get returns the register.
constexpr int16_t kParamFirstRegister = 0;
constexpr int16_t kParamLastRegister = 7;
constexpr int16_t kParamDataBits = 100;  // 5..8
constexpr int16_t kParamParity = 101;    // one of the kParity values
// 102 is no setting: set and get both give kPortUnsupported.
constexpr int16_t kParamStopBits = 103;  // 1, 2, or kStopBitsOneAndHalf; get: 1 or 2
constexpr int16_t kParamBreak = 104;     // set only: 300 ms of break, the value ignored
constexpr int16_t kParamDtr = 105;
constexpr int16_t kParamRts = 106;
constexpr int16_t kParamOut1 = 107;
constexpr int16_t kParamOut2 = 108;      // on PCs this gates the UART's interrupt line
constexpr int16_t kParamCts = 109;       // get only, as are the other three modem inputs
constexpr int16_t kParamDcd = 110;
constexpr int16_t kParamDsr = 111;
constexpr int16_t kParamRi = 112;
constexpr int16_t kParamLoop = 113;      // the UART's loopback

// Values of kParamParity (and of PortOpen's parity); a get returns the same code.
constexpr int16_t kParityNone = 0;
constexpr int16_t kParityOdd = 1;
constexpr int16_t kParityEven = 3;
constexpr int16_t kParityMark = 5;
constexpr int16_t kParitySpace = 7;
// Stop bits for 5 data bits: programs the same bit as 2, and reads back as 2.
constexpr int16_t kStopBitsOneAndHalf = 15;

// ---- Queue kinds of PortInstallQueue and PortRemoveQueue ----
//
// Each kind is also accepted as kQueueKindAlias + kind (1001 for the receive
// queue). Installing switches on the UART interrupt source whose IER bit has
// the kind's value, and OUT2; removing the last handler switches OUT2 off and
// detaches the interrupt.
constexpr int16_t kQueueRx = 1;            // receive queue of the given size, RxHandler
constexpr int16_t kQueueTx = 2;            // transmit queue of the given size, TxHandler
constexpr int16_t kQueueLineStatus = 4;    // line-status handler (no queue, no size)
constexpr int16_t kQueueModemStatus = 8;   // modem-status handler (no queue, no size)
constexpr int16_t kQueueKindAlias = 1000;

// The kind a queue type names, or 0 for a type that names none.
constexpr int16_t QueueKind(int16_t type) {
    const int16_t kind = type > kQueueKindAlias ? static_cast<int16_t>(type - kQueueKindAlias) : type;
    switch (kind) {
        case kQueueRx:
        case kQueueTx:
        case kQueueLineStatus:
        case kQueueModemStatus: return kind;
        default: return 0;
    }
}

// ---- Transmit option codes of PortSetOption and PortGetOption ----
//
// A set takes the low 16 bits of the value and switches the options on for
// PortPutByte when the value is not 0; setting 0 switches them off once none is
// left. A get returns the setting, or -1 for a code it does not know.
constexpr int16_t kOptEchoHookA = 1;      // echo hook A on each byte sent (get: 0x10 or 0)
constexpr int16_t kOptEchoWait = 2;       // wait for the peer's echo (get: 0x20 or 0)
constexpr int16_t kOptEchoHookB = 4;      // set: 0 only (PortSetEchoHook sets a routine); get: 0x40 or 0
constexpr int16_t kOptEchoHookC = 8;      // as B; get: 0x80 or 0
constexpr int16_t kOptActive = 81;        // get only: 1 when any option applies
constexpr int16_t kOptNewlineMode = 82;   // 0 none, 1..8 (serial/port_tx.cpp)
constexpr int16_t kOptCaseMode = 83;      // kCaseUpper, kCaseLower, anything else none
constexpr int16_t kOptStripHigh = 84;     // not 0: bytes 0x80..0xFF are not sent
constexpr int16_t kOptCharDelay = 85;     // ms after every byte
constexpr int16_t kOptSpecialDelay = 86;  // ms after the special character, instead
constexpr int16_t kOptSpecialChar = 87;
constexpr int16_t kOptFlowMode = 89;      // not 0: flow mode |= value; 0: input flow control off; get: input bits
constexpr int16_t kOptPauseDuration = 90; // ms waited instead of sending the pause character
constexpr int16_t kOptPauseChar = 91;
constexpr int16_t kOptXonChar = 92;       // 0 allowed: then any byte resumes output
constexpr int16_t kOptXoffChar = 93;
constexpr int16_t kOptAbortKey = 94;      // BIOS key code that aborts a wait; 0: none
constexpr int16_t kOptHighWater = 97;     // set only: receive-queue high-water mark, percent
constexpr int16_t kOptLowWater = 98;      // set only: low-water mark, percent

// Flow-control bits: of the flow mode (what kOptFlowMode sets) and of the flow
// state (which stops are in force). Output: the PC's sending; input: its receiving.
constexpr uint16_t kFlowOutXonXoff = 0x01;  // a received XOFF stops output, XON resumes it
constexpr uint16_t kFlowOutCts = 0x02;      // output only while CTS is on
constexpr uint16_t kFlowOutDsr = 0x04;      // output only while DSR is on
constexpr uint16_t kFlowOutMask = 0x0F;     // any set: output is stopped / controlled
constexpr uint16_t kFlowInXonXoff = 0x10;   // send XOFF when the receive queue fills
constexpr uint16_t kFlowInRts = 0x20;       // drop RTS when it fills
constexpr uint16_t kFlowInDtr = 0x40;       // drop DTR when it fills
constexpr uint16_t kFlowInDiscard = 0x80;   // mode only: drop bytes while input is stopped
constexpr uint16_t kFlowInMask = 0xF0;

// Values of kOptCaseMode.
constexpr int16_t kCaseUpper = 21;
constexpr int16_t kCaseLower = 22;

// ---- Control codes of PortControl (the port's control slot) ----
//
// Every known code returns kPortOk, even when a value out of range changed nothing.
constexpr int16_t kControlFlowMode = 89;   // not 0: flow mode |= value >> 4; 0: output flow control off
constexpr int16_t kControlReserved = 95;   // accepted, no effect
constexpr int16_t kControlHighWater = 97;  // 0..100 percent of the receive queue, above the low mark
constexpr int16_t kControlLowWater = 98;   // 0..100 percent, not above the high mark

// A routine that sees every byte sent (echo hooks) or replaces it (transmit filter).
using EchoHook = void (*)(int16_t byte);
using TxFilter = int16_t (*)(int16_t byte);

// ---- Opening and the parameter interface ----

// A registered port with the line set, DTR and RTS on, its interrupts off;
// null when no port can be made or no UART answers at base. parity is a
// kParity value, stopBits 1, 2 or kStopBitsOneAndHalf.
SerialPort* PortOpen(uint16_t base, int16_t dataBits, int16_t parity, int16_t stopBits, int32_t baud);
// Unregisters (releasing queues, interrupt and the saved UART state) and frees the port.
int16_t PortClose(SerialPort* port);
int16_t PortSetParam(int16_t code, int16_t value, SerialPort* port);
// The value for the code, or kPortUnsupported.
int16_t PortGetParam(int16_t code, SerialPort* port);
// The setters store the value in the port, then set the parameter; each getter
// returns what PortGetParam gives for its code (0 or 1 for a line).
int16_t PortSetDtr(int16_t value, SerialPort* port);
int16_t PortSetRts(int16_t value, SerialPort* port);
int16_t PortGetDsr(SerialPort* port);
int16_t PortGetCts(SerialPort* port);
int16_t PortGetDcd(SerialPort* port);
int16_t PortGetRi(SerialPort* port);
// 1 when the host line behind the port has gone for good and every byte it
// brought is in the driver's queue (platform::LineGoneReason), else 0: no
// answer can come any more.
int16_t PortLineGone(SerialPort* port);
// What to tell the operator of a line that has gone ("tcp:host:4001: ..."),
// empty while it is there.
std::string PortGoneReason(SerialPort* port);
// 1 when DSR, CTS and DCD are the far side's, 0 when the host line makes
// them up (a pty, a raw TCP port, a line marked local).
int16_t PortModemLinesReal(SerialPort* port);
// Opening the first port swallows Ctrl-C and Ctrl-Break for as long as a
// port is open, as a job does. After this call the ports opened leave the
// keys alone, and they end the program through its exit path (a diagnosis,
// unlike a job, is there to be stopped).
void PortLeaveBreakKeys();
// Bits per second from the divisor latch; -1 when the latch holds 0.
int32_t PortGetBaud(SerialPort* port);
// The rate the port was opened with or last given to PortSetBaud, as given
// (the UART is not asked).
int32_t PortRate(SerialPort* port);
// Entry into the port table (kPortTableFull, kPortAlreadyRegistered) and removal
// (kPortNotRegistered, else what releasing the port returned).
int16_t PortRegister(SerialPort* port);
int16_t PortUnregister(SerialPort* port);
int16_t PortSetDataBits(int16_t value, SerialPort* port);
// Stores the parity and returns kPortOk whatever the UART took.
int16_t PortSetParity(int16_t value, SerialPort* port);
int16_t PortSetStopBits(int16_t value, SerialPort* port);
int16_t PortSetBaud(int32_t value, SerialPort* port);
int16_t PortSetLoop(int16_t value, SerialPort* port);
int16_t PortSendBreak(int16_t value, SerialPort* port);
int16_t PortGetDataBits(SerialPort* port);
int16_t PortGetParity(SerialPort* port);
int16_t PortGetStopBits(SerialPort* port);
int16_t PortGetLoop(SerialPort* port);
int16_t PortGetDtr(SerialPort* port);
int16_t PortGetRts(SerialPort* port);
// The exit handler: closes every open port (registered with atexit by the first
// PortRegister; tests may call it to start from no open port).
void PortCloseAll();

// ---- Interrupt service and queues ----

// type is a queue kind (or its alias); size counts bytes, at least 2 for a
// queue; a null handler selects the built-in one. kPortOk, kPortUnsupported or
// kPortNoMemory.
int16_t PortInstallQueue(int16_t type, uint16_t size, void (*handler)(SerialPort*), SerialPort* port);
// kPortOk, or kPortUnsupported when nothing of that kind is installed.
int16_t PortRemoveQueue(int16_t type, SerialPort* port);
// irq 0..15; a null entry selects the built-in entry routine of the slot the
// port gets. kPortUnsupported when the IRQ has no vector or all four slots are taken.
int16_t PortAttachIrq(int16_t irq, void (*entry)(), SerialPort* port);
// kPortUnsupported when no interrupt is attached.
int16_t PortDetachIrq(SerialPort* port);
// bits: the UART's interrupt sources (IER bits 0-3, the queue kinds' values).
int16_t PortEnableInts(uint16_t bits, SerialPort* port);
int16_t PortDisableInts(uint16_t bits, SerialPort* port);
// Unmasks (enable 1) or masks (enable 0) one IRQ at the interrupt controller.
int16_t PicEnableIrq(int16_t irq, int16_t enable);
int16_t PortSetIer(uint16_t bits, bool on, SerialPort* port);
// A control code above; kPortUnsupported for any other.
int16_t PortControl(int16_t code, int32_t value, SerialPort* port);

// ---- Clock and receive side ----

// Milliseconds from the BIOS tick count, never decreasing within a run.
uint32_t MsClock();
// For a wait that ends timeoutMs after the clock's last reading, or sooner
// for what it receives: while one lives, the idle sleep of the clock's reads
// does not end at the ticks before then (see platform::ClockWaitPlan).
class ClockWait {
public:
    explicit ClockWait(uint32_t timeoutMs);

private:
    platform::ClockWaitPlan plan_;
};
void PortDelay(uint32_t ms);
// Waits up to timeout ms (at least 55) for the byte wanted, or any byte for -1,
// dropping the others: the byte, -1 when the time ran out, or kPortAborted.
int16_t PortWaitByte(int16_t wanted, uint32_t timeout, SerialPort* port);
// count 0: empties the receive queue; else waits for count bytes, -1 at the
// first that does not come within the answer time-out.
int16_t PortDrainRx(uint16_t count, SerialPort* port);
// The next received byte, or -1 when none is waiting.
int16_t PortGetByte(SerialPort* port);
// Not 0 while received bytes are waiting (with a queue: how many).
int16_t PortRxReady(SerialPort* port);
// The caller knows that at least count more bytes are coming (a frame whose
// length it has read): the wait for them may take them in one go. Never more
// than surely come, or the wait holds back what follows them. kPortOk, also
// when the port waits byte by byte anyway (see serial/port_wait.cpp).
int16_t PortExpectBytes(int16_t count, SerialPort* port);
// A wait for received bytes has run out of time: whatever the host line holds
// now is taken into the receive queue first, so that the wait gives up only
// when nothing came in time (see platform::TakeInHostInput). kPortOk.
int16_t PortTakeInLine(SerialPort* port);
// Empties the transmit queue; kPortUnsupported without one.
int16_t PortClearTx(SerialPort* port);
// True (and the key taken) when key is the first key waiting; key 0 never aborts.
bool KeyCheckAbort(uint16_t key);

// ---- Transmission ----

// Sends one byte, through the transmit options when any is on: kPortOk,
// kPortAborted or kPortNoEcho.
int16_t PortPutByte(int16_t byte, SerialPort* port);
// PortPutByte for each byte up to the terminator; the first result that is not kPortOk.
int16_t PortPutString(const char* text, SerialPort* port);
// Waits for room, then hands the byte to the port; no options, no time-out.
void PortTxRaw(int16_t byte, SerialPort* port);
// An option code above: kPortOk or kPortUnsupported.
int16_t PortSetOption(int16_t code, int32_t value, SerialPort* port);
int32_t PortGetOption(int16_t code, SerialPort* port);
// Echo hooks B (kOptEchoHookB) and C (kOptEchoHookC) take a routine, which a
// 32-bit option value cannot carry here: this sets flag and routine together
// (null: off).
int16_t PortSetEchoHook(int16_t code, EchoHook hook, SerialPort* port);
// The transmit filter applied to each byte the full transmit path sends (null: none).
void PortSetTxFilter(TxFilter filter, SerialPort* port);
// The default echo hook A: the byte to standard output.
void ScreenEcho(int16_t byte);

}  // namespace tavcom
