#include "sim/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "sim/frame.h"
#include "sim/listener.h"
#include "sim/wire.h"

namespace tavcom::sim {
namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// Whether process pid is a running simulator (by its command name).
bool IsSimulator(int pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (f == nullptr) return false;
    char name[64] = {};
    const bool read = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    return read && std::string(name) == "tavcom-sim\n";
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Removes the temporary state directory at exit.
class TempDir {
public:
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    bool create() {
        char tmpl[] = "/tmp/tavcom-sim-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        path_ = tmpl;
        return true;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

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

// The rate a termios speed stands for; 0 for one this table does not know.
int BaudOfSpeed(speed_t speed) {
    static constexpr std::pair<speed_t, int> kSpeeds[] = {
        {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},   {B9600, 9600},   {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
    };
    for (auto [code, baud] : kSpeeds) {
        if (code == speed) return baud;
    }
    return 0;
}

// What a serial tool's port runs at until told otherwise (ser2net's default,
// and the program's own).
constexpr int kDefaultNetBaud = 9600;

std::string HexBytes(std::string_view bytes) {
    std::string out;
    char hex[4];
    for (char c : bytes) {
        std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ", static_cast<unsigned char>(c));
        out += hex;
    }
    return out.empty() ? "nothing" : out;
}

using Clock = std::chrono::steady_clock;

struct Pending {
    std::string bytes;
    std::string note;
    int64_t notBeforeUs = 0;
    size_t sent = 0;
    bool traced = false;
};

class Server {
public:
    explicit Server(const ServerConfig& c) : cfg_(c), start_(Clock::now()) {}

    int run();

private:
    int64_t nowUs() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    }
    void trace(const std::string& line);
    void logBytes(const char* dir, const char* data, size_t n);
    void logByte(const char* dir, int64_t us, char byte);
    // As logBytes, each byte stamped with the time it started on the wire:
    // byte i at byteClockUs(first + i).
    void logBytesAt(const char* dir, const char* data, size_t n, int64_t first);
    // When byte n of the paced byte clock starts on the wire. Counted from
    // the clock's start, not added up a byte at a time: a character time in
    // whole microseconds (520 at 19200 baud for 520.8) would make the line
    // run 0.16% fast, and the bytes come sooner than a real line brings them.
    int64_t byteClockUs(int64_t n) const { return clockStartUs_ + n * 10'000'000LL / cfg_.paceBaud; }
    // Sends what is due; every write counts as the register's activity.
    void flushOutput(Engine& engine);
    bool openLine();
    bool makeLink(int slaveFd);
    void removeLink();
    bool openListener();
    // Bytes for the PC: on the device or pty, or to the connected PC (none
    // connected: they go nowhere, as on a line with nobody at the other end).
    ssize_t writeLine(const char* data, size_t n);
    // Whatever came from the PC as line data (0: nothing, -1: the line hung up).
    ssize_t readLine(char* buf, size_t size, std::string& data);
    // What the PC's bytes do on this line: the echo, an absent or switched-off
    // register, a register at another rate, else the engine hears them.
    void hearPc(const std::string& data, Engine& engine);
    void echo(const std::string& data);
    // --noise: the next few random bytes on their way out.
    void queueNoise();
    // The register's answer on its way out; at another rate than the PC's
    // the PC gets what its UART makes of it.
    void queueOut(std::string bytes, std::string note);
    // The PC's rate when it differs from the register's (--rate); 0 when
    // they agree or the PC's rate cannot be known (raw TCP, a device).
    int mismatchedPcRate() const;
    void acceptClient();
    void dropClient(const char* why);
    void flushNet();

    ServerConfig cfg_;
    Clock::time_point start_;
    Fd line_;
    Fd slave_;  // the pty's slave, held so the line stays up between runs
    std::string linkTarget_;  // what cfg_.link points to, once made
    std::FILE* log_ = nullptr;
    std::deque<Pending> out_;
    int64_t nextByteUs_ = 0;
    // Paced output goes in batches: the bytes of one run (at most
    // kMaxBatchUs of the wire) are written at once when the last of them is
    // due, each logged at the time it would have started. The PC sees each
    // byte no sooner than on a line, and both programs wake once a batch.
    static constexpr int64_t kMaxBatchUs = 100'000;
    int64_t batchDueUs_ = -1;  // none planned
    int64_t clockStartUs_ = 0;  // the byte clock (see byteClockUs)
    int64_t clockBytes_ = 0;    // the byte clock's next byte
    size_t batchLen_ = 0;
    // A transmission heard with line errors at the wrong rate is answered
    // NAK when it ends: when the PC has been quiet this long.
    int64_t garbledEndUs_ = -1;  // none pending
    // --noise: kNoiseBytes random bytes every kNoiseEveryUs.
    static constexpr size_t kNoiseBytes = 4;
    static constexpr int64_t kNoiseEveryUs = 20'000;
    // A fixed seed: the same noise in every run, so that a test that fails on
    // it fails again.
    std::mt19937 noise_{1};  // NOLINT(cert-msc32-c,cert-msc51-cpp)

    // --listen
    bool net_ = false;
    bool telnet_ = false;
    Fd listen_;
    Fd client_;
    std::unique_ptr<ComPortServer> comPort_;
    std::string netOut_;  // for the client, already escaped
};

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

void Server::acceptClient() {
    int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = Fd(fd);
    netOut_.clear();
    trace("NET PC connected");
    if (telnet_) {
        const ModemLines lines = cfg_.off || cfg_.modemLinesOff ? ModemLines::Off
                                 : cfg_.loopback                 ? ModemLines::FollowPc
                                                                 : ModemLines::On;
        comPort_ = std::make_unique<ComPortServer>([this](const std::string& line) { trace(line); }, lines);
        netOut_ = comPort_->greeting();
        flushNet();
    }
}

void Server::dropClient(const char* why) {
    trace(std::string("NET PC ") + why);
    client_.reset();
    comPort_.reset();
    netOut_.clear();
}

void Server::flushNet() {
    while (client_.get() >= 0 && !netOut_.empty()) {
        ssize_t w = ::send(client_.get(), netOut_.data(), netOut_.size(), MSG_NOSIGNAL);
        if (w > 0) {
            netOut_.erase(0, static_cast<size_t>(w));
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
        dropClient("connection failed");
        return;
    }
}

ssize_t Server::writeLine(const char* data, size_t n) {
    if (!net_) return ::write(line_.get(), data, n);
    if (client_.get() < 0) return static_cast<ssize_t>(n);
    std::string_view bytes(data, n);
    netOut_ += telnet_ ? ComPortServer::escape(bytes) : std::string(bytes);
    flushNet();
    return static_cast<ssize_t>(n);
}

ssize_t Server::readLine(char* buf, size_t size, std::string& data) {
    data.clear();
    if (!net_) {
        ssize_t r = ::read(line_.get(), buf, size);
        if (r > 0) data.assign(buf, static_cast<size_t>(r));
        return r > 0 ? r : 0;
    }
    if (client_.get() < 0) return 0;
    ssize_t r = ::recv(client_.get(), buf, size, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        dropClient(r == 0 ? "disconnected" : "connection failed");
        return -1;
    }
    if (r < 0) return 0;
    if (telnet_ && comPort_) {
        data = comPort_->receive(std::string_view(buf, static_cast<size_t>(r)));
        netOut_ += comPort_->takeReplies();
        flushNet();
    } else {
        data.assign(buf, static_cast<size_t>(r));
    }
    return static_cast<ssize_t>(data.size());
}

void Server::trace(const std::string& line) {
    if (!cfg_.trace) return;
    auto wall = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(wall);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    std::fprintf(stderr, "%02d:%02d:%02d.%03d %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms),
                 line.c_str());
    std::fflush(stderr);
}

void Server::logBytes(const char* dir, const char* data, size_t n) {
    if (!log_) return;
    const int64_t us = nowUs();
    for (size_t i = 0; i < n; ++i) logByte(dir, us, data[i]);
    std::fflush(log_);
}

void Server::logBytesAt(const char* dir, const char* data, size_t n, int64_t first) {
    if (!log_) return;
    for (size_t i = 0; i < n; ++i) logByte(dir, byteClockUs(first + static_cast<int64_t>(i)), data[i]);
    std::fflush(log_);
}

void Server::logByte(const char* dir, int64_t us, char byte) {
    std::fprintf(log_, "%lld.%06lld %s %02X\n", static_cast<long long>(us / 1000000),
                 static_cast<long long>(us % 1000000), dir, static_cast<unsigned char>(byte));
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

int Server::mismatchedPcRate() const {
    if (cfg_.rate <= 0) return 0;
    int pc = 0;
    if (!net_ && cfg_.device.empty()) {
        // The master side of a pty reads the settings its slave was given:
        // the rate the PC programmed.
        termios tio{};
        if (tcgetattr(line_.get(), &tio) == 0) pc = BaudOfSpeed(cfgetospeed(&tio));
    } else if (telnet_ && comPort_) {
        pc = comPort_->baud() != 0 ? static_cast<int>(comPort_->baud()) : kDefaultNetBaud;
    }
    return pc > 0 && pc != cfg_.rate ? pc : 0;
}

void Server::queueOut(std::string bytes, std::string note) {
    if (const int pc = mismatchedPcRate(); pc > 0) {
        HeardBytes heard = HearAtRate(bytes, cfg_.rate, pc);
        note = (note.empty() ? "" : note + ", ") + NameBytes(bytes) + " sent at " + std::to_string(cfg_.rate) +
               " baud, heard at " + std::to_string(pc) + " as " + HexBytes(heard.bytes);
        if (heard.bytes.empty()) {
            trace("REG    -- " + note);
            return;
        }
        bytes = std::move(heard.bytes);
    }
    int64_t at = nowUs() + static_cast<int64_t>(cfg_.turnaroundMs) * 1000;
    if (!out_.empty()) at = std::max(at, out_.back().notBeforeUs);
    out_.push_back({std::move(bytes), std::move(note), at, 0, false});
}

// A few random bytes, from a fixed seed so that a run can be repeated.
void Server::queueNoise() {
    std::string bytes(kNoiseBytes, '\0');
    for (char& b : bytes) b = static_cast<char>(noise_() & 0xFF);
    out_.push_back({std::move(bytes), "noise", nowUs(), 0, false});
}

void Server::echo(const std::string& data) {
    trace("ECHO " + NameBytes(data));
    ssize_t w = writeLine(data.data(), data.size());
    if (w > 0) logBytes("REG", data.data(), static_cast<size_t>(w));
}

void Server::hearPc(const std::string& data, Engine& engine) {
    if (cfg_.echo || cfg_.loopback) echo(data);
    if (cfg_.loopback || cfg_.off || cfg_.noise) {
        trace("PC  " + NameBytes(data) + (cfg_.off ? "   -- the register is off" : "   -- no register on the line"));
        return;
    }
    const int pc = mismatchedPcRate();
    if (pc == 0) {
        engine.setTransmitting(!out_.empty());
        engine.receive(data, nowUs() / 1000);
        return;
    }
    HeardBytes heard = HearAtRate(data, pc, cfg_.rate);
    trace("PC  " + NameBytes(data) + "   -- sent at " + std::to_string(pc) + " baud, the register at " +
          std::to_string(cfg_.rate) + " hears " + HexBytes(heard.bytes) +
          (heard.lineErrors > 0 ? ", " + std::to_string(heard.lineErrors) + " with line errors" : ""));
    // Another byte of the same transmission pushes its end out.
    constexpr int64_t kQuietCharacters = 3;
    if (heard.lineErrors > 0 || garbledEndUs_ >= 0) garbledEndUs_ = nowUs() + kQuietCharacters * 10'000'000LL / pc;
    if (!heard.clean.empty()) {
        engine.setTransmitting(!out_.empty());
        engine.receive(heard.clean, nowUs() / 1000);
    }
}

void Server::flushOutput(Engine& engine) {
    const int64_t byteUs = cfg_.paceBaud > 0 ? 10'000'000LL / cfg_.paceBaud : 0;
    while (!out_.empty()) {
        Pending& p = out_.front();
        int64_t now = nowUs();
        if (byteUs > 0 && batchDueUs_ < 0) {
            if (now < p.notBeforeUs || now < nextByteUs_) return;
            // Keep to the byte clock; start it afresh only after a pause.
            if (now - nextByteUs_ >= byteUs) {
                clockStartUs_ = now;
                clockBytes_ = 0;
            }
            // Per byte: the PC's side sees the bytes arrive as a line brings them.
            const int64_t maxBatch = cfg_.pacePerByte ? 1 : std::max<int64_t>(1, kMaxBatchUs / byteUs);
            batchLen_ = std::min(p.bytes.size() - p.sent, static_cast<size_t>(maxBatch));
            batchDueUs_ = byteClockUs(clockBytes_ + static_cast<int64_t>(batchLen_) - 1);
        }
        if (byteUs > 0 ? now < batchDueUs_ : now < p.notBeforeUs) return;
        if (!p.traced) {
            trace("REG " + NameBytes(p.bytes) + (p.note.empty() ? "" : "   -- " + p.note));
            p.traced = true;
        }
        size_t n = byteUs > 0 ? batchLen_ : p.bytes.size() - p.sent;
        ssize_t w = writeLine(p.bytes.data() + p.sent, n);
        if (w <= 0) {
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                out_.pop_front();
                batchDueUs_ = -1;
            }
            return;  // the line is full; poll for room
        }
        if (byteUs > 0) {
            logBytesAt("REG", p.bytes.data() + p.sent, static_cast<size_t>(w), clockBytes_);
            clockBytes_ += w;
            batchLen_ -= static_cast<size_t>(w);
            if (batchLen_ == 0) {
                nextByteUs_ = byteClockUs(clockBytes_);
                batchDueUs_ = -1;
            }
        } else {
            logBytes("REG", p.bytes.data() + p.sent, static_cast<size_t>(w));
        }
        engine.noteActivity(nowUs() / 1000);
        p.sent += static_cast<size_t>(w);
        if (p.sent >= p.bytes.size()) out_.pop_front();
    }
}

int Server::run() {
    TempDir temp;
    std::string dir = cfg_.stateDir;
    if (dir.empty()) {
        if (!temp.create()) {
            std::fprintf(stderr, "tavcom-sim: cannot create a temporary state directory\n");
            return 1;
        }
        dir = temp.path();
    }
    RegisterState state;
    std::string error;
    if (!state.open(dir, &error)) {
        std::fprintf(stderr, "tavcom-sim: %s\n", error.c_str());
        return 1;
    }
    if (!cfg_.logPath.empty()) {
        log_ = std::fopen(cfg_.logPath.c_str(), "w");
        if (!log_) {
            std::fprintf(stderr, "tavcom-sim: %s: %s\n", cfg_.logPath.c_str(), std::strerror(errno));
            return 1;
        }
        std::fprintf(log_, "# seconds since start, PC (received) or REG (sent), byte in hex\n");
        std::fflush(log_);
    }

    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!(cfg_.listen.empty() ? openLine() : openListener())) return 1;
    trace("tavcom-sim: register " + std::string(1, cfg_.engine.number) + ", state " + dir);

    auto nowMs = [this] { return nowUs() / 1000; };
    bool pty = cfg_.device.empty() && cfg_.listen.empty();
    Engine engine(
        cfg_.engine, state,
        [this](std::string bytes, std::string note) { queueOut(std::move(bytes), std::move(note)); },
        [this](std::string line) { trace(line); },
        [this, pty](const JobSummary&) {
            // What a finished job left unread on the pty would only confuse
            // the next run.
            if (pty) tcflush(slave_.get(), TCIFLUSH);
        });

    char buf[512];
    int rc = 0;
    while (!gStop) {
        int64_t now = nowUs();
        int64_t timeoutUs = 1'000'000;
        int64_t d = engine.nextDeadline();
        if (d >= 0) timeoutUs = std::clamp<int64_t>(d * 1000 - now, 0, timeoutUs);
        if (garbledEndUs_ >= 0) timeoutUs = std::clamp<int64_t>(garbledEndUs_ - now, 0, timeoutUs);
        if (cfg_.noise) timeoutUs = std::min<int64_t>(timeoutUs, kNoiseEveryUs);
        short events = POLLIN;
        if (!out_.empty()) {
            int64_t due = batchDueUs_ >= 0 ? batchDueUs_ : std::max(out_.front().notBeforeUs, nextByteUs_);
            if (due <= now) {
                events |= POLLOUT;  // due but the line was full: wait for room
            } else {
                timeoutUs = std::min(timeoutUs, due - now);
            }
        }
        // The line, and on the network the listener while nobody is connected.
        pollfd pfds[2] = {{net_ ? client_.get() : line_.get(), events, 0}, {-1, POLLIN, 0}};
        if (net_ && !netOut_.empty()) pfds[0].events |= POLLOUT;
        if (net_ && client_.get() < 0) pfds[1].fd = listen_.get();
        timespec ts{static_cast<time_t>(timeoutUs / 1'000'000), static_cast<long>(timeoutUs % 1'000'000) * 1000L};
        int n = ppoll(pfds, 2, &ts, &old);
        if (n < 0 && errno != EINTR) {
            rc = 1;
            break;
        }
        pollfd& pfd = pfds[0];
        if (n > 0 && (pfds[1].revents & POLLIN)) acceptClient();
        if (n > 0 && net_ && (pfd.revents & POLLOUT)) flushNet();
        if (n > 0 && (pfd.revents & (POLLIN | (net_ ? POLLHUP | POLLERR : 0)))) {
            std::string data;
            if (readLine(buf, sizeof buf, data) > 0) {
                logBytes("PC", data.data(), data.size());
                hearPc(data, engine);
            }
        } else if (n > 0 && (pfd.revents & (POLLHUP | POLLERR)) && !pty) {
            std::fprintf(stderr, "tavcom-sim: the line hung up\n");
            rc = 1;
            break;
        } else if (n > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
            // A pty master reports a hang-up only when no slave is open,
            // which we prevent; avoid spinning on it anyway.
            usleep(10000);
        }
        if (garbledEndUs_ >= 0 && nowUs() >= garbledEndUs_) {
            // What a register makes of a transmission it could not read.
            garbledEndUs_ = -1;
            queueOut(std::string(1, static_cast<char>(ctl::NAK)), "line errors");
        }
        if (cfg_.noise && out_.empty()) queueNoise();
        flushOutput(engine);
        engine.tick(nowMs());
        if (cfg_.once && engine.jobsEnded() > 0 && out_.empty()) break;
    }
    // Bytes that reached the line just before the signal still count.
    if (std::string data; readLine(buf, sizeof buf, data) > 0) {
        logBytes("PC", data.data(), data.size());
        hearPc(data, engine);
    }
    engine.tick(nowMs());
    engine.shutdown();
    removeLink();
    if (log_) std::fclose(log_);
    return rc;
}

}  // namespace

int RunServer(const ServerConfig& config) {
    Server s(config);
    return s.run();
}

}  // namespace tavcom::sim
