// Opening the simulator's line: a pty of its own (with the --link name that
// leads to it), a serial device set to the register's frame and rate, or the
// 127.0.0.1 listener a PC connects to.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/listener.h"
#include "sim/server_line.h"

namespace tavcom::sim {
namespace {

// Whether process pid is a running simulator (by its command name).
bool IsSimulator(int pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (f == nullptr) return false;
    char name[64] = {};
    const bool read = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    return read && std::string(name) == "tavcom-sim\n";
}

speed_t SpeedOf(int baud) {
    switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    case 38400: return B38400;
    default: return B9600;
    }
}

}  // namespace

bool Server::openListener() {
    ListenAddress where;
    if (!ParseListen(cfg_.listen, &where)) {
        std::fprintf(stderr, "tavcom-sim: --listen %s: not tcp:PORT or rfc2217:PORT\n", cfg_.listen.c_str());
        return false;
    }
    int port = 0;
    int fd = ListenLoopback(where.port, &port);
    if (fd < 0) {
        std::fprintf(stderr, "tavcom-sim: --listen %s: %s\n", cfg_.listen.c_str(), std::strerror(errno));
        return false;
    }
    listen_ = Fd(fd);
    net_ = true;
    telnet_ = where.telnet;
    // What TAVCOM_COM1 should say to reach us.
    std::printf("%s:127.0.0.1:%d\n", telnet_ ? "rfc2217" : "tcp", port);
    std::fflush(stdout);
    return true;
}

// A name that stays the same from one start to the next, for commands to be
// pasted. The link leads through this process's own descriptor of the pty's
// slave (/proc/PID/fd/N), so it leads nowhere once the simulator has ended,
// however it ended: a job can never follow it into a pty that someone else
// got later. At start a link of that form whose process is no simulator (a
// simulator killed before it could remove its own), or a dangling link, is
// replaced; a running simulator's link, anything else, and a link leading
// anywhere else are left alone and refused.
bool Server::makeLink(int slaveFd) {
    const std::string& path = cfg_.link;
    const std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(slaveFd);
    const auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "tavcom-sim: --link %s: %s\n", path.c_str(), why.c_str());
        return false;
    };
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return refuse("exists and is not a symbolic link");
        char old[PATH_MAX] = {};
        const ssize_t n = ::readlink(path.c_str(), old, sizeof old - 1);
        if (n < 0) return refuse(std::strerror(errno));
        const std::string oldTarget(old, size_t(n));
        int pid = 0, fd = 0, used = 0;
        const bool ours = std::sscanf(oldTarget.c_str(), "/proc/%d/fd/%d%n", &pid, &fd, &used) == 2 &&
                          size_t(used) == oldTarget.size();
        struct stat leads {};
        const bool dangling = stat(path.c_str(), &leads) != 0 && (errno == ENOENT || errno == ENOTDIR);
        if (ours && !dangling && IsSimulator(pid)) {
            return refuse("the link of the simulator running as process " + std::to_string(pid) + " (end it first)");
        }
        if (!ours && !dangling) return refuse("a symbolic link to " + oldTarget + ", not one of the simulator's: left alone");
        // Replaced in one step: the name never leads to the old target and the new one at once.
        const std::string temp = path + ".new-" + std::to_string(getpid());
        (void)::unlink(temp.c_str());
        if (::symlink(target.c_str(), temp.c_str()) != 0) return refuse(std::strerror(errno));
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const int error = errno;
            (void)::unlink(temp.c_str());
            return refuse(std::strerror(error));
        }
    } else if (::symlink(target.c_str(), path.c_str()) != 0) {
        return refuse(std::strerror(errno));
    }
    linkTarget_ = target;
    return true;
}

// Removes the link, unless it is no longer this simulator's.
void Server::removeLink() {
    if (linkTarget_.empty()) return;
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(cfg_.link.c_str(), target, sizeof target - 1);
    if (n > 0 && linkTarget_ == std::string(target, size_t(n))) ::unlink(cfg_.link.c_str());
    linkTarget_.clear();
}

bool Server::openLine() {
    if (cfg_.device.empty()) {
        int m = -1, s = -1;
        char name[256] = {};
        if (openpty(&m, &s, name, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "tavcom-sim: openpty: %s\n", std::strerror(errno));
            return false;
        }
        line_ = Fd(m);
        slave_ = Fd(s);
        termios tio{};
        tcgetattr(s, &tio);
        cfmakeraw(&tio);
        tcsetattr(s, TCSANOW, &tio);
        fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
        if (!cfg_.link.empty() && !makeLink(s)) return false;
        std::printf("%s\n", name);
        std::fflush(stdout);
        return true;
    }
    int fd = ::open(cfg_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "tavcom-sim: %s: %s\n", cfg_.device.c_str(), std::strerror(errno));
        return false;
    }
    line_ = Fd(fd);
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS7 | PARENB | PARODD | CREAD | CLOCAL;
        tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | INPCK);
        // A register fixed at one rate: the wire itself garbles a PC at another.
        const int baud = cfg_.rate > 0 ? cfg_.rate : cfg_.baud;
        cfsetispeed(&tio, SpeedOf(baud));
        cfsetospeed(&tio, SpeedOf(baud));
        tcsetattr(fd, TCSANOW, &tio);
    }
    // The register's DTR and RTS are what the PC reads as DSR and CTS: down
    // while it is off.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, cfg_.off || cfg_.modemLinesOff ? TIOCMBIC : TIOCMBIS, &bits);
    return true;
}


}  // namespace tavcom::sim
