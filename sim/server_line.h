// The simulator's line server, shared by the files that make it up:
// server.cpp (the poll loop, answer timing, the trace and the byte log) and
// server_open.cpp (opening the line: the pty and its link, a serial device,
// the listener). Not for use outside them: RunServer in server.h is the
// simulator's entry.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "sim/engine.h"
#include "sim/listener.h"
#include "sim/server.h"
#include "sim/state.h"

namespace tavcom::sim {

// A descriptor, closed when it goes.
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
    // run()'s parts: the register's files, the byte log, the poll loop.
    bool openState(TempDir& temp, std::string& dir, RegisterState& state);
    bool openLog();
    int serve(Engine& engine, bool pty, const sigset_t& unblocked);
    // How long the poll loop may sleep, and for what on the line.
    int64_t pollTimeoutUs(const Engine& engine, int64_t now, short& events) const;
    // What poll reported on the line and the listener; false when the line hung up.
    bool serviceLine(const pollfd (&pfds)[2], Engine& engine, bool pty);
    // Takes what the PC sent and hears it.
    void hearLine(Engine& engine);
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

}  // namespace tavcom::sim
