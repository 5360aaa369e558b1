// The machine's serial devices: `tavcom --ports` on a fake sysfs and /dev,
// and the reasons a device would not open (a missing device, no permission),
// as the program prints them.
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/com_lines.h"
#include "host/posix/serial_ports.h"
#include "host/posix/tty_line.h"
#include "support/child_process.h"
#include "support/program_run.h"

extern char** environ;

namespace tavcom::test {
namespace {

namespace fs = std::filesystem;
using platform::SystemRoots;

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void Link(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/tavcom_ports_XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// How a device hangs in sysfs.
enum class DeviceKind {
    UsbSerial,  // a USB serial converter: tty -> usb-serial port -> interface -> USB device
    UsbAcm,     // a CDC ACM modem: tty -> interface -> USB device
    Uart,       // a UART: tty -> serial-base port -> serial-base ctrl -> pnp device
    Virtual,    // a virtual terminal: no device
};
enum class Lock {
    None,
    Live,
    Dead,
    NoPid,
    LiveByStableName,  // under the by-id link's own name, as minicom given that name locks it
    Directory,         // a directory where the lock file would be
};

struct FakeDevice {
    const char* name;
    DeviceKind kind;
    const char* driver = "";
    const char* vendor = "";
    const char* product = "";
    const char* productName = "";
    const char* type = "";  // the tty's UART type attribute, "" for none
    const char* byId = "";
    bool console = false;
    bool node = true;  // /dev has it
    Lock lock = Lock::None;
};

// A sysfs, /dev and lock directory laid out as Linux lays them out.
class FakeMachine {
public:
    FakeMachine(const fs::path& root, const std::vector<FakeDevice>& devices, pid_t livePid, pid_t deadPid)
        : root_(root) {
        roots_.sys = (root / "sys").string();
        roots_.dev = (root / "dev").string();
        roots_.lockDir = (root / "lock").string();
        fs::create_directories(root / "sys" / "class" / "tty");
        fs::create_directories(root / "dev");
        fs::create_directories(root / "lock");
        int n = 0;
        for (const FakeDevice& d : devices) add(d, ++n, livePid, deadPid);
    }
    const SystemRoots& roots() const { return roots_; }
    std::string dev(const std::string& name) const { return roots_.dev + "/" + name; }

private:
    fs::path bus(const std::string& bus) const { return root_ / "sys" / "bus" / bus; }
    fs::path driver(const std::string& busName, const std::string& name) const {
        const fs::path d = bus(busName) / "drivers" / name;
        fs::create_directories(d);
        return d;
    }
    void attach(const fs::path& device, const std::string& busName, const std::string& driverName) const {
        fs::create_directories(device);
        Link(driver(busName, driverName), device / "driver");
        Link(bus(busName), device / "subsystem");
    }

    void add(const FakeDevice& d, int n, pid_t livePid, pid_t deadPid) {
        const fs::path sys = root_ / "sys";
        fs::path tty;
        const std::string i = std::to_string(n);
        if (d.kind == DeviceKind::UsbSerial || d.kind == DeviceKind::UsbAcm) {
            const fs::path usb = sys / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / ("1-" + i);
            Write(usb / "idVendor", std::string(d.vendor) + "\n");
            Write(usb / "idProduct", std::string(d.product) + "\n");
            if (*d.productName) Write(usb / "product", std::string(d.productName) + "\n");
            const fs::path interface = usb / ("1-" + i + ":1.0");
            attach(interface, "usb", d.driver);
            fs::path device = interface;
            if (d.kind == DeviceKind::UsbSerial) {
                device = interface / d.name;
                attach(device, "usb-serial", d.driver);
            }
            tty = device / "tty" / d.name;
            Link(device, tty / "device");
        } else if (d.kind == DeviceKind::Uart) {
            const fs::path pnp = sys / "devices" / "pnp0" / ("00:0" + i);
            attach(pnp, "pnp", d.driver);
            const fs::path ctrl = pnp / ("00:0" + i + ":0");
            attach(ctrl, "serial-base", "ctrl");
            const fs::path port = ctrl / ("00:0" + i + ":0.0");
            attach(port, "serial-base", "port");
            tty = port / "tty" / d.name;
            Link(port, tty / "device");
        } else {
            tty = sys / "devices" / "virtual" / "tty" / d.name;
            fs::create_directories(tty);
        }
        if (*d.type) Write(tty / "type", std::string(d.type) + "\n");
        Write(tty / "console", d.console ? "Y\n" : "N\n");
        Link(tty, sys / "class" / "tty" / d.name);
        if (d.node) {
            Write(root_ / "dev" / d.name, "");
            fs::permissions(root_ / "dev" / d.name, fs::perms(0660));
        }
        if (*d.byId) Link(fs::path("../..") / d.name, root_ / "dev" / "serial" / "by-id" / d.byId);
        const fs::path lock = root_ / "lock" / (std::string("LCK..") + d.name);
        switch (d.lock) {
            case Lock::None: break;
            case Lock::Live: Write(lock, HdbLockText(livePid)); break;
            case Lock::Dead: Write(lock, HdbLockText(deadPid)); break;
            case Lock::NoPid: Write(lock, ""); break;
            case Lock::LiveByStableName:
                Write(root_ / "lock" / ("LCK..serial_by-id_" + std::string(d.byId)), HdbLockText(livePid));
                break;
            case Lock::Directory: fs::create_directories(lock); break;
        }
    }

    fs::path root_;
    SystemRoots roots_;
};

const std::vector<FakeDevice> kMachine = {
    {.name = "ttyUSB0", .kind = DeviceKind::UsbSerial, .driver = "ftdi_sio", .vendor = "0403", .product = "6001",
     .productName = "FT232R USB UART", .byId = "usb-FTDI_FT232R_USB_UART_A10KZ3XQ-if00-port0"},
    {.name = "ttyUSB1", .kind = DeviceKind::UsbSerial, .driver = "pl2303", .vendor = "067b", .product = "2303",
     .byId = "usb-Prolific_PL2303-if00-port0", .lock = Lock::LiveByStableName},
    {.name = "ttyUSB2", .kind = DeviceKind::UsbSerial, .driver = "pl2303", .vendor = "067b", .product = "2303",
     .lock = Lock::Directory},
    {.name = "ttyACM0", .kind = DeviceKind::UsbAcm, .driver = "cdc_acm", .vendor = "2341", .product = "0043",
     .productName = "Arduino Uno", .byId = "usb-Arduino__www.arduino.cc__0043_7563-if00", .lock = Lock::Live},
    {.name = "ttyS0", .kind = DeviceKind::Uart, .driver = "serial", .type = "4", .console = true},
    {.name = "ttyS1", .kind = DeviceKind::Uart, .driver = "serial", .type = "0"},  // no UART at that address
    {.name = "ttyS2", .kind = DeviceKind::Uart, .driver = "serial", .type = "4", .lock = Lock::NoPid},
    {.name = "ttyS10", .kind = DeviceKind::Uart, .driver = "serial", .type = "4", .node = false, .lock = Lock::Dead},
    {.name = "tty1", .kind = DeviceKind::Virtual},
};

// kMachine, with a live process holding the locks that have one.
class MachineWithHolders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        ASSERT_GT(live.pid(), 0);
        machine.emplace(scratch.path(), kMachine, live.pid(), DeadPid());
    }
    ScratchDir scratch;
    SleepingChild live;
    std::optional<FakeMachine> machine;
};
using SerialPortListing = MachineWithHolders;
using SerialPortProbe = MachineWithHolders;

TEST_F(SerialPortListing, OneLinePerDeviceWithItsStableNameDriverAccessAndLock) {
    const std::string byId = machine->roots().dev + "/serial/by-id/";
    const std::string expected =
        byId + "usb-Arduino__www.arduino.cc__0043_7563-if00 -> " + machine->dev("ttyACM0") +
        ": cdc_acm, USB 2341:0043 Arduino Uno, can open, locked by process " + std::to_string(live.pid()) +
        " (sleep)\n" +
        machine->dev("ttyS0") + ": serial, can open, not locked, kernel console\n" +
        machine->dev("ttyS2") + ": serial, can open, locked (" + machine->roots().lockDir + "/LCK..ttyS2)\n" +
        machine->dev("ttyS10") + ": serial, cannot open (No such file or directory), not locked\n" +
        byId + "usb-FTDI_FT232R_USB_UART_A10KZ3XQ-if00-port0 -> " + machine->dev("ttyUSB0") +
        ": ftdi_sio, USB 0403:6001 FT232R USB UART, can open, not locked\n" +
        byId + "usb-Prolific_PL2303-if00-port0 -> " + machine->dev("ttyUSB1") +
        ": pl2303, USB 067b:2303, can open, locked by process " + std::to_string(live.pid()) + " (sleep)\n" +
        machine->dev("ttyUSB2") + ": pl2303, USB 067b:2303, can open, " + machine->roots().lockDir +
        "/LCK..ttyUSB2 is a directory, not a lock file\n";
    EXPECT_EQ(platform::DescribeSerialPorts(machine->roots()), expected);
}

// A by-id name too long for a lock file's name (240 characters): listed as
// not locked, not as held by a lock that cannot be there.
TEST(SerialPortLockName, LongStableNameIsNotReadAsLocked) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string byId(240, 'u');
    const FakeMachine machine(scratch.path(), {{.name = "ttyUSB0", .kind = DeviceKind::UsbSerial, .driver = "ftdi_sio",
                                                .vendor = "0403", .product = "6001", .byId = byId.c_str()}},
                              0, 0);
    EXPECT_EQ(platform::DescribeSerialPorts(machine.roots()), machine.roots().dev + "/serial/by-id/" + byId + " -> " +
                                                                  machine.dev("ttyUSB0") +
                                                                  ": ftdi_sio, USB 0403:6001, can open, not locked\n");
}

// What a USB device names itself goes into the listing escaped: a product
// name that holds a terminal's title sequence does not retitle it.
TEST(SerialPortListingText, DeviceNamesAreShownEscaped) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const FakeMachine machine(scratch.path(), {{.name = "ttyUSB0", .kind = DeviceKind::UsbSerial, .driver = "ftdi_sio",
                                                .vendor = "0403", .product = "6001",
                                                .productName = "\x1b]0;owned\x07 UART"}},
                              0, 0);
    EXPECT_EQ(platform::DescribeSerialPorts(machine.roots()),
              machine.dev("ttyUSB0") + ": ftdi_sio, USB 0403:6001 \\x1b]0;owned\\x07 UART, can open, not locked\n");
}

// COM1 and COM2 with nothing named: a default that is the kernel's console
// or that the machine lacks is refused; any other is tried.
TEST(DefaultDevice, ConsoleOrMissingDefaultIsRefused) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    SystemRoots roots;
    roots.sys = (scratch.path() / "sys").string();
    roots.dev = (scratch.path() / "dev").string();
    const fs::path active = scratch.path() / "sys" / "class" / "tty" / "console" / "active";
    const std::string advice = ": name the register's line in TAVCOM_COM1 (tavcom --ports lists this machine's serial devices)";
    const std::string console = "COM1 defaults to /dev/ttyS0, the kernel's console" + advice;
    const std::string missing = "COM1 defaults to /dev/ttyS0, which this machine does not have" + advice;
    struct Case {
        const char* name;
        const char* consoles;  // the active file's text; nullptr: no such file
        bool node;             // /dev/ttyS0 is there
        std::string problem;
    } cases[] = {
        {"the console", "ttyS0\n", true, console},
        {"one of the consoles", "tty0 ttyS0\n", true, console},
        {"another console", "tty0 ttyS1\n", true, ""},
        {"a longer name", "ttyS01\n", true, ""},
        {"no console file", nullptr, true, ""},
        {"missing", "tty0\n", false, missing},
        {"missing and the console", "ttyS0\n", false, console},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(scratch.path() / "sys", ignored);
        fs::remove_all(scratch.path() / "dev", ignored);
        fs::create_directories(roots.dev);
        if (c.consoles != nullptr) Write(active, c.consoles);
        if (c.node) Write(fs::path(roots.dev) / "ttyS0", "");
        EXPECT_EQ(platform::DefaultDeviceProblem(1, "/dev/ttyS0", roots), c.problem);
    }
    Write(active, "ttyS1\n");
    EXPECT_EQ(platform::DefaultDeviceProblem(2, "/dev/ttyS1", roots),
              "COM2 defaults to /dev/ttyS1, the kernel's console: name the register's line in TAVCOM_COM2 (tavcom "
              "--ports lists this machine's serial devices)");
}

// --ports --json: the same facts, one object per device, for a program that
// offers its user the list.
TEST_F(SerialPortListing, AsJsonOneObjectPerDevice) {
    const std::string byId = machine->roots().dev + "/serial/by-id/";
    const std::string json = platform::DescribeSerialPortsJson(machine->roots());
    const std::string arduino = byId + "usb-Arduino__www.arduino.cc__0043_7563-if00";
    EXPECT_TRUE(json.starts_with("[\n{\"device\":\"" + machine->dev("ttyACM0") + "\",\"stable_name\":\"" + arduino +
                                 "\",\"name\":\"" + arduino +
                                 "\",\"driver\":\"cdc_acm\",\"usb_id\":\"2341:0043\",\"product\":\"Arduino Uno\","
                                 "\"can_open\":true,\"cannot_open\":null,\"locked\":true,\"locked_by_pid\":" +
                                 std::to_string(live.pid()) + ",\"locked_by_name\":\"sleep\",\"console\":false},\n"))
        << json;
    EXPECT_NE(json.find("{\"device\":\"" + machine->dev("ttyS10") + "\",\"stable_name\":null,\"name\":\"" +
                        machine->dev("ttyS10") +
                        "\",\"driver\":\"serial\",\"usb_id\":null,\"product\":null,\"can_open\":false,"
                        "\"cannot_open\":\"No such file or directory\",\"locked\":false,\"locked_by_pid\":null,"
                        "\"locked_by_name\":null,\"console\":false}"),
              std::string::npos)
        << json;
    EXPECT_TRUE(json.ends_with("}\n]\n"));
    // As many objects as the listing has lines.
    const std::string text = platform::DescribeSerialPorts(machine->roots());
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n') - 2, std::count(text.begin(), text.end(), '\n'));

    SystemRoots bare;
    bare.sys = (scratch.path() / "no-sys").string();
    bare.dev = (scratch.path() / "no-dev").string();
    EXPECT_EQ(platform::DescribeSerialPortsJson(bare), "[]\n");
}

TEST_F(SerialPortListing, SaysSoWhenThereIsNone) {
    const FakeMachine none(scratch.path() / "none",
                           {{.name = "tty1", .kind = DeviceKind::Virtual},
                            {.name = "ttyS0", .kind = DeviceKind::Uart, .driver = "serial", .type = "0"}},
                           0, 0);
    EXPECT_EQ(platform::DescribeSerialPorts(none.roots()), "no serial devices found\n");
    // Nor is there a tree at all in a bare container.
    SystemRoots bare;
    bare.sys = (scratch.path() / "no-sys").string();
    bare.dev = (scratch.path() / "no-dev").string();
    EXPECT_EQ(platform::DescribeSerialPorts(bare), "no serial devices found\n");
}

TEST(SerialPortAdvice, MissingDeviceListsTheDevicesThatAreThere) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const FakeMachine machine(scratch.path(), kMachine, getpid(), DeadPid());
    const std::string d = machine.roots().dev;
    for (int error : {ENOENT, ENXIO, EIO}) {
        EXPECT_EQ(platform::OpenFailureAdvice(d + "/ttyUSB9", error, machine.roots()),
                  "serial devices here: " + d + "/ttyACM0, " + d + "/ttyS0, " + d + "/ttyS2, " + d + "/ttyS10, " + d +
                      "/ttyUSB0, " + d + "/ttyUSB1, " + d + "/ttyUSB2 (tavcom --ports tells them apart)")
            << error;
    }
    const FakeMachine empty(scratch.path() / "empty", {}, 0, 0);
    EXPECT_EQ(platform::OpenFailureAdvice(d + "/ttyUSB9", ENOENT, empty.roots()),
              "this machine shows no serial devices (is the adapter plugged in?)");
    EXPECT_EQ(platform::OpenFailureAdvice(d + "/ttyUSB9", EINVAL, machine.roots()), "");
}

// What the doctor learns of a device before it opens it: whether it is
// there (and if not, which are), the kernel's console, its --ports line and
// who holds its lock, whatever name leads to it.
TEST_F(SerialPortProbe, ConsoleMissingDeviceAndHolderBeforeOpening) {
    const std::string d = machine->roots().dev, lockDir = machine->roots().lockDir;
    const std::string byId = d + "/serial/by-id/";
    const std::string sleeper = "process " + std::to_string(live.pid()) + " (sleep)";
    const std::string present = "serial devices here: " + d + "/ttyACM0, " + d + "/ttyS0, " + d + "/ttyS2, " + d +
                                "/ttyS10, " + d + "/ttyUSB0, " + d + "/ttyUSB1, " + d +
                                "/ttyUSB2 (tavcom --ports tells them apart)";
    struct Case {
        const char* name;
        std::string device;
        bool exists, console;
        std::string holder;
        std::string details;  // its --ports line
        std::string present;
    } cases[] = {
        {"the kernel's console", d + "/ttyS0", true, true, "", d + "/ttyS0: serial, can open, not locked, kernel console",
         ""},
        {"an adapter by its stable name", byId + "usb-FTDI_FT232R_USB_UART_A10KZ3XQ-if00-port0", true, false, "",
         byId + "usb-FTDI_FT232R_USB_UART_A10KZ3XQ-if00-port0 -> " + d +
             "/ttyUSB0: ftdi_sio, USB 0403:6001 FT232R USB UART, can open, not locked",
         ""},
        {"locked by a live process", d + "/ttyACM0", true, false, sleeper,
         byId + "usb-Arduino__www.arduino.cc__0043_7563-if00 -> " + d +
             "/ttyACM0: cdc_acm, USB 2341:0043 Arduino Uno, can open, locked by " + sleeper,
         ""},
        {"locked under its stable name", byId + "usb-Prolific_PL2303-if00-port0", true, false, sleeper,
         byId + "usb-Prolific_PL2303-if00-port0 -> " + d + "/ttyUSB1: pl2303, USB 067b:2303, can open, locked by " +
             sleeper,
         ""},
        {"a lock file without a process", d + "/ttyS2", true, false, "another program (" + lockDir + "/LCK..ttyS2)",
         d + "/ttyS2: serial, can open, locked (" + lockDir + "/LCK..ttyS2)", ""},
        {"a directory where the lock file would be", d + "/ttyUSB2", true, false,
         "nobody, but " + lockDir + "/LCK..ttyUSB2 is a directory where its lock file would be",
         d + "/ttyUSB2: pl2303, USB 067b:2303, can open, " + lockDir + "/LCK..ttyUSB2 is a directory, not a lock file",
         ""},
        {"in sysfs, not in /dev", d + "/ttyS10", false, false, "", "", present},
        {"nowhere", d + "/ttyUSB9", false, false, "", "", present},
        {"a tty sysfs lists no device for", d + "/tty1", true, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.device.ends_with("/tty1")) Write(c.device, "");
        platform::ComLineProbe probe;
        probe.name = c.device;
        platform::ProbeDevice(probe, machine->roots());
        EXPECT_EQ(probe.exists, c.exists);
        EXPECT_EQ(probe.mayOpen, c.exists);
        EXPECT_EQ(probe.console, c.console);
        EXPECT_EQ(probe.holder, c.holder);
        EXPECT_EQ(probe.details, c.details);
        EXPECT_EQ(probe.present, c.present);
        EXPECT_EQ(probe.accessAdvice, "");
    }
    // With no serial device at all the advice says to plug one in.
    const FakeMachine empty(scratch.path() / "empty", {}, 0, 0);
    platform::ComLineProbe missing;
    missing.name = empty.dev("ttyUSB0");
    platform::ProbeDevice(missing, empty.roots());
    EXPECT_FALSE(missing.exists);
    EXPECT_EQ(missing.present, "this machine shows no serial devices (is the adapter plugged in?)");
    // A device this user may not open, with the advice why (root opens every device).
    if (geteuid() != 0) {
        fs::permissions(machine->dev("ttyS2"), fs::perms::none);
        platform::ComLineProbe closed;
        closed.name = machine->dev("ttyS2");
        platform::ProbeDevice(closed, machine->roots());
        EXPECT_TRUE(closed.exists);
        EXPECT_FALSE(closed.mayOpen);
        EXPECT_NE(closed.accessAdvice, "");
    }
}

// COM1 or COM2 as the doctor names it: the variable, the line without
// ",local", a network line that is not probed as a device, and a device that
// is not there.
TEST(ComLineProbe, NamedAsTheVariableWouldNameIt) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string tty = (scratch.path() / "ttyUSB0").string(), gone = (scratch.path() / "ttyUSB9").string();
    Write(tty, "");
    struct Case {
        int com;
        std::string line;
        std::string variable, name;
        bool local, network, modemLines, exists;
        bool exclusive = false;
    } cases[] = {
        {1, tty, "TAVCOM_COM1", tty, false, false, true, true},
        {2, tty + ",local", "TAVCOM_COM2", tty, true, false, true, true},
        {1, tty + ",exclusive", "TAVCOM_COM1", tty, false, false, true, true, true},
        {1, tty + ",exclusive,local", "TAVCOM_COM1", tty, true, false, true, true, true},
        {1, tty + ",local,exclusive", "TAVCOM_COM1", tty, true, false, true, true, true},
        {1, tty + ",local,local", "TAVCOM_COM1", tty + ",local", true, false, true, false},
        {1, gone, "TAVCOM_COM1", gone, false, false, true, false},
        {1, "tcp:127.0.0.1:4001", "TAVCOM_COM1", "tcp:127.0.0.1:4001", false, true, false, true},
        {1, "rfc2217:127.0.0.1:4001,local", "TAVCOM_COM1", "rfc2217:127.0.0.1:4001", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        platform::UseComLine(c.com, c.line);
        const platform::ComLineProbe probe = platform::ProbeComLine(c.com);
        platform::UseComLine(c.com, "");
        EXPECT_EQ(probe.variable, c.variable);
        EXPECT_EQ(probe.setting, c.line);
        EXPECT_EQ(probe.name, c.name);
        EXPECT_EQ(probe.local, c.local);
        EXPECT_EQ(probe.exclusive, c.exclusive);
        EXPECT_EQ(probe.network, c.network);
        EXPECT_EQ(probe.modemLines, c.modemLines);
        EXPECT_EQ(probe.exists, c.exists);
        EXPECT_EQ(probe.present.empty(), c.exists);
    }
}

// A group this session is not in, other than dialout (the advice must name
// the device's own group), or -1.
gid_t ForeignGroup(std::string& name) {
    for (const char* candidate : {"uucp", "lp", "dialout"}) {
        const group* g = getgrnam(candidate);
        if (g == nullptr || g->gr_gid == getegid()) continue;
        std::vector<gid_t> mine(size_t(std::max(getgroups(0, nullptr), 0)));
        if (!mine.empty()) mine.resize(size_t(std::max(getgroups(int(mine.size()), mine.data()), 0)));
        if (std::find(mine.begin(), mine.end(), g->gr_gid) != mine.end()) continue;
        // Listed in the group database for this user: the advice would say to log in again.
        bool listed = false;
        for (char** m = g->gr_mem; *m != nullptr; ++m) {
            const passwd* me = getpwuid(geteuid());
            listed = listed || (me != nullptr && std::string(*m) == me->pw_name);
        }
        if (listed) continue;
        name = candidate;
        return g->gr_gid;
    }
    return gid_t(-1);
}

TEST(SerialPortAdvice, PermissionDeniedNamesTheGroupAndTheFixNeedsRootToChown) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::string groupName;
    const gid_t gid = ForeignGroup(groupName);
    const fs::path device = scratch.path() / "ttyUSB0";
    Write(device, "");
    if (gid == gid_t(-1) || chown(device.c_str(), uid_t(-1), gid) != 0) GTEST_SKIP() << "needs root and a group to give the file";
    const std::string owner = getpwuid(geteuid())->pw_name;

    fs::permissions(device, fs::perms(0660));
    EXPECT_EQ(platform::OpenFailureAdvice(device.string(), EACCES, SystemRoots{}),
              device.string() + " belongs to group " + groupName + "; to use it: sudo usermod -aG " + groupName +
                  " $USER, then log out and in again");
    // A group that may not use it is no way in.
    fs::permissions(device, fs::perms(0600));
    EXPECT_EQ(platform::OpenFailureAdvice(device.string(), EACCES, SystemRoots{}),
              device.string() + " is open to its owner " + owner + " only (mode 0600, group " + groupName + ")");
}

// ------------------------------------------------------------ the program

// Runs the real program (TAVCOM_BIN) with standard output and standard error
// in files, optionally as another user.
ProgramRun RunTavcom(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  uid_t uid = uid_t(-1), gid_t gid = gid_t(-1), const char* bin = std::getenv("TAVCOM_BIN")) {
    ProgramRun r;
    if (bin == nullptr) return r;
    std::vector<std::string> store = {bin};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    // The process's own lock folder unless the case names one: a stale lock
    // in the machine's folder must not decide what a case sees.
    const bool lockDirNamed = std::any_of(env.begin(), env.end(), [](const std::string& v) {
        return v.rfind("TAVCOM_LOCK_DIR=", 0) == 0;
    });
    if (const char* locks = std::getenv("TAVCOM_LOCK_DIR"); locks != nullptr && !lockDirNamed)
        envStore.push_back(std::string("TAVCOM_LOCK_DIR=") + locks);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = (dir / "stdout").string(), errPath = (dir / "stderr").string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (uid != uid_t(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(121);
        execve(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    return r;
}

const std::string kLineError = "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n";

TEST(SerialPortProgram, PortsListsTheMachinesDevicesOnlyAsTheOnlyArgument) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    if (std::getenv("TAVCOM_BIN") == nullptr) GTEST_SKIP() << "TAVCOM_BIN is not set";
    const ProgramRun listing = RunTavcom(scratch.path(), {"--ports"}, {});
    EXPECT_EQ(listing.exitCode, 0);
    EXPECT_EQ(listing.out, platform::DescribeSerialPorts(SystemRoots{}));
    EXPECT_EQ(listing.err, "");
    // Among other arguments it is one more argument, as it always was.
    const ProgramRun job = RunTavcom(scratch.path(), {"--ports", "1"}, {});
    EXPECT_EQ(job.exitCode, 0);
    EXPECT_TRUE(job.out.starts_with("\a\nHata:01 ==> Eksik Parametre")) << job.out;
}

TEST(SerialPortProgram, MissingDeviceSaysWhichDevicesThereAre) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    if (std::getenv("TAVCOM_BIN") == nullptr) GTEST_SKIP() << "TAVCOM_BIN is not set";
    const std::string device = (scratch.path() / "ttyUSB9").string();
    const ProgramRun r = RunTavcom(scratch.path(), {"1", "000000", "99", "0", "00", "1", "st.txt", "err.txt"},
                             {"TAVCOM_COM1=" + device});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "tavcom: " + device + ": No such file or directory\ntavcom: " +
                         platform::OpenFailureAdvice(device, ENOENT, SystemRoots{}) + "\n");
    EXPECT_EQ(Slurp(scratch.path() / "err.txt"), kLineError) << "the error file is as it always was";
}

// A user outside the device's group: the reason, the group and the fix on
// standard error; code 9 in the error file as for any device that will not open.
TEST(SerialPortProgram, PermissionDeniedSaysHowToJoinTheGroupNeedsRootToChown) {
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    if (std::getenv("TAVCOM_BIN") == nullptr) GTEST_SKIP() << "TAVCOM_BIN is not set";
    const passwd* nobody = getpwnam("nobody");
    std::string groupName;
    const gid_t gid = ForeignGroup(groupName);
    if (geteuid() != 0 || nobody == nullptr || gid == gid_t(-1)) GTEST_SKIP() << "needs root, nobody and a group";
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(chown(name, 0, gid), 0);
    ASSERT_EQ(chmod(name, 0660), 0);
    fs::permissions(scratch.path(), fs::perms::all);  // nobody writes its files here
    // A copy nobody can reach: the build tree may lie in a folder only root may enter.
    const fs::path bin = scratch.path() / "tavcom";
    fs::copy_file(std::getenv("TAVCOM_BIN"), bin);
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const ProgramRun r = RunTavcom(scratch.path(), {"1", "000000", "99", "0", "00", "1", "st.txt", "err.txt"},
                             {std::string("TAVCOM_COM1=") + name}, nobody->pw_uid, nobody->pw_gid,
                             bin.c_str());
    close(master);
    close(slave);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, std::string("tavcom: ") + name + ": Permission denied\ntavcom: " + name + " belongs to group " +
                         groupName + "; to use it: sudo usermod -aG " + groupName + " $USER, then log out and in again\n");
    EXPECT_EQ(Slurp(scratch.path() / "err.txt"), kLineError);
}

// ------------------------------------------------------------ a real UART

// On a real serial device only (TAVCOM_TEST_SERIAL_DEVICE=/dev/ttyUSB0): the
// low-latency flag the line switches on is off again after release, as found.
TEST(RealSerialDevice, LowLatencyFlagIsPutBackAsFound) {
    const char* device = std::getenv("TAVCOM_TEST_SERIAL_DEVICE");
    if (device == nullptr || *device == '\0') GTEST_SKIP() << "set TAVCOM_TEST_SERIAL_DEVICE to a serial device";
    constexpr unsigned long kLowLatency = 0x2000;  // ASYNC_LOW_LATENCY
    const fs::path flags =
        fs::path("/sys/class/tty") / fs::canonical(device).filename() / "flags";
    auto read = [&] { return std::stoul(Slurp(flags), nullptr, 16); };
    const unsigned long before = read();
    ASSERT_EQ(before & kLowLatency, 0u) << "the device already has low latency on: nothing to put back";
    std::string error;
    auto line = platform::TtyLine::open(device, true, error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_NE(read() & kLowLatency, 0u) << "asked for low latency while open";
    line->restore();
    EXPECT_EQ(read(), before);
}

}  // namespace
}  // namespace tavcom::test
