// The 8250 UART driver's public operations. The port object and its operation
// table are in serial/serial_port.h; callers outside serial/ only hold the pointer.
#pragma once

#include <cstdint>

namespace tavcom {

struct SerialPort;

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

// Interrupt service and queues.
int16_t PortInstallQueue(int16_t type, uint16_t size, void (*handler)(SerialPort*), SerialPort* port);
int16_t PortRemoveQueue(int16_t type, SerialPort* port);
int16_t PortAttachIrq(int16_t irq, void (*entry)(), SerialPort* port);
int16_t PortDetachIrq(SerialPort* port);

// Clock and receive side.
uint32_t MsClock();
void PortDelay(uint32_t ms);
int16_t PortWaitByte(int16_t wanted, uint32_t timeout, SerialPort* port);
int16_t PortDrainRx(uint16_t count, SerialPort* port);
int16_t PortGetByte(SerialPort* port);
int16_t PortRxReady(SerialPort* port);
int16_t PortClearTx(SerialPort* port);

// Transmission.
int16_t PortPutByte(int16_t byte, SerialPort* port);
int16_t PortPutString(const char* text, SerialPort* port);

}  // namespace tavcom
