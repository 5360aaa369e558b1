// The simulator's line at work: the poll loop that feeds the engine, what the
// PC's bytes do on a line with faults, the answers' timing (turnaround,
// pacing, batches), the network client, the trace and the byte log.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "sim/frame.h"
#include "sim/listener.h"
#include "sim/server_line.h"
#include "sim/wire.h"

namespace tavcom::sim {
namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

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

}  // namespace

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

bool Server::openState(TempDir& temp, std::string& dir, RegisterState& state) {
    dir = cfg_.stateDir;
    if (dir.empty()) {
        if (!temp.create()) {
            std::fprintf(stderr, "tavcom-sim: cannot create a temporary state directory\n");
            return false;
        }
        dir = temp.path();
    }
    std::string error;
    if (!state.open(dir, &error)) {
        std::fprintf(stderr, "tavcom-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool Server::openLog() {
    if (cfg_.logPath.empty()) return true;
    log_ = std::fopen(cfg_.logPath.c_str(), "w");
    if (!log_) {
        std::fprintf(stderr, "tavcom-sim: %s: %s\n", cfg_.logPath.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(log_, "# seconds since start, PC (received) or REG (sent), byte in hex\n");
    std::fflush(log_);
    return true;
}

int64_t Server::pollTimeoutUs(const Engine& engine, int64_t now, short& events) const {
    int64_t timeoutUs = 1'000'000;
    int64_t d = engine.nextDeadline();
    if (d >= 0) timeoutUs = std::clamp<int64_t>(d * 1000 - now, 0, timeoutUs);
    if (garbledEndUs_ >= 0) timeoutUs = std::clamp<int64_t>(garbledEndUs_ - now, 0, timeoutUs);
    if (cfg_.noise) timeoutUs = std::min<int64_t>(timeoutUs, kNoiseEveryUs);
    if (!out_.empty()) {
        int64_t due = batchDueUs_ >= 0 ? batchDueUs_ : std::max(out_.front().notBeforeUs, nextByteUs_);
        if (due <= now) {
            events |= POLLOUT;  // due but the line was full: wait for room
        } else {
            timeoutUs = std::min(timeoutUs, due - now);
        }
    }
    return timeoutUs;
}

void Server::hearLine(Engine& engine) {
    char buf[512];
    if (std::string data; readLine(buf, sizeof buf, data) > 0) {
        logBytes("PC", data.data(), data.size());
        hearPc(data, engine);
    }
}

bool Server::serviceLine(const pollfd (&pfds)[2], Engine& engine, bool pty) {
    const pollfd& pfd = pfds[0];
    if (pfds[1].revents & POLLIN) acceptClient();
    if (net_ && (pfd.revents & POLLOUT)) flushNet();
    if (pfd.revents & (POLLIN | (net_ ? POLLHUP | POLLERR : 0))) {
        hearLine(engine);
    } else if ((pfd.revents & (POLLHUP | POLLERR)) && !pty) {
        std::fprintf(stderr, "tavcom-sim: the line hung up\n");
        return false;
    } else if (pfd.revents & (POLLHUP | POLLERR)) {
        // A pty master reports a hang-up only when no slave is open,
        // which we prevent; avoid spinning on it anyway.
        usleep(10000);
    }
    return true;
}

int Server::serve(Engine& engine, bool pty, const sigset_t& unblocked) {
    while (!gStop) {
        const int64_t now = nowUs();
        short events = POLLIN;
        const int64_t timeoutUs = pollTimeoutUs(engine, now, events);
        // The line, and on the network the listener while nobody is connected.
        pollfd pfds[2] = {{net_ ? client_.get() : line_.get(), events, 0}, {-1, POLLIN, 0}};
        if (net_ && !netOut_.empty()) pfds[0].events |= POLLOUT;
        if (net_ && client_.get() < 0) pfds[1].fd = listen_.get();
        timespec ts{static_cast<time_t>(timeoutUs / 1'000'000), static_cast<long>(timeoutUs % 1'000'000) * 1000L};
        int n = ppoll(pfds, 2, &ts, &unblocked);
        if (n < 0 && errno != EINTR) return 1;
        if (n > 0 && !serviceLine(pfds, engine, pty)) return 1;
        if (garbledEndUs_ >= 0 && nowUs() >= garbledEndUs_) {
            // What a register makes of a transmission it could not read.
            garbledEndUs_ = -1;
            queueOut(std::string(1, static_cast<char>(ctl::NAK)), "line errors");
        }
        if (cfg_.noise && out_.empty()) queueNoise();
        flushOutput(engine);
        engine.tick(nowUs() / 1000);
        if (cfg_.once && engine.jobsEnded() > 0 && out_.empty()) break;
    }
    return 0;
}

int Server::run() {
    TempDir temp;
    std::string dir;
    RegisterState state;
    if (!openState(temp, dir, state) || !openLog()) return 1;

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

    const int rc = serve(engine, pty, old);
    // Bytes that reached the line just before the signal still count.
    hearLine(engine);
    engine.tick(nowUs() / 1000);
    engine.shutdown();
    removeLink();
    if (log_) std::fclose(log_);
    return rc;
}

int RunServer(const ServerConfig& config) {
    Server s(config);
    return s.run();
}

}  // namespace tavcom::sim
