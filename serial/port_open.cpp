// Port objects: opening, the port table, line settings through parameter codes,
// the divisor latch, saving and restoring the UART, break keys, the exit handler.
#include <cstdlib>
#include <new>

#include "serial/serial_port.h"

namespace tavcom {

using platform::InPort;
using platform::OutPort;

std::array<SerialPort*, kPortTableSize> PortTable{};
int16_t PortCount = 0;
bool SaveUartState = true;
bool HookBreakKeys = true;
std::array<platform::InterruptRoutine, 2> SavedBreakVectors{};

namespace {

constexpr uint8_t kBreakVector = 0x1B;  // BIOS Ctrl-Break
constexpr uint8_t kCtrlCVector = 0x23;  // DOS Ctrl-C

bool ExitHandlerRegistered = false;

// Installed on the break vectors: swallows the key.
void BreakKeyHandler() {}

// Read-modify-write of one field of LCR or MCR.
void SetField(SerialPort* port, RegIndex offset, uint8_t mask, uint8_t bits) {
    uint8_t value = ReadReg(port, offset);
    WriteReg(port, offset, uint8_t((value & ~mask) | bits));
}

int16_t SetMcrBit(SerialPort* port, uint8_t bit, int16_t value) {
    if (value != 0 && value != 1) return kPortUnsupported;
    SetField(port, kRegMcr, bit, value ? bit : 0);
    return kPortOk;
}

int16_t Bit(uint8_t value, uint8_t bit) { return (value & bit) ? 1 : 0; }

// A UART port leaves every transmit option to the generic handling.
int16_t NoOptionHook(int16_t, int32_t, SerialPort*) { return kPortUnsupported; }
int32_t NoGetOptionHook(int16_t, SerialPort*) { return -1; }

constexpr std::array<uint8_t, 2> kBreakVectors = {kBreakVector, kCtrlCVector};

void HookBreak() {
    for (size_t i = 0; i < kBreakVectors.size(); ++i) {
        if (SavedBreakVectors[i] != nullptr) continue;
        SavedBreakVectors[i] = platform::GetVector(kBreakVectors[i]);
        platform::SetVector(kBreakVectors[i], BreakKeyHandler);
    }
}

// The saved copies stay set, so a port opened later does not hook again.
void UnhookBreak() {
    for (size_t i = 0; i < kBreakVectors.size(); ++i) {
        if (platform::GetVector(kBreakVectors[i]) == BreakKeyHandler) {
            platform::SetVector(kBreakVectors[i], SavedBreakVectors[i]);
        }
    }
}

void SaveState(SerialPort* port) {
    port->savedBaud = port->getBaud(port);
    for (uint16_t i = 0; i < port->savedUart.size(); ++i) port->savedUart[i] = InPort(uint16_t(port->base + 1 + i));
}

void RestoreState(SerialPort* port) {
    // A divisor of 0 found at opening gives no rate to program back; the latch
    // is left as the run had it rather than dividing by a negative rate.
    if (port->savedBaud > 0) port->setBaud(port->savedBaud, port);
    OutPort(uint16_t(port->base + 1), port->savedUart[0]);
    OutPort(uint16_t(port->base + 3), port->savedUart[2]);
    OutPort(uint16_t(port->base + 4), port->savedUart[3]);
    OutPort(uint16_t(port->base + 5), port->savedUart[4]);
    OutPort(uint16_t(port->base + 6), port->savedUart[5]);
}

int16_t UartRelease(SerialPort* port) {
    port->removeQueue(kIntLineStatus, port);
    port->removeQueue(kIntRx, port);
    port->removeQueue(kIntTx, port);
    port->removeQueue(kIntModemStatus, port);
    // Only removing the last handler detaches; a port attached without any
    // would otherwise leave its routine on the vector and itself, freed, in
    // IrqSlots.
    if (port->savedVector != nullptr) {
        platform::InterruptsOff();
        (void)PortSetParam(kParamOut2, 0, port);
        (void)PortDetachIrq(port);
        platform::InterruptsOn();
    }
    if (SaveUartState) RestoreState(port);
    return kPortOk;
}

}  // namespace

uint8_t MaskToDataBits(uint8_t byte, const SerialPort* port) {
    switch (port->dataBits) {
        case 7: return byte & 0x7F;
        case 6: return byte & 0x3F;
        case 5: return byte & 0x1F;
        default: return byte;
    }
}

int16_t DirectRxReady(SerialPort* port) { return Bit(ReadReg(port, kRegLsr), uart::kLsrDataReady); }
int16_t DirectTxReady(SerialPort* port) { return Bit(ReadReg(port, kRegLsr), uart::kLsrThre); }
int16_t DirectGetByte(SerialPort* port) { return MaskToDataBits(InPort(port->dataPort), port); }
int16_t DirectPutByte(int16_t byte, SerialPort* port) {
    OutPort(port->dataPort, uint8_t(byte));
    return kPortOk;
}

int16_t PortSetParam(int16_t code, int16_t value, SerialPort* port) {
    if (code >= kParamFirstRegister && code <= kParamLastRegister) {
        uint16_t address = uint16_t(port->base + code);
        (void)InPort(address);  // the register is read once before it is written
        OutPort(address, uint8_t(value));
        return kPortOk;
    }
    switch (code) {
        case kParamDataBits:
            if (value < 5 || value > 8) return kPortUnsupported;
            SetField(port, kRegLcr, uart::kLcrWordLength, uint8_t(value - 5));
            return kPortOk;
        case kParamParity: {
            uint8_t bits;
            switch (value) {
                case kParityNone: bits = 0x00; break;
                case kParityOdd: bits = 0x08; break;
                case kParityEven: bits = 0x18; break;
                case kParityMark: bits = 0x28; break;
                case kParitySpace: bits = 0x38; break;
                default: return kPortUnsupported;
            }
            SetField(port, kRegLcr, uart::kLcrParity, bits);
            return kPortOk;
        }
        case kParamStopBits:
            if (value == 1) {
                SetField(port, kRegLcr, uart::kLcrStopBits, 0);
            } else if (value == 2 || value == kStopBitsOneAndHalf) {
                SetField(port, kRegLcr, uart::kLcrStopBits, uart::kLcrStopBits);
            } else {
                return kPortUnsupported;
            }
            return kPortOk;
        case kParamBreak: {
            uint8_t lcr = ReadReg(port, kRegLcr);
            WriteReg(port, kRegLcr, lcr | uart::kLcrBreak);
            PortDelay(300);
            WriteReg(port, kRegLcr, lcr & ~uart::kLcrBreak);
            return kPortOk;
        }
        case kParamDtr: return SetMcrBit(port, uart::kMcrDtr, value);
        case kParamRts: return SetMcrBit(port, uart::kMcrRts, value);
        case kParamOut1: return SetMcrBit(port, uart::kMcrOut1, value);
        case kParamOut2: return SetMcrBit(port, uart::kMcrOut2, value);
        case kParamLoop: return SetMcrBit(port, uart::kMcrLoop, value);
        default: return kPortUnsupported;  // 102, the modem inputs and the rest
    }
}

int16_t PortGetParam(int16_t code, SerialPort* port) {
    if (code >= kParamFirstRegister && code <= kParamLastRegister) return InPort(uint16_t(port->base + code));
    switch (code) {
        case kParamDataBits: return int16_t((ReadReg(port, kRegLcr) & uart::kLcrWordLength) + 5);
        case kParamParity: return int16_t((ReadReg(port, kRegLcr) & uart::kLcrParity) >> 3);
        case kParamStopBits: return int16_t(Bit(ReadReg(port, kRegLcr), uart::kLcrStopBits) + 1);
        case kParamDtr: return Bit(ReadReg(port, kRegMcr), uart::kMcrDtr);
        case kParamRts: return Bit(ReadReg(port, kRegMcr), uart::kMcrRts);
        case kParamOut1: return Bit(ReadReg(port, kRegMcr), uart::kMcrOut1);
        case kParamOut2: return Bit(ReadReg(port, kRegMcr), uart::kMcrOut2);
        case kParamCts: return Bit(ReadReg(port, kRegMsr), uart::kMsrCts);
        case kParamDcd: return Bit(ReadReg(port, kRegMsr), uart::kMsrDcd);
        case kParamDsr: return Bit(ReadReg(port, kRegMsr), uart::kMsrDsr);
        case kParamRi: return Bit(ReadReg(port, kRegMsr), uart::kMsrRi);
        case kParamLoop: return Bit(ReadReg(port, kRegMcr), uart::kMcrLoop);
        default: return kPortUnsupported;
    }
}

int16_t UartSetBaud(int32_t rate, SerialPort* port) {
    uint8_t ier = ReadReg(port, kRegIer);
    WriteReg(port, kRegIer, 0);
    // A rate of 0 or less has no divisor; the latch is left alone.
    uint16_t divisor = rate > 0 ? uint16_t(int32_t(platform::kUartClockHz) / (16 * rate)) : 0;
    uint8_t lcr = ReadReg(port, kRegLcr);
    if (rate > 0) {
        WriteReg(port, kRegLcr, lcr | uart::kLcrDlab);
        OutPort(uint16_t(port->base + 0), uint8_t(divisor & 0xFF));
        OutPort(uint16_t(port->base + 1), uint8_t(divisor >> 8));
    }
    WriteReg(port, kRegLcr, lcr & ~uart::kLcrDlab);
    WriteReg(port, kRegIer, ier);
    return kPortOk;
}

int32_t UartGetBaud(SerialPort* port) {
    uint8_t ier = ReadReg(port, kRegIer);
    WriteReg(port, kRegIer, 0);
    uint8_t lcr = ReadReg(port, kRegLcr);
    WriteReg(port, kRegLcr, lcr | uart::kLcrDlab);
    int32_t divisor = InPort(uint16_t(port->base + 1)) * 256 + InPort(uint16_t(port->base + 0));
    WriteReg(port, kRegLcr, lcr & ~uart::kLcrDlab);
    WriteReg(port, kRegIer, ier);
    return divisor == 0 ? -1 : int32_t(platform::kUartClockHz / 16) / divisor;
}

int16_t PortSetDataBits(int16_t value, SerialPort* port) {
    port->dataBits = value;
    return port->setParam(kParamDataBits, value, port);
}
int16_t PortSetParity(int16_t value, SerialPort* port) {
    port->parity = value;
    (void)port->setParam(kParamParity, value, port);
    return kPortOk;
}
int16_t PortSetStopBits(int16_t value, SerialPort* port) {
    port->stopBits = value;
    return port->setParam(kParamStopBits, value, port);
}
int16_t PortSetBaud(int32_t value, SerialPort* port) {
    port->baud = value;
    return port->setBaud(value, port);
}
int16_t PortSetLoop(int16_t value, SerialPort* port) { return port->setParam(kParamLoop, value, port); }
int16_t PortSetDtr(int16_t value, SerialPort* port) {
    port->dtr = value;
    return port->setParam(kParamDtr, value, port);
}
int16_t PortSetRts(int16_t value, SerialPort* port) {
    port->rts = value;
    return port->setParam(kParamRts, value, port);
}
int16_t PortSendBreak(int16_t value, SerialPort* port) { return port->setParam(kParamBreak, value, port); }
int16_t PortGetDataBits(SerialPort* port) { return port->getParam(kParamDataBits, port); }
int16_t PortGetParity(SerialPort* port) { return port->getParam(kParamParity, port); }
int16_t PortGetStopBits(SerialPort* port) { return port->getParam(kParamStopBits, port); }
int16_t PortGetLoop(SerialPort* port) { return port->getParam(kParamLoop, port); }
int16_t PortGetDtr(SerialPort* port) { return port->getParam(kParamDtr, port); }
int16_t PortGetRts(SerialPort* port) { return port->getParam(kParamRts, port); }
int16_t PortGetCts(SerialPort* port) { return port->getParam(kParamCts, port); }
int16_t PortGetDcd(SerialPort* port) { return port->getParam(kParamDcd, port); }
int16_t PortGetDsr(SerialPort* port) { return port->getParam(kParamDsr, port); }
int16_t PortGetRi(SerialPort* port) { return port->getParam(kParamRi, port); }
int32_t PortGetBaud(SerialPort* port) { return port->getBaud(port); }
void PortLeaveBreakKeys() { HookBreakKeys = false; }

std::string PortGoneReason(SerialPort* port) { return platform::LineGoneReason(port->base); }

int16_t PortModemLinesReal(SerialPort* port) { return platform::ModemLinesReported(port->base) ? 1 : 0; }

int32_t PortRate(SerialPort* port) { return port->baud; }
int16_t PortLineGone(SerialPort* port) { return platform::LineGoneReason(port->base).empty() ? 0 : 1; }

void PortCloseAll() {
    for (SerialPort*& entry : PortTable) {
        if (entry != nullptr) PortClose(entry);
    }
    ExitHandlerRegistered = false;
}

int16_t PortRegister(SerialPort* port) {
    if (port->registered) return kPortAlreadyRegistered;
    int index = -1;
    for (int i = 0; i < kPortTableSize; ++i) {
        if (PortTable[i] == nullptr) {
            index = i;
            break;
        }
    }
    if (index < 0) return kPortTableFull;
    PortTable[index] = port;
    port->tableIndex = int16_t(index);
    port->registered = 1;
    ++PortCount;

    (void)PortSetLoop(0, port);
    (void)PortSetDtr(port->dtr, port);
    (void)PortSetRts(port->rts, port);
    (void)PortSetBaud(port->baud, port);
    (void)PortSetParity(port->parity, port);
    (void)PortSetStopBits(port->stopBits, port);
    (void)PortSetDataBits(port->dataBits, port);

    if (port->echoHookA == nullptr) port->echoHookA = ScreenEcho;
    if (HookBreakKeys && PortCount == 1) HookBreak();
    if (!ExitHandlerRegistered) {
        // The flag stays set after PortCloseAll clears it, so atexit gets the
        // handler once per process however often the table empties.
        static bool inExitList = false;
        if (!inExitList) {
            std::atexit(PortCloseAll);
            inExitList = true;
        }
        ExitHandlerRegistered = true;
    }
    return kPortOk;
}

int16_t PortUnregister(SerialPort* port) {
    if (!port->registered) return kPortNotRegistered;
    int16_t result = port->release(port);
    PortTable[port->tableIndex] = nullptr;
    --PortCount;
    port->registered = 0;
    port->tableIndex = -1;
    if (PortCount == 0 && HookBreakKeys) UnhookBreak();
    return result;
}

int16_t PortClose(SerialPort* port) {
    int16_t result = PortUnregister(port);
    delete port;
    return result;
}

SerialPort* PortOpen(uint16_t base, int16_t dataBits, int16_t parity, int16_t stopBits, int32_t baud) {
    auto* port = new (std::nothrow) SerialPort();  // value-initialised: every field 0
    if (port == nullptr) return nullptr;

    port->base = base;
    for (uint16_t i = 0; i < 8; ++i) port->reg[i] = uint16_t(base + (i == 0 ? 0 : i - 1));
    port->dataPort = base;
    port->dataBits = dataBits;
    port->parity = parity;
    port->stopBits = stopBits;
    port->baud = baud;
    port->dtr = 1;
    port->rts = 1;
    port->out1 = 0;
    port->out2 = 0;
    port->xonChar = 17;
    port->xoffChar = 19;
    port->abortKey = kEscKey;
    port->tableIndex = -1;

    port->rxReady = port->directRxReady = DirectRxReady;
    port->txReady = port->directTxReady = DirectTxReady;
    port->getByte = port->directGetByte = DirectGetByte;
    port->putByte = port->directPutByte = DirectPutByte;
    port->setParam = PortSetParam;
    port->getParam = PortGetParam;
    port->control = UartControl;
    port->setOptionHook = NoOptionHook;
    port->getOptionHook = NoGetOptionHook;
    port->setBaud = UartSetBaud;
    port->getBaud = UartGetBaud;
    port->installQueue = UartInstallQueue;
    port->removeQueue = UartRemoveQueue;
    port->release = UartRelease;
    port->enableInts = UartEnableInts;
    port->disableInts = UartDisableInts;

    if (SaveUartState) SaveState(port);
    (void)PortSetParam(kParamOut1, 0, port);
    (void)PortSetParam(kParamOut2, 0, port);
    (void)PortSetIer(kIntAll, false, port);

    if (PortRegister(port) != kPortOk) {
        delete port;
        return nullptr;
    }
    // No UART answers at this address (an empty slot, or no host device behind
    // it): the floating bus reads 0xFF, never the line control just programmed.
    uint8_t lcr = ReadReg(port, kRegLcr);
    if (lcr == 0xFF) {
        PortClose(port);
        return nullptr;
    }
    return port;
}

}  // namespace tavcom
