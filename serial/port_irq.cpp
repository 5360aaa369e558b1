// Interrupt service: queues, per-cause handlers, interrupt sources, the IRQ
// hook-up at the 8259 and the vector table, and flow control.
#include <new>

#include "serial/serial_port.h"

namespace tavcom {

using platform::InPort;
using platform::InterruptsOff;
using platform::InterruptsOn;
using platform::OutPort;

std::array<std::atomic<SerialPort*>, kIrqSlotCount> IrqSlots{};

namespace {

// The low 8 bits of the flow characters are what the line carries.
bool SameChar(uint8_t byte, uint16_t flowChar) { return byte == uint8_t(flowChar); }

uint16_t Advance(uint16_t index, uint16_t size) {
    uint16_t next = uint16_t(index + 1);
    return next >= size ? 0 : next;
}

void FreeQueue(ByteQueue& queue) {
    delete[] queue.buffer;
    queue.buffer = nullptr;
    queue.writeIndex = 0;
    queue.readIndex = 0;
    queue.size = 0;
}

int16_t AllocateQueue(ByteQueue& queue, uint16_t size) {
    auto* buffer = new (std::nothrow) uint8_t[size]();
    if (buffer == nullptr) return kPortNoMemory;
    delete[] queue.buffer;  // a second install of the same type replaces the first
    queue.buffer = buffer;
    queue.readIndex = 0;
    queue.writeIndex = 0;
    queue.size = size;
    return kPortOk;
}

// Input flow control stopped the peer; once the reader has taken the queue
// below the low-water mark, let it send again the way it was stopped.
void ReleaseInputFlow(SerialPort* port) {
    uint16_t stopped = port->flowState.load() & kFlowInMask;
    if (stopped == 0 || RxQueueCount(port) >= port->lowWater) return;
    InterruptsOff();
    stopped = port->flowState.fetch_and(uint16_t(~kFlowInMask)) & kFlowInMask;
    if (stopped & kFlowInRts) WriteReg(port, kRegMcr, ReadReg(port, kRegMcr) | uart::kMcrRts);
    if (stopped & kFlowInDtr) WriteReg(port, kRegMcr, ReadReg(port, kRegMcr) | uart::kMcrDtr);
    InterruptsOn();
    if (stopped & kFlowInXonXoff) PortTxRaw(int16_t(uint8_t(port->xonChar)), port);
}

// The dispatch loop of an interrupt entry routine. Entry 0 also feeds the
// transmitter whenever THR is empty after a receive or line-status cause, so a
// full-duplex burst keeps the transmit chain going without waiting for the
// lower-priority THRE report.
template <bool kFeedTransmitterAfterRx>
void ServicePort(int slot) {
    SerialPort* port = IrqSlots[slot].load();
    while (port != nullptr) {
        uint8_t iir = ReadReg(port, kRegIir);
        if (iir & uart::kIirNonePending) break;
        int cause = (iir & 7) / 2;
        PortHandler handler = port->handlers[cause];
        if (handler != nullptr) {
            handler(port);
        } else {
            // A source switched on by a direct IER write has no handler: read
            // the register that clears the cause, or this loop never ends.
            switch (cause) {
                case kModemStatusHandler: (void)ReadReg(port, kRegMsr); break;
                case kRxHandler: (void)ReadReg(port, kRegRbr); break;
                case kLineStatusHandler: (void)ReadReg(port, kRegLsr); break;
                default: break;  // the IIR read that reported THRE cleared it
            }
        }
        port = IrqSlots[slot].load();
        if (port == nullptr) break;
        if constexpr (kFeedTransmitterAfterRx) {
            if ((cause == kRxHandler || cause == kLineStatusHandler) && (ReadReg(port, kRegLsr) & uart::kLsrThre)) {
                if (port->handlers[kTxHandler] != nullptr) port->handlers[kTxHandler](port);
                port = IrqSlots[slot].load();
                continue;
            }
        }
        if (port->txKick.fetch_and(uint16_t(~1u)) & 1) {
            if (port->handlers[kTxHandler] != nullptr) port->handlers[kTxHandler](port);
            port = IrqSlots[slot].load();
        }
    }
}

template <int kSlot>
void IrqEntry() {
    InterruptsOn();  // other interrupts may nest
    ServicePort<kSlot == 0>(kSlot);
    InterruptsOff();
    SerialPort* port = IrqSlots[kSlot].load();
    if (port != nullptr && port->irqShared == 1 && port->savedVector != nullptr) port->savedVector();
    OutPort(kPicMaster, kPicEndOfInterrupt);
    if (port != nullptr && port->picPort == kPicSlave) OutPort(kPicSlave, kPicEndOfInterrupt);
}

constexpr std::array<platform::InterruptRoutine, kIrqSlotCount> kIrqEntries = {IrqEntry<0>, IrqEntry<1>, IrqEntry<2>,
                                                                               IrqEntry<3>};

}  // namespace

// --- Built-in handlers (interrupt time) ---

void RxHandler(SerialPort* port) {
    ByteQueue& q = port->rxQueue;
    do {
        uint8_t byte = ReadReg(port, kRegRbr);
        bool store = true;
        if (port->flowMode & kFlowOutXonXoff) {
            if (SameChar(byte, port->xoffChar)) {
                port->flowState.fetch_or(kFlowOutXonXoff);
                store = false;
            } else if (uint8_t(port->xonChar) == 0 || SameChar(byte, port->xonChar)) {
                port->flowState.fetch_and(uint16_t(~kFlowOutXonXoff));
                port->txKick.fetch_or(1);
                store = false;
            }
        }
        if (store && q.buffer != nullptr) {
            uint16_t w = q.writeIndex.load(std::memory_order_relaxed);
            uint16_t r = q.readIndex.load(std::memory_order_acquire);
            uint16_t next = Advance(w, q.size);
            if (port->flowMode & kFlowInMask) {
                if (port->flowState.load() & kFlowInMask) {
                    if (port->flowMode & kFlowInDiscard) store = false;
                } else if ((w >= r && w - r > port->highWater) || (w < r && r - w < port->lowWater)) {
                    if (port->flowMode & kFlowInXonXoff) {
                        WriteReg(port, kRegThr, uint8_t(port->xoffChar));
                        port->flowState.fetch_or(kFlowInXonXoff);
                    }
                    if (port->flowMode & kFlowInRts) {
                        WriteReg(port, kRegMcr, ReadReg(port, kRegMcr) & ~uart::kMcrRts);
                        port->flowState.fetch_or(kFlowInRts);
                    }
                    if (port->flowMode & kFlowInDtr) {
                        WriteReg(port, kRegMcr, ReadReg(port, kRegMcr) & ~uart::kMcrDtr);
                        port->flowState.fetch_or(kFlowInDtr);
                    }
                }
            }
            if (store) {
                q.buffer[w] = byte;
                // A full queue keeps its oldest bytes: the slot is overwritten
                // by the next byte because the index does not move.
                if (next != r) q.writeIndex.store(next, std::memory_order_release);
            }
        }
    } while (ReadReg(port, kRegLsr) & uart::kLsrDataReady);
}

void TxHandler(SerialPort* port) {
    ByteQueue& q = port->txQueue;
    uint16_t r = q.readIndex.load(std::memory_order_relaxed);
    if (r == q.writeIndex.load(std::memory_order_acquire)) {
        port->txActive.fetch_and(uint16_t(~1u));
        return;
    }
    if (port->flowState.load() & kFlowOutMask) return;
    WriteReg(port, kRegThr, q.buffer[r]);
    q.readIndex.store(Advance(r, q.size), std::memory_order_release);
}

void LineStatusHandler(SerialPort* port) {
    port->lastLineStatus = ReadReg(port, kRegLsr);
    if (port->lastLineStatus & uart::kLsrDataReady) (void)ReadReg(port, kRegRbr);
}

void ModemStatusHandler(SerialPort* port) {
    uint8_t msr = ReadReg(port, kRegMsr);
    port->lastModemStatus = msr;
    if (port->flowMode & kFlowOutCts) {
        if (msr & uart::kMsrCts) {
            port->flowState.fetch_and(uint16_t(~kFlowOutCts));
            port->txKick.fetch_or(1);
        } else {
            port->flowState.fetch_or(kFlowOutCts);
        }
    }
    if (port->flowMode & kFlowOutDsr) {
        if (msr & uart::kMsrDsr) {
            port->flowState.fetch_and(uint16_t(~kFlowOutDsr));
            port->txKick.fetch_or(1);
        } else {
            port->flowState.fetch_or(kFlowOutDsr);
        }
    }
}

// --- Queue slot routines ---

int16_t RxQueueCount(SerialPort* port) {
    const ByteQueue& q = port->rxQueue;
    int32_t w = q.writeIndex.load(std::memory_order_acquire);
    int32_t r = q.readIndex.load(std::memory_order_relaxed);
    return int16_t(w < r ? w - r + q.size : w - r);
}

int16_t RxQueueGet(SerialPort* port) {
    ByteQueue& q = port->rxQueue;
    uint16_t r = q.readIndex.load(std::memory_order_relaxed);
    uint8_t byte = q.buffer[r];
    q.readIndex.store(Advance(r, q.size), std::memory_order_release);
    platform::MainLineProgress();
    ReleaseInputFlow(port);
    return MaskToDataBits(byte, port);
}

int16_t TxQueueFree(SerialPort* port) {
    const ByteQueue& q = port->txQueue;
    int32_t w = q.writeIndex.load(std::memory_order_relaxed);
    int32_t r = q.readIndex.load(std::memory_order_acquire);
    return int16_t(w >= r ? r - w - 1 + q.size : r - w - 1);
}

int16_t TxQueuePut(int16_t byte, SerialPort* port) {
    ByteQueue& q = port->txQueue;
    uint16_t w = q.writeIndex.load(std::memory_order_relaxed);
    q.buffer[w] = uint8_t(byte);
    q.writeIndex.store(Advance(w, q.size), std::memory_order_release);
    if (port->txActive.load() == 0) TxKick(port);
    return kPortOk;
}

void TxKick(SerialPort* port) {
    InterruptsOff();
    ByteQueue& q = port->txQueue;
    uint16_t r = q.readIndex.load(std::memory_order_relaxed);
    if (port->txActive.load() == 0 && (port->flowState.load() & kFlowOutMask) == 0 &&
        r != q.writeIndex.load(std::memory_order_acquire)) {
        while (!port->directTxReady(port)) {
        }
        uint8_t byte = q.buffer[r];
        q.readIndex.store(Advance(r, q.size), std::memory_order_release);
        port->directPutByte(byte, port);
        port->txActive.fetch_or(1);
    }
    InterruptsOn();
}

// --- Slots ---

int16_t UartInstallQueue(int16_t type, uint16_t size, PortHandler handler, SerialPort* port) {
    InterruptsOff();
    int16_t result = kPortOk;
    uint16_t bits = 0;
    switch (QueueKind(type)) {
        case kQueueRx:
            // A ring of fewer than two bytes can hold nothing and its index
            // arithmetic would step past the buffer.
            if (size < 2) {
                result = kPortUnsupported;
                break;
            }
            port->handlers[kRxHandler] = handler ? handler : RxHandler;
            result = AllocateQueue(port->rxQueue, size);
            if (result != kPortOk) break;
            if (port->highWater == 0) port->highWater = uint16_t((size / 10) * 8);
            if (port->lowWater == 0) port->lowWater = uint16_t((size / 10) * 2);
            port->rxReady = RxQueueCount;
            port->getByte = RxQueueGet;
            bits = kIntRx;
            break;
        case kQueueTx:
            if (size < 2) {
                result = kPortUnsupported;
                break;
            }
            port->handlers[kTxHandler] = handler ? handler : TxHandler;
            result = AllocateQueue(port->txQueue, size);
            if (result != kPortOk) break;
            port->putByte = TxQueuePut;
            port->txReady = TxQueueFree;
            port->startTx = TxKick;
            bits = kIntTx;
            break;
        case kQueueLineStatus:
            port->handlers[kLineStatusHandler] = handler ? handler : LineStatusHandler;
            bits = kIntLineStatus;
            break;
        case kQueueModemStatus:
            port->handlers[kModemStatusHandler] = handler ? handler : ModemStatusHandler;
            bits = kIntModemStatus;
            break;
        default: result = kPortUnsupported; break;
    }
    if (result == kPortOk) PortSetIer(bits, true, port);
    InterruptsOn();
    return result;
}

int16_t UartRemoveQueue(int16_t type, SerialPort* port) {
    InterruptsOff();
    int16_t result = kPortOk;
    uint16_t bits = 0;
    switch (QueueKind(type)) {
        case kQueueLineStatus:
            if (port->handlers[kLineStatusHandler] == nullptr) {
                result = kPortUnsupported;
                break;
            }
            port->handlers[kLineStatusHandler] = nullptr;
            bits = kIntLineStatus;
            break;
        case kQueueRx:
            if (port->handlers[kRxHandler] == nullptr) {
                result = kPortUnsupported;
                break;
            }
            port->handlers[kRxHandler] = nullptr;
            FreeQueue(port->rxQueue);
            port->rxReady = port->directRxReady;
            port->getByte = port->directGetByte;
            bits = kIntRx;
            break;
        case kQueueTx:
            if (port->handlers[kTxHandler] == nullptr) {
                result = kPortUnsupported;
                break;
            }
            port->handlers[kTxHandler] = nullptr;
            FreeQueue(port->txQueue);
            port->putByte = port->directPutByte;
            port->txReady = port->directTxReady;
            port->startTx = nullptr;  // nothing left to start
            bits = kIntTx;
            break;
        case kQueueModemStatus:
            if (port->handlers[kModemStatusHandler] == nullptr) {
                result = kPortUnsupported;
                break;
            }
            port->handlers[kModemStatusHandler] = nullptr;
            bits = kIntModemStatus;
            break;
        default: result = kPortUnsupported; break;
    }
    if (result == kPortOk) {
        PortSetIer(bits, false, port);
        bool none = true;
        for (PortHandler h : port->handlers) none = none && h == nullptr;
        if (none) {
            PortSetParam(kParamOut2, 0, port);
            PortDetachIrq(port);
        }
    }
    InterruptsOn();
    return result;
}

int16_t PortSetIer(uint16_t bits, bool on, SerialPort* port) {
    uint8_t ier = ReadReg(port, kRegIer);
    if (on) {
        port->installedSources |= bits;
        WriteReg(port, kRegIer, uint8_t(ier | bits));
        // Some 8250s lose the THRE interrupt of the first write when only the
        // transmit source is enabled; the second write raises it again.
        if (bits == kIntTx) WriteReg(port, kRegIer, uint8_t(ier | bits));
        PortSetParam(kParamOut2, 1, port);
    } else {
        port->installedSources &= uint16_t(~bits);
        WriteReg(port, kRegIer, uint8_t(ier & ~bits));
    }
    // Clear whatever is pending; a byte waiting now is lost.
    do {
        (void)ReadReg(port, kRegLsr);
        (void)ReadReg(port, kRegRbr);
        (void)ReadReg(port, kRegMsr);
    } while (!(ReadReg(port, kRegIir) & uart::kIirNonePending));
    return kPortOk;
}

int16_t UartEnableInts(uint16_t bits, SerialPort* port) { return PortSetIer(bits, true, port); }
int16_t UartDisableInts(uint16_t bits, SerialPort* port) { return PortSetIer(bits, false, port); }

int16_t UartControl(int16_t code, int32_t value, SerialPort* port) {
    switch (code) {
        case kControlFlowMode:
            if (value != 0) {
                port->flowMode |= uint16_t(value >> 4);
            } else {
                port->flowMode &= uint16_t(~kFlowOutMask);
            }
            return kPortOk;
        case kControlReserved: return kPortOk;
        case kControlHighWater:
            if (value >= 0 && value <= 100) {
                uint16_t h = uint16_t((port->rxQueue.size / 100) * value);
                if (h > port->lowWater) port->highWater = h;
            }
            return kPortOk;
        case kControlLowWater:
            if (value >= 0 && value <= 100) {
                uint16_t l = uint16_t((port->rxQueue.size / 100) * value);
                if (l <= port->highWater) port->lowWater = l;
            }
            return kPortOk;
        default: return kPortUnsupported;
    }
}

// --- Public operations ---

int16_t PortInstallQueue(int16_t type, uint16_t size, void (*handler)(SerialPort*), SerialPort* port) {
    return port->installQueue(type, size, handler, port);
}
int16_t PortRemoveQueue(int16_t type, SerialPort* port) { return port->removeQueue(type, port); }
int16_t PortEnableInts(uint16_t bits, SerialPort* port) { return port->enableInts(bits, port); }
int16_t PortDisableInts(uint16_t bits, SerialPort* port) { return port->disableInts(bits, port); }
int16_t PortControl(int16_t code, int32_t value, SerialPort* port) { return port->control(code, value, port); }

int16_t PicEnableIrq(int16_t irq, int16_t enable) {
    uint16_t maskPort = uint16_t(IrqController(irq) + 1);
    uint8_t bit = uint8_t(1u << (irq & 7));
    uint8_t mask = InPort(maskPort);
    OutPort(maskPort, enable ? uint8_t(mask & ~bit) : uint8_t(mask | bit));
    return kPortOk;
}

int16_t PortAttachIrq(int16_t irq, void (*entry)(), SerialPort* port) {
    // Only the 16 lines of the 8259 pair have a vector.
    if (irq < 0 || irq > 15) return kPortUnsupported;
    int slot = -1;
    for (int k = 0; k < kIrqSlotCount; ++k) {
        SerialPort* expected = nullptr;
        if (IrqSlots[k].compare_exchange_strong(expected, port)) {
            slot = k;
            break;
        }
    }
    if (slot < 0) return kPortUnsupported;
    port->interruptEntry = entry ? entry : kIrqEntries[slot];
    for (SerialPort* other : PortTable) {
        // Only an attached port has an IRQ; a port never attached reads 0.
        if (other != nullptr && other != port && other->vector != 0 && other->irq == uint16_t(irq)) {
            port->irqShared |= 1;
            break;
        }
    }
    port->irq = uint16_t(irq);
    port->vector = IrqVector(irq);
    port->picPort = IrqController(irq);
    port->savedVector = platform::GetVector(uint8_t(port->vector));
    platform::SetVector(uint8_t(port->vector), port->interruptEntry);
    if (!(port->irqShared & 1)) PicEnableIrq(int16_t(irq), 1);
    return kPortOk;
}

int16_t PortDetachIrq(SerialPort* port) {
    if (port->savedVector == nullptr) return kPortUnsupported;
    for (auto& slot : IrqSlots) {
        SerialPort* expected = port;
        if (slot.compare_exchange_strong(expected, nullptr)) break;
    }
    PicEnableIrq(int16_t(port->irq), 0);
    platform::SetVector(uint8_t(port->vector), port->savedVector);
    port->vector = 0;
    port->irq = 0;
    port->savedVector = nullptr;
    port->interruptEntry = nullptr;
    return kPortOk;
}

}  // namespace tavcom
