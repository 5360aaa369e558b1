// The driver's port object, its operation table and the driver-wide state.
// Callers outside serial/ hold only the pointer (serial/port.h); the driver's
// own files and its tests see the fields.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "machine/machine.h"
#include "serial/port.h"

namespace tavcom {

// --- UART registers and bits the driver programs (standard 8250 layout) ---
namespace uart {
constexpr uint8_t kLcrWordLength = 0x03;  // bits 0-1: data bits - 5
constexpr uint8_t kLcrStopBits = 0x04;    // 2 stop bits (1.5 with 5 data bits)
constexpr uint8_t kLcrParity = 0x38;      // bits 3-5: parity enable, even, stick
constexpr uint8_t kLcrBreak = 0x40;       // hold the line in the spacing state
constexpr uint8_t kLcrDlab = 0x80;        // registers 0 and 1 address the divisor latch

constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // on PCs: connects the UART's interrupt line to the PIC
constexpr uint8_t kMcrLoop = 0x10;

constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrThre = 0x20;  // transmit holding register empty

constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;

constexpr uint8_t kIirNonePending = 0x01;
}  // namespace uart

// --- Interrupt sources: IER bits, each the value of the queue kind that switches it on ---
constexpr uint16_t kIntRx = kQueueRx;
constexpr uint16_t kIntTx = kQueueTx;
constexpr uint16_t kIntLineStatus = kQueueLineStatus;
constexpr uint16_t kIntModemStatus = kQueueModemStatus;
constexpr uint16_t kIntAll = 0x0F;

// --- Echo flags of the transmit options ---
constexpr uint16_t kEchoHookA = 0x10;
constexpr uint16_t kEchoWait = 0x20;
constexpr uint16_t kEchoHookB = 0x40;
constexpr uint16_t kEchoHookC = 0x80;

constexpr uint16_t kEscKey = 0x011B;
constexpr int kPortTableSize = 32;
constexpr int kIrqSlotCount = 4;

// --- Operation types ---
using PortHandler = void (*)(SerialPort* port);
using ReadyOp = int16_t (*)(SerialPort* port);
using GetByteOp = int16_t (*)(SerialPort* port);
using PutByteOp = int16_t (*)(int16_t byte, SerialPort* port);
using SetParamOp = int16_t (*)(int16_t code, int16_t value, SerialPort* port);
using GetParamOp = int16_t (*)(int16_t code, SerialPort* port);
using ControlOp = int16_t (*)(int16_t code, int32_t value, SerialPort* port);
using SetOptionHookOp = int16_t (*)(int16_t code, int32_t value, SerialPort* port);
using GetOptionHookOp = int32_t (*)(int16_t code, SerialPort* port);
using SetBaudOp = int16_t (*)(int32_t rate, SerialPort* port);
using GetBaudOp = int32_t (*)(SerialPort* port);
using InstallQueueOp = int16_t (*)(int16_t type, uint16_t size, PortHandler handler, SerialPort* port);
using RemoveQueueOp = int16_t (*)(int16_t type, SerialPort* port);
using ReleaseOp = int16_t (*)(SerialPort* port);
using IntsOp = int16_t (*)(uint16_t bits, SerialPort* port);

// A ring buffer shared with the interrupt service. Each index has one writer;
// the other side only reads it, so atomics are all the locking there is.
struct ByteQueue {
    uint8_t* buffer;
    std::atomic<uint16_t> writeIndex;
    std::atomic<uint16_t> readIndex;
    uint16_t size;
};

// Positions in SerialPort::reg, the port's register addresses.
enum RegIndex : uint8_t {
    kRegRbr,  // receive buffer, base+0
    kRegThr,  // transmit holding, base+0
    kRegIer,  // interrupt enable, base+1
    kRegIir,  // interrupt identification, base+2
    kRegLcr,  // line control, base+3
    kRegMcr,  // modem control, base+4
    kRegLsr,  // line status, base+5
    kRegMsr,  // modem status, base+6
};

// Handler table order = the UART's IIR cause codes 0, 2, 4, 6.
enum HandlerIndex { kModemStatusHandler = 0, kTxHandler = 1, kRxHandler = 2, kLineStatusHandler = 3 };

struct SerialPort {
    ByteQueue rxQueue;
    ByteQueue txQueue;
    std::array<PortHandler, 4> handlers;
    uint16_t highWater;
    uint16_t lowWater;
    std::atomic<uint16_t> flowState;  // set by the interrupt service, waited on by the main line
    uint16_t flowMode;
    uint16_t xonChar;
    uint16_t xoffChar;
    uint16_t base;
    uint8_t lastModemStatus;
    uint8_t lastLineStatus;
    std::atomic<uint16_t> txActive;   // bit 0: the transmit handler runs the queue
    std::atomic<uint16_t> txKick;     // bit 0: the interrupt service should call the transmit handler
    uint16_t picPort;
    platform::InterruptRoutine savedVector;
    uint16_t irqShared;
    // rbr, thr, ier, iir, lcr, mcr, lsr, msr
    std::array<uint16_t, 8> reg;
    // ier, iir, lcr, mcr, lsr, msr as found when the port was opened
    std::array<uint8_t, 6> savedUart;
    uint16_t dataPort;
    ReadyOp rxReady;
    ReadyOp txReady;
    GetByteOp getByte;
    PutByteOp putByte;
    EchoHook echoHookA;
    EchoHook echoHookB;
    EchoHook echoHookC;
    PortHandler startTx;
    int16_t dataBits;
    int16_t parity;
    int16_t stopBits;
    int32_t baud;
    int16_t dtr;
    int16_t rts;
    int16_t out1;
    int16_t out2;
    uint16_t vector;
    uint16_t irq;
    uint16_t answerTimeout;
    // transmit options
    uint16_t optionsActive;
    TxFilter txFilter;
    uint16_t newlineMode;
    uint16_t caseMode;
    uint16_t stripHigh;
    uint16_t charDelay;
    uint16_t pauseDuration;
    uint16_t pauseChar;
    uint16_t specialDelay;
    uint16_t specialChar;
    uint16_t echoFlags;
    uint16_t abortKey;
    int16_t tableIndex;
    uint16_t registered;
    int32_t savedBaud;
    platform::InterruptRoutine interruptEntry;
    uint16_t installedSources;
    ReadyOp directTxReady;
    PutByteOp directPutByte;
    ReadyOp directRxReady;
    GetByteOp directGetByte;
    uint16_t prevChar;
    uint16_t followUp;
    // the operation table
    SetParamOp setParam;
    GetParamOp getParam;
    ControlOp control;
    SetOptionHookOp setOptionHook;
    GetOptionHookOp getOptionHook;
    SetBaudOp setBaud;
    GetBaudOp getBaud;
    InstallQueueOp installQueue;
    RemoveQueueOp removeQueue;
    ReleaseOp release;
    IntsOp enableInts;
    IntsOp disableInts;
};

inline uint8_t ReadReg(const SerialPort* port, RegIndex reg) { return platform::InPort(port->reg[reg]); }
inline void WriteReg(const SerialPort* port, RegIndex reg, uint8_t value) { platform::OutPort(port->reg[reg], value); }

// --- Driver-wide state ---
extern std::array<SerialPort*, kPortTableSize> PortTable;
extern int16_t PortCount;
extern bool SaveUartState;
extern bool HookBreakKeys;
// The Ctrl-Break (0x1B) and Ctrl-C (0x23) vectors that hooking replaced; null
// until the first hook, and kept after unhooking.
extern std::array<platform::InterruptRoutine, 2> SavedBreakVectors;
// Read by the interrupt entry routines, written by attach and detach.
extern std::array<std::atomic<SerialPort*>, kIrqSlotCount> IrqSlots;

// --- Routines shared between the driver's files ---
int16_t UartSetBaud(int32_t rate, SerialPort* port);
int32_t UartGetBaud(SerialPort* port);
int16_t UartInstallQueue(int16_t type, uint16_t size, PortHandler handler, SerialPort* port);
int16_t UartRemoveQueue(int16_t type, SerialPort* port);
int16_t UartControl(int16_t code, int32_t value, SerialPort* port);
int16_t UartEnableInts(uint16_t bits, SerialPort* port);
int16_t UartDisableInts(uint16_t bits, SerialPort* port);
int16_t DirectRxReady(SerialPort* port);
int16_t DirectTxReady(SerialPort* port);
int16_t DirectGetByte(SerialPort* port);
int16_t DirectPutByte(int16_t byte, SerialPort* port);
uint8_t MaskToDataBits(uint8_t byte, const SerialPort* port);

// Built-in handlers and queue slot routines.
void RxHandler(SerialPort* port);
void TxHandler(SerialPort* port);
void LineStatusHandler(SerialPort* port);
void ModemStatusHandler(SerialPort* port);
int16_t RxQueueCount(SerialPort* port);
int16_t RxQueueGet(SerialPort* port);
int16_t TxQueueFree(SerialPort* port);
int16_t TxQueuePut(int16_t byte, SerialPort* port);
void TxKick(SerialPort* port);

// The PC's two 8259 interrupt controllers: command ports, and the command that
// ends an interrupt. Each controller's mask register is at its port + 1.
constexpr uint16_t kPicMaster = 0x20;  // IRQ 0-7
constexpr uint16_t kPicSlave = 0xA0;   // IRQ 8-15
constexpr uint8_t kPicEndOfInterrupt = 0x20;

// Interrupt vector arithmetic of the PC.
constexpr uint16_t IrqVector(int irq) { return irq < 8 ? uint16_t(irq + 8) : uint16_t(irq + 0x68); }
constexpr uint16_t IrqController(int irq) { return irq < 8 ? kPicMaster : kPicSlave; }

}  // namespace tavcom
