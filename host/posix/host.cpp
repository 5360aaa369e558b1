// The POSIX host's clock, devices and descriptors.
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/com_lines.h"
#include "host/event_stream.h"
#include "host/host_time.h"
#include "host/posix/host_seams.h"
#include "host/posix/posix_internal.h"
#include "host/posix/tty_line.h"
#include "host/process.h"

namespace tavcom::platform {

uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

uint64_t LocalNsSinceMidnight() {
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    tm local{};
    time_t seconds = wall.tv_sec;
    localtime_r(&seconds, &local);
    return uint64_t(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1'000'000'000ull +
           uint64_t(wall.tv_nsec);
}

uint64_t RealTimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

std::tm LocalTimeOf(int64_t seconds) {
    const time_t t = time_t(seconds);
    tm local{};
    localtime_r(&t, &local);
    return local;
}

void TuneHostTimers() { TightenTimerSlack(); }

void CloseNativeFd(NativeFd fd) { ::close(fd); }

long ProcessId() { return static_cast<long>(getpid()); }

std::string DefaultDeviceName(int com) { return com == 1 ? "/dev/ttyS0" : "/dev/ttyS1"; }

std::shared_ptr<HostLine> OpenSerialDevice(const std::string& name, bool local, bool exclusive, std::string& error) {
    return TtyLine::open(name, local, error, exclusive);
}

std::string HostSystemText() {
    utsname u{};
    if (uname(&u) != 0) return "unknown system";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

void StartHostProcess(int&, char**&) { IgnoreFileLimitSignal(); }

std::FILE* OpenHostFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

ShellCommand CommandWithVariable(const std::string& name, const std::string& value, const std::string& command) {
    // Quoted only where a POSIX shell would split or expand it.
    const bool plain = !value.empty() && value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789_-.,:/@%+=") == std::string::npos;
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return {name + "=" + (plain ? value : quoted) + " " + command, {}};
}

std::string HostEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace tavcom::platform
