// The machine's serial devices as sysfs and /dev show them: the listing of
// `tavcom --ports`, and what to tell a person whose device would not open.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/com_lines.h"
#include "host/posix/port_lock.h"

namespace tavcom::platform {

// Where the system's trees are; tests point them at a fake tree.
struct SystemRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string lockDir = LockDirectory();
};

struct SerialDevice {
    std::string device;      // "/dev/ttyUSB0" (below SystemRoots::dev)
    std::string stableName;  // its name under /dev/serial/by-id/, or empty
    std::string driver;      // "ftdi_sio", "cdc_acm", "serial"; empty when sysfs names none
    std::string usbId;       // vendor:product, "0403:6001"; empty off USB
    std::string product;     // the USB device's own name for itself
    bool console = false;    // the kernel writes its console here
};

// Every tty with a device behind it in sysfs, in name order, less UART ports
// of unknown type (sysfs type 0: no UART answers at that address, as with
// most of the /dev/ttyS* a PC's kernel makes).
std::vector<SerialDevice> FindSerialDevices(const SystemRoots& roots);

// The listing: one line per device, or a line saying there is none.
//   /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0 -> /dev/ttyUSB0: ftdi_sio, USB 0403:6001 FT232R USB UART, can open, not locked
//   /dev/ttyS0: serial, cannot open (group dialout), locked by process 4242 (minicom)
std::string DescribeSerialPorts(const SystemRoots& roots);
// The same as a JSON array of objects, one per device (`tavcom --ports --json`).
std::string DescribeSerialPortsJson(const SystemRoots& roots);

// What the host can tell about the device at probe.name before it is opened
// (tavcom --doctor).
void ProbeDevice(ComLineProbe& probe, const SystemRoots& roots);

// Further lines for a person whose device at path would not open with errno
// error (no newline at the end; empty when there is nothing to add): for
// EACCES the device's group and how to join it, for a device that is not
// there the serial devices that are.
std::string OpenFailureAdvice(const std::string& path, int error, const SystemRoots& roots);

// "<path> is in use by process N (name)" for a device another program holds
// (flock, TIOCEXCL), naming the holder as FindDeviceHolder finds it.
std::string InUseReason(const std::string& path);

// FindDeviceHolder (platform.h) with the lock files looked for in
// roots.lockDir and named below roots.dev.
DeviceHolder FindDeviceHolder(const std::string& path, const SystemRoots& roots);

// A process other than this one that has the device at path open as one
// more user of it, lock or no lock (not the far side of its pty): How::Open
// with its pid and name, or Nobody.
DeviceHolder UnlockedUser(const std::string& path);
// "process 42 (socat)", its name shown safely.
std::string HolderDescription(const DeviceHolder& holder);

// The process holding a lock on the file with that st_dev and st_ino, from
// the text of /proc/locks ("1: FLOCK  ADVISORY  WRITE 4389 00:19:4 0 EOF",
// the device's major and minor in hexadecimal); 0 when none does.
pid_t LockHolderIn(const std::string& procLocks, dev_t device, ino_t inode);

// Why COM1 or COM2 must not default to device (one below roots.dev): the
// kernel writes its console there (roots.sys/class/tty/console/active lists
// it), or it is not there; empty when it may be used.
std::string DefaultDeviceProblem(int com, const std::string& device, const SystemRoots& roots);

}  // namespace tavcom::platform
