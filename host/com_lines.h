// What COM1 and COM2 stand for on this host: the names, the devices behind
// them, who holds them, and the listing of the machine's serial devices.
#pragma once

#include <memory>
#include <string>

namespace tavcom::platform {

class HostLine;

// What COM1 or COM2 stands for, and what the host can tell about it before
// it is opened. Nothing here opens, locks or changes the line.
struct ComLineProbe {
    std::string variable;  // "TAVCOM_COM1"
    std::string setting;   // the variable's value (or the name set by UseComLine); empty: unset
    std::string name;      // the device or network address, without ",local"
    bool local = false;    // ",local": the modem lines are not trusted
    bool exclusive = false;  // ",exclusive": refused while another program has it open
    bool network = false;  // tcp: or rfc2217:
    bool modemLines = true;  // the line reports DSR, CTS, DCD, RI (raw tcp: does not)
    bool exists = true;      // a device: something is there at that name
    bool console = false;    // the kernel writes its console there
    bool mayOpen = true;     // this user may open it for reading and writing
    std::string accessAdvice;  // when not: the device's group and how to join it
    std::string holder;        // who holds its lock ("process 42 (minicom)"); empty: nobody known
    std::string lockProblem;   // a lock file that keeps every program off until it is removed: what it is
    std::string lockFix;       // and the command that removes it
    std::string openBeside;    // who has it open without a lock ("process 42 (socat)"); empty: nobody seen
    std::string details;       // the device's line of --ports; empty when it has none
    std::string present;       // when it is not there (Windows: not listed): the serial devices that are
};
ComLineProbe ProbeComLine(int com);
// From now on COM1 or COM2 stands for this line (as TAVCOM_COMn would name
// it) instead of what the environment says; empty: the environment again.
void UseComLine(int com, const std::string& line);

// What COM1 (com 1) or COM2 (com 2) stands for: UseComLine's line, else
// TAVCOM_COMn, else the default device.
struct ComLineName {
    std::string variable;  // "TAVCOM_COM1"
    std::string setting;   // as given; empty: the default
    std::string name;      // without ",local"
    bool local = false;
    bool exclusive = false;  // ",exclusive"
    bool network = false;  // tcp: or rfc2217:
    bool raw = false;      // tcp:
};
ComLineName NameComLine(int com);
// Backend: fills in what the host knows of the device probe.name.
void ProbeSerialDevice(ComLineProbe& probe);

// The host line behind COM1 (com 1) or COM2 (com 2) from the environment.
std::shared_ptr<HostLine> OpenDeviceLine(int com, std::string& error);
// Backend: the device COM1 or COM2 names when the environment names none, and
// a serial device (or the host's stand-in for one) by name.
std::string DefaultDeviceName(int com);
// Backend: why that default device must not be used when nobody named it (the
// kernel writes its console there, or the machine has no such device), or
// empty.
std::string DefaultDeviceProblem(int com, const std::string& device);
// exclusive: refused while another program has the device open.
std::shared_ptr<HostLine> OpenSerialDevice(const std::string& name, bool local, bool exclusive, std::string& error);

// Who keeps a serial device from this program, and how, as far as this user
// can see: a UUCP lock file of another process (under the name given or the
// device's own, see TAVCOM_LOCK_DIR), else a flock on the device, else a
// process with it open. A pty's far side is held open by the program on its
// master (a simulator, ser2net) without locking it: the open-descriptor look
// names that one, so it comes last.
struct DeviceHolder {
    enum class How {
        Nobody,
        LockFile,      // a UUCP lock file names the holder
        Flock,         // a flock (or fcntl lock) on the device
        Open,          // held open; no lock says by whom
        NotALockFile,  // something else stands at the lock's path (what)
        StaleLock,     // a lock of a process that has ended (pid), which this user may not remove
    };
    How how = How::Nobody;
    int pid = 0;           // the holder; 0 when no process is known
    std::string name;      // its command name, when it can be read
    std::string lockPath;  // LockFile, NotALockFile, StaleLock: that path
    std::string what;      // NotALockFile: "a directory", "a symbolic link to /dev/zero";
                           // LockFile that cannot be read: "owner root, mode 0600"
};
DeviceHolder FindDeviceHolder(const std::string& path);

// `tavcom --ports`: prints one line per serial device of the machine to
// standard output (json: a JSON array of one object per device instead); 0,
// or 1 when standard output could not take it.
int ListSerialPorts(bool json);

}  // namespace tavcom::platform
