// Placeholder until the driver lands: no port can be opened.
#include "serial/port.h"
#include "serial/platform/platform.h"

namespace tavcom {
// Answers each call of the port interface with a constant, ignoring its arguments and keeping no
// state. PortOpen gives nullptr, the calls that act on a port give a negative code, and the modem
// line queries, PortRxReady and the two put calls give 0.
SerialPort* PortOpen(uint16_t, int16_t, int16_t, int16_t, int32_t) { return nullptr; }
int16_t PortClose(SerialPort*) { return -103; }
int16_t PortSetParam(int16_t, int16_t, SerialPort*) { return -1; }
int16_t PortGetParam(int16_t, SerialPort*) { return -1; }
int16_t PortSetDtr(int16_t, SerialPort*) { return -1; }
int16_t PortSetRts(int16_t, SerialPort*) { return -1; }
int16_t PortGetDsr(SerialPort*) { return 0; }
int16_t PortGetCts(SerialPort*) { return 0; }
int16_t PortGetDcd(SerialPort*) { return 0; }
int16_t PortGetRi(SerialPort*) { return 0; }
int32_t PortGetBaud(SerialPort*) { return -1; }
int16_t PortInstallQueue(int16_t, uint16_t, void (*)(SerialPort*), SerialPort*) { return -1; }
int16_t PortRemoveQueue(int16_t, SerialPort*) { return -1; }
int16_t PortAttachIrq(int16_t, void (*)(), SerialPort*) { return -1; }
int16_t PortDetachIrq(SerialPort*) { return -1; }
// The clock stands still and PortDelay returns at once, so a loop that waits for MsClock() to
// advance would not end by time here.
uint32_t MsClock() { return 0; }
void PortDelay(uint32_t) {}
int16_t PortWaitByte(int16_t, uint32_t, SerialPort*) { return -1; }
int16_t PortDrainRx(uint16_t, SerialPort*) { return -1; }
int16_t PortGetByte(SerialPort*) { return -1; }
int16_t PortRxReady(SerialPort*) { return 0; }
int16_t PortClearTx(SerialPort*) { return -1; }
int16_t PortPutByte(int16_t, SerialPort*) { return 0; }
int16_t PortPutString(const char*, SerialPort*) { return 0; }
}  // namespace tavcom

namespace tavcom::platform {
// Not empty, so a caller that tests for an empty reason prints this text.
std::string LastLineError() { return "serial driver not built"; }
}  // namespace tavcom::platform
