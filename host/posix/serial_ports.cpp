#include "host/posix/serial_ports.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "host/com_lines.h"
#include "host/json_text.h"
#include "host/shown_text.h"

namespace tavcom::platform {

namespace {

namespace fs = std::filesystem;

// The port device that newer kernels put between a UART's tty and the
// UART's own device; its "port" and "ctrl" drivers say nothing about the UART.
constexpr const char* kSerialBaseBus = "serial-base";

std::string ReadAttribute(const fs::path& path) {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
}

// A small file's whole text, or empty when it cannot be read whole (a list
// read in part could name the wrong holder). Through stdio: a read error
// in an istreambuf_iterator is an exception nothing here would catch.
std::string ReadWholeFile(const char* path) {
    std::string text;
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return text;
    std::array<char, 4096> chunk{};
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;) text.append(chunk.data(), n);
    if (std::ferror(f) != 0) text.clear();
    (void)std::fclose(f);  // read only
    return text;
}

// The last component of what a sysfs link points to ("ftdi_sio" for a driver).
std::string LinkName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

bool Within(const fs::path& path, const fs::path& root) {
    // Nothing is within an empty root: the walk up from a device would
    // otherwise go on for ever at "/".
    if (root.empty()) return false;
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

void DescribeDevice(const fs::path& sysRoot, const fs::path& device, SerialDevice& out) {
    for (fs::path p = device; Within(p, sysRoot); p = p.parent_path()) {
        std::error_code ec;
        if (!fs::is_symlink(p / "driver", ec)) continue;
        if (LinkName(p / "subsystem") == kSerialBaseBus) continue;
        out.driver = LinkName(p / "driver");
        break;
    }
    for (fs::path p = device; Within(p, sysRoot); p = p.parent_path()) {
        const std::string vendor = ReadAttribute(p / "idVendor");
        const std::string product = ReadAttribute(p / "idProduct");
        if (vendor.empty() || product.empty()) continue;
        out.usbId = vendor;
        out.usbId += ":";
        out.usbId += product;
        out.product = ReadAttribute(p / "product");
        break;
    }
}

// ttyS2 before ttyS10: the name's letters, then its number.
bool NameOrder(const SerialDevice& a, const SerialDevice& b) {
    auto split = [](const std::string& s) {
        size_t digits = s.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) --digits;
        const long number = digits < s.size() ? std::strtol(s.c_str() + digits, nullptr, 10) : -1;
        return std::make_pair(s.substr(0, digits), number);
    };
    return split(a.device) < split(b.device);
}

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
    return std::to_string(gid);
}

bool SessionHasGroup(gid_t gid) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// In the group database, whether this session has taken it up or not.
bool UserListedInGroup(gid_t gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return false;
    }
    return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

std::string PermissionAdvice(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    const std::string group = GroupName(st.st_gid);
    const bool groupMayUse = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    if (!groupMayUse) {
        std::array<char, 8> mode{};
        std::snprintf(mode.data(), mode.size(), "%04o", unsigned(st.st_mode & 07777));
        return path + " is open to its owner " + UserName(st.st_uid) + " only (mode " + mode.data() +
               ", group " + group + ")";
    }
    if (SessionHasGroup(st.st_gid)) return {};  // something else refuses it (an ACL, a security module)
    if (UserListedInGroup(st.st_gid)) {
        return path + " belongs to group " + group + ", which this session does not have yet: log out and in again";
    }
    return path + " belongs to group " + group + "; to use it: sudo usermod -aG " + group +
           " $USER, then log out and in again";
}

std::string PresentDevicesAdvice(const SystemRoots& roots) {
    const std::vector<SerialDevice> devices = FindSerialDevices(roots);
    if (devices.empty()) return "this machine shows no serial devices (is the adapter plugged in?)";
    std::string list;
    for (const SerialDevice& d : devices) list += (list.empty() ? "" : ", ") + d.device;
    return "serial devices here: " + list + " (tavcom --ports tells them apart)";
}

// A process other than this one with the device open as one more user of it
// (not as the far side of its pty, which is the line's other end).
pid_t DeviceUser(const std::string& path) {
    struct stat device {};
    if (stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    const pid_t me = getpid();
    pid_t user = 0;
    while (user == 0) {
        const dirent* e = readdir(proc);
        if (e == nullptr) break;
        const pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0 || pid == me) continue;
        if (HowOpen(pid, device.st_rdev) == Opener::User) user = pid;
    }
    closedir(proc);
    return user;
}

std::string ProcessText(const DeviceHolder& holder) {
    return "process " + std::to_string(holder.pid) + (holder.name.empty() ? "" : " (" + ShownText(holder.name) + ")");
}

// The listing's account of who holds a device.
std::string HolderListing(const DeviceHolder& holder) {
    switch (holder.how) {
        case DeviceHolder::How::Nobody: break;
        case DeviceHolder::How::LockFile:
            return holder.pid > 0 ? ", locked by " + ProcessText(holder) : ", locked (" + ShownText(holder.lockPath) + ")";
        case DeviceHolder::How::Flock: return ", locked by " + ProcessText(holder) + " with flock";
        case DeviceHolder::How::Open: return ", not locked, open in " + ProcessText(holder);
        case DeviceHolder::How::NotALockFile:
            return ", " + ShownText(holder.lockPath) + " is " + ShownText(holder.what) + ", not a lock file";
        case DeviceHolder::How::StaleLock:
            return ", not locked, but " + ShownText(holder.lockPath) + " is a stale lock file this user may not remove";
    }
    return ", not locked";
}

}  // namespace

std::vector<SerialDevice> FindSerialDevices(const SystemRoots& roots) {
    std::vector<SerialDevice> devices;
    // A root that cannot be resolved (an I/O error) is taken as named.
    std::error_code ec;
    fs::path sysRoot = fs::weakly_canonical(roots.sys, ec);
    if (ec) sysRoot = roots.sys;
    fs::path devRoot = fs::weakly_canonical(roots.dev, ec);
    if (ec) devRoot = roots.dev;

    // Stable names first, by the device they point to.
    std::map<fs::path, std::string> stable;
    for (fs::directory_iterator it(fs::path(roots.dev) / "serial" / "by-id", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code lec;
        const fs::path target = fs::weakly_canonical(it->path(), lec);
        if (!lec) stable[target] = roots.dev + "/serial/by-id/" + it->path().filename().string();
    }

    const fs::path classTty = fs::path(roots.sys) / "class" / "tty";
    for (fs::directory_iterator it(classTty, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::path tty = classTty / name;
        std::error_code dec;
        const fs::path device = fs::canonical(tty / "device", dec);
        if (dec) continue;  // a virtual terminal, a pty master, the console alias
        const std::string type = ReadAttribute(tty / "type");
        if (!type.empty() && std::all_of(type.begin(), type.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            std::atoi(type.c_str()) == 0) {
            continue;  // a UART port with nothing behind it
        }
        SerialDevice d;
        d.device = roots.dev + "/" + name;
        d.console = ReadAttribute(tty / "console") == "Y";
        DescribeDevice(sysRoot, device, d);
        std::error_code cec;
        const fs::path node = fs::weakly_canonical(devRoot / name, cec);
        if (const auto s = stable.find(node); !cec && s != stable.end()) d.stableName = s->second;
        devices.push_back(std::move(d));
    }
    std::sort(devices.begin(), devices.end(), NameOrder);
    return devices;
}

namespace {

// What the listing tells of one device beyond what sysfs names.
struct DeviceAccess {
    bool canOpen = false;
    std::string cannotOpen;  // "group dialout", "owner root only", a reason
    DeviceHolder holder;
};

DeviceAccess AccessOf(const SerialDevice& d, const SystemRoots& roots) {
    DeviceAccess access;
    if (::access(d.device.c_str(), R_OK | W_OK) == 0) {
        access.canOpen = true;
    } else {
        const int error = errno;
        struct stat st {};
        if (error == EACCES && stat(d.device.c_str(), &st) == 0) {
            const bool groupMayUse = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
            access.cannotOpen = groupMayUse ? "group " + GroupName(st.st_gid) : "owner " + UserName(st.st_uid) + " only";
        } else {
            access.cannotOpen = std::strerror(error);
        }
    }
    access.holder = FindDeviceHolder(d.stableName.empty() ? d.device : d.stableName, roots);
    return access;
}

// One device's line of the listing.
std::string DeviceLine(const SerialDevice& d, const SystemRoots& roots) {
    const DeviceAccess access = AccessOf(d, roots);
    // Names a USB device gives itself reach the by-id name and the product:
    // shown escaped, as any name found on the machine.
    std::string line = ShownText(d.stableName.empty() ? d.device : d.stableName + " -> " + d.device);
    line += ": " + (d.driver.empty() ? std::string("driver unknown") : ShownText(d.driver));
    if (!d.usbId.empty()) line += ", USB " + ShownText(d.usbId) + (d.product.empty() ? "" : " " + ShownText(d.product));
    line += access.canOpen ? ", can open" : ", cannot open (" + access.cannotOpen + ")";
    line += HolderListing(access.holder);
    if (d.console) line += ", kernel console";
    return line;
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

}  // namespace

std::string DescribeSerialPorts(const SystemRoots& roots) {
    const std::vector<SerialDevice> devices = FindSerialDevices(roots);
    if (devices.empty()) return "no serial devices found\n";
    std::string text;
    for (const SerialDevice& d : devices) text += DeviceLine(d, roots) + "\n";
    return text;
}

std::string DescribeSerialPortsJson(const SystemRoots& roots) {
    std::string text = "[";
    const char* separator = "\n";
    for (const SerialDevice& d : FindSerialDevices(roots)) {
        const DeviceAccess access = AccessOf(d, roots);
        // Locked: a lock file or a flock keeps others out; a process that
        // only has the device open is not a lock.
        const DeviceHolder& h = access.holder;
        const bool locked = h.how == DeviceHolder::How::LockFile || h.how == DeviceHolder::How::Flock;
        text += separator;
        separator = ",\n";
        text += "{\"device\":" + JsonString(d.device);
        text += ",\"stable_name\":" + JsonOrNull(d.stableName);
        // What TAVCOM_COM1 should name: the stable name where there is one.
        text += ",\"name\":" + JsonString(d.stableName.empty() ? d.device : d.stableName);
        text += ",\"driver\":" + JsonOrNull(d.driver);
        text += ",\"usb_id\":" + JsonOrNull(d.usbId);
        text += ",\"product\":" + JsonOrNull(d.product);
        text += std::string(",\"can_open\":") + (access.canOpen ? "true" : "false");
        text += ",\"cannot_open\":" + JsonOrNull(access.cannotOpen);
        text += std::string(",\"locked\":") + (locked ? "true" : "false");
        text += ",\"locked_by_pid\":" + (locked && h.pid > 0 ? std::to_string(h.pid) : std::string("null"));
        text += ",\"locked_by_name\":" + (locked ? JsonOrNull(h.name) : std::string("null"));
        text += std::string(",\"console\":") + (d.console ? "true" : "false") + "}";
    }
    text += std::string(text.size() > 1 ? "\n" : "") + "]\n";
    return text;
}

void ProbeDevice(ComLineProbe& probe, const SystemRoots& roots) {
    const std::string& path = probe.name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        probe.exists = false;
        probe.mayOpen = false;
        probe.present = PresentDevicesAdvice(roots);
        return;
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        probe.mayOpen = false;
        probe.accessAdvice = PermissionAdvice(path);
    }
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    for (const SerialDevice& d : FindSerialDevices(roots)) {
        std::error_code dec;
        if (ec || fs::weakly_canonical(d.device, dec) != real) continue;
        probe.console = d.console;
        probe.details = DeviceLine(d, roots);
    }
    // A process that only has it open keeps nobody out: it is told, not
    // refused (unless the line is named ,exclusive).
    const DeviceHolder holder = FindDeviceHolder(path, roots);
    switch (holder.how) {
        case DeviceHolder::How::Nobody: break;
        case DeviceHolder::How::LockFile:
        case DeviceHolder::How::Flock:
            if (!holder.what.empty()) {
                probe.lockProblem = ShownText(holder.lockPath) + " is a lock file this user may not read (" +
                                    holder.what + "): the device is in use, or the lock is stale";
                probe.lockFix = "if no program uses " + path + ", remove it: " + RemoveCommand(holder.lockPath);
            } else {
                probe.holder = holder.pid > 0 ? ProcessText(holder) : "another program (" + ShownText(holder.lockPath) + ")";
            }
            break;
        case DeviceHolder::How::Open: probe.openBeside = ProcessText(holder); break;
        case DeviceHolder::How::NotALockFile:
            probe.holder = "nobody, but " + ShownText(holder.lockPath) + " is " + ShownText(holder.what) +
                           " where its lock file would be";
            break;
        case DeviceHolder::How::StaleLock:
            probe.lockProblem = ShownText(holder.lockPath) + " is a stale lock file (its process " +
                                std::to_string(holder.pid) + " has ended) that this user may not remove";
            probe.lockFix = "remove it: " + RemoveCommand(holder.lockPath);
            break;
    }
}

void ProbeSerialDevice(ComLineProbe& probe) { ProbeDevice(probe, SystemRoots{}); }

std::string OpenFailureAdvice(const std::string& path, int error, const SystemRoots& roots) {
    switch (error) {
        case EACCES:
        case EPERM: return PermissionAdvice(path);
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case EIO:  // a UART port whose UART is not there
            return PresentDevicesAdvice(roots);
        default: return {};
    }
}

std::string InUseReason(const std::string& path) {
    const DeviceHolder holder = FindDeviceHolder(path, SystemRoots{});
    using How = DeviceHolder::How;
    const bool named = holder.pid > 0 && (holder.how == How::LockFile || holder.how == How::Flock || holder.how == How::Open);
    return path + " is in use" + (named ? HolderText(holder.pid) : std::string(" by another program"));
}

pid_t LockHolderIn(const std::string& procLocks, dev_t device, ino_t inode) {
    std::istringstream in(procLocks);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        fields >> number >> kind;
        if (kind == "->") continue;  // a process waiting for the lock, not holding it
        fields >> mode >> access >> pid >> where;
        unsigned major = 0, minor = 0;
        unsigned long long node = 0;
        // -1 or 0 for a lock with no owning process (an open file description's, another pid namespace's).
        if (!fields || pid <= 0 || std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3) continue;
        if (major == ::major(device) && minor == ::minor(device) && node == inode) return pid_t(pid);
    }
    return 0;
}

DeviceHolder FindDeviceHolder(const std::string& path, const SystemRoots& roots) {
    DeviceHolder holder;
    const std::vector<std::string> names = DeviceLockNames(path, roots.dev);
    for (const std::string& name : names) {
        const std::string lockPath = roots.lockDir + "/" + name;
        const LockState lock = ReadLock(lockPath);
        holder.lockPath = lockPath;
        if (!lock.notALockFile.empty()) {
            holder.how = DeviceHolder::How::NotALockFile;
            holder.what = lock.notALockFile;
            return holder;
        }
        if (lock.deadPid > 0 && !MayRemove(lockPath)) {
            holder.how = DeviceHolder::How::StaleLock;
            holder.pid = lock.deadPid;
            return holder;
        }
        // This process's own lock is not what keeps it from the device.
        if (!lock.held || lock.pid == getpid()) continue;
        holder.how = DeviceHolder::How::LockFile;
        holder.pid = lock.pid;
        holder.name = lock.name;
        holder.what = lock.unreadable;
        return holder;
    }
    holder.lockPath.clear();
    struct stat device {};
    if (stat(path.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return holder;
    if (LockState lock; FindForeignLock(roots.lockDir, device.st_rdev, names, lock, holder.lockPath)) {
        holder.how = DeviceHolder::How::LockFile;
        holder.pid = lock.pid;
        holder.name = lock.name;
        return holder;
    }
    const std::string locks = ReadWholeFile("/proc/locks");
    pid_t pid = LockHolderIn(locks, device.st_dev, device.st_ino);
    // A flock outlives the process that took it when a child inherited the descriptor.
    if (pid > 0 && Alive(pid)) {
        holder.how = DeviceHolder::How::Flock;
    } else if ((pid = DeviceUser(path)) > 0) {
        holder.how = DeviceHolder::How::Open;
    } else {
        return holder;
    }
    holder.pid = pid;
    holder.name = ProcessName(pid);
    return holder;
}

DeviceHolder UnlockedUser(const std::string& path) {
    DeviceHolder holder;
    if (const pid_t pid = DeviceUser(path); pid > 0) {
        holder.how = DeviceHolder::How::Open;
        holder.pid = pid;
        holder.name = ProcessName(pid);
    }
    return holder;
}

std::string HolderDescription(const DeviceHolder& holder) { return ProcessText(holder); }

DeviceHolder FindDeviceHolder(const std::string& path) { return FindDeviceHolder(path, SystemRoots{}); }

std::string DefaultDeviceProblem(int com, const std::string& device, const SystemRoots& roots) {
    const std::string devPrefix = "/dev/";
    const std::string name = device.starts_with(devPrefix) ? device.substr(devPrefix.size()) : device;
    const std::string start = "COM" + std::to_string(com) + " defaults to " + device + ", ";
    const std::string advice = ": name the register's line in TAVCOM_COM" + std::to_string(com) +
                               " (tavcom --ports lists this machine's serial devices)";
    const auto problem = [&](std::string_view what) {
        std::string text = start;
        text += what;
        text += advice;
        return text;
    };
    std::istringstream consoles(ReadAttribute(fs::path(roots.sys) / "class" / "tty" / "console" / "active"));
    for (std::string console; consoles >> console;) {
        if (console == name) return problem("the kernel's console");
    }
    struct stat st {};
    if (stat((roots.dev + "/" + name).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return problem("which this machine does not have");
    }
    return {};
}

std::string DefaultDeviceProblem(int com, const std::string& device) {
    return DefaultDeviceProblem(com, device, SystemRoots{});
}

int ListSerialPorts(bool json) {
    const std::string text = json ? DescribeSerialPortsJson(SystemRoots{}) : DescribeSerialPorts(SystemRoots{});
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "tavcom: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace tavcom::platform
