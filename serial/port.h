// The 8250 UART driver's public operations. The port object and its operation
// table are in serial/serial_port.h; callers outside serial/ only hold the pointer.
#pragma once

#include <cstdint>

namespace tavcom {

struct SerialPort;

// A routine that sees every byte sent (echo hooks) or replaces it (transmit filter).
using EchoHook = void (*)(int16_t byte);
using TxFilter = int16_t (*)(int16_t byte);

// Opening and the parameter interface.
SerialPort* PortOpen(uint16_t base, int16_t dataBits, int16_t parity, int16_t stopBits, int32_t baud);
int16_t PortClose(SerialPort* port);
int16_t PortSetParam(int16_t code, int16_t value, SerialPort* port);
int16_t PortGetParam(int16_t code, SerialPort* port);
int16_t PortSetDtr(int16_t value, SerialPort* port);
int16_t PortSetRts(int16_t value, SerialPort* port);
int16_t PortGetDsr(SerialPort* port);
int16_t PortGetCts(SerialPort* port);
int16_t PortGetDcd(SerialPort* port);
int16_t PortGetRi(SerialPort* port);
int32_t PortGetBaud(SerialPort* port);
int16_t PortRegister(SerialPort* port);
int16_t PortUnregister(SerialPort* port);
int16_t PortSetDataBits(int16_t value, SerialPort* port);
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

// Interrupt service and queues.
int16_t PortInstallQueue(int16_t type, uint16_t size, void (*handler)(SerialPort*), SerialPort* port);
int16_t PortRemoveQueue(int16_t type, SerialPort* port);
int16_t PortAttachIrq(int16_t irq, void (*entry)(), SerialPort* port);
int16_t PortDetachIrq(SerialPort* port);
int16_t PortEnableInts(uint16_t bits, SerialPort* port);
int16_t PortDisableInts(uint16_t bits, SerialPort* port);
int16_t PicEnableIrq(int16_t irq, int16_t enable);
int16_t PortSetIer(uint16_t bits, bool on, SerialPort* port);
// Flow mode and water marks (codes 89, 95, 97, 98) through the port's control slot.
int16_t PortControl(int16_t code, int32_t value, SerialPort* port);

// Clock and receive side.
uint32_t MsClock();
void PortDelay(uint32_t ms);
int16_t PortWaitByte(int16_t wanted, uint32_t timeout, SerialPort* port);
int16_t PortDrainRx(uint16_t count, SerialPort* port);
int16_t PortGetByte(SerialPort* port);
int16_t PortRxReady(SerialPort* port);
int16_t PortClearTx(SerialPort* port);
bool KeyCheckAbort(uint16_t key);

// Transmission.
int16_t PortPutByte(int16_t byte, SerialPort* port);
int16_t PortPutString(const char* text, SerialPort* port);
void PortTxRaw(int16_t byte, SerialPort* port);
int16_t PortSetOption(int16_t code, int32_t value, SerialPort* port);
int32_t PortGetOption(int16_t code, SerialPort* port);
// Echo hooks B (code 4) and C (code 8) take a routine, which a 32-bit option
// value cannot carry here: this sets flag and routine together (null: off).
int16_t PortSetEchoHook(int16_t code, EchoHook hook, SerialPort* port);
// The transmit filter applied to each byte the full transmit path sends (null: none).
void PortSetTxFilter(TxFilter filter, SerialPort* port);
// The default echo hook A: the byte to standard output.
void ScreenEcho(int16_t byte);

}  // namespace tavcom
