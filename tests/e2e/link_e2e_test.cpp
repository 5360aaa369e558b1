// The real program against a small register played by the test on a pty: the
// program's COM1 is the pty's slave, the test reads and answers on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char STX = 0x02, EOT = 0x04, ENQ = 0x05, ACK = 0x06, CR = 0x0D;

using e2e::ReadFile;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// One byte the program put on the line and when it arrived.
struct Received {
    char byte;
    Clock::time_point at;
};

// The register: reads the program's bytes on the master side and, unless
// silent, answers call-ups and frames with ACK, a hand-over with ENQ, and after
// that each ACK with the next record, then EOT.
class PtyRegister {
public:
    explicit PtyRegister(int master) : master_(master) {}
    ~PtyRegister() { stop(); }

    void silent() { silent_ = true; }
    void records(std::vector<std::string> r) { records_ = std::move(r); }
    void start() { thread_ = std::thread([this] { run(); }); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string bytes() const {
        std::string s;
        for (const Received& r : received_) s += r.byte;
        return s;
    }
    const std::vector<Received>& received() const { return received_; }

private:
    void send(const std::string& bytes) {
        if (silent_) return;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Takes every complete message from the front of the pending bytes. A run
    // of EOTs is only decided once the line has been quiet for a moment.
    void take(bool quiet) {
        for (;;) {
            if (pending_.empty()) return;
            const char c = pending_[0];
            size_t used = 0;
            if (c == 0x03) {
                if (pending_.size() < 3) return;
                used = 3;
            } else if (c == STX) {
                size_t end = pending_.find(CR);
                if (end == std::string::npos) return;
                used = end + 1;
                send(std::string(1, ACK));
            } else if (c == EOT) {
                size_t run = 0;
                while (run < pending_.size() && pending_[run] == EOT) ++run;
                if (run == 3 && pending_.size() >= 10) {
                    used = 10;  // call-up: three EOTs, six digits, ENQ
                    send(std::string(1, ACK));
                } else if (run == pending_.size() && quiet) {
                    used = run;
                    if (run == 1) {  // hand-over
                        sendingRecords_ = true;
                        next_ = 0;
                        send(std::string(1, ENQ));
                    }
                } else if (run < pending_.size() && run != 3) {
                    used = run;
                } else {
                    return;
                }
            } else if (c == ENQ) {
                used = 1;
                send(std::string(1, ACK));
            } else if (c == ACK) {
                used = 1;
                if (sendingRecords_) {
                    if (next_ < records_.size()) {
                        send(records_[next_++]);
                    } else {
                        sendingRecords_ = false;
                        send(std::string(1, EOT));
                    }
                }
            } else {
                used = 1;
            }
            pending_.erase(0, used);
        }
    }

    void run() {
        while (!done_) {
            pollfd p{master_, POLLIN, 0};
            int r = ::poll(&p, 1, 40);
            if (r > 0 && (p.revents & POLLIN)) {
                char buffer[256];
                ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    const auto now = Clock::now();
                    for (ssize_t i = 0; i < n; ++i) received_.push_back({buffer[i], now});
                    pending_.append(buffer, static_cast<size_t>(n));
                    take(false);
                    continue;
                }
            }
            take(true);
        }
    }

    int master_;
    std::atomic<bool> done_{false};
    bool silent_ = false;
    std::vector<std::string> records_;
    size_t next_ = 0;
    bool sendingRecords_ = false;
    std::string pending_;
    std::vector<Received> received_;
    std::thread thread_;
};

class LinkE2e : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("TAVCOM_BIN");
        if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "TAVCOM_BIN not set";
        // The register played here sits on a pty of the test's own, whatever
        // line the simulator's cases use: one run of these is enough.
        E2E_SKIP_ON_NETWORK_LINE("the test's own pty, the same for every line kind");
        binary_ = bin;
        char name[256];
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        slaveName_ = name;
        termios t{};
        ASSERT_EQ(::tcgetattr(slave_, &t), 0);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        char dir[] = "/tmp/tavcom_link_e2e_XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string path(const std::string& file) const { return dir_ + "/" + file; }

    // Runs the program with the arguments; returns when it has ended, true when
    // it ended by itself with exit code 0 within the limit.
    bool run(std::vector<std::string> args, PtyRegister& reg, std::chrono::seconds limit = std::chrono::seconds(40)) {
        reg.start();
        const bool ok = runProgram(std::move(args), nullptr, limit);
        reg.stop();
        return ok;
    }

    // The same with no register of its own: started, when given, is called
    // with the program's process id once it runs.
    bool runProgram(std::vector<std::string> args, const std::function<void(pid_t)>& started,
                    std::chrono::seconds limit = std::chrono::seconds(40)) {
        started_ = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();  // no terminal: the program draws no display
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("TAVCOM_COM1", slaveName_.c_str(), 1);
            if (::chdir(dir_.c_str()) != 0) ::_exit(127);
            std::vector<char*> argv;
            argv.push_back(binary_.data());
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary_.c_str(), argv.data());
            ::_exit(127);
        }
        if (started) started(pid);
        int status = 0;
        bool ended = false;
        while (Clock::now() - started_ < limit) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ended_ = Clock::now();
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // Let the last bytes reach the register.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string binary_, slaveName_, dir_;
    int master_ = -1, slave_ = -1;
    Clock::time_point started_, ended_;
};

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

TEST_F(LinkE2e, SelectionOnlyPutsEtxZeroKasaNoAndWaitsASecond) {
    PtyRegister reg(master_);
    ASSERT_TRUE(run({"2", "000000", "21", "0", "00", "1", "m.txt", "e.txt", "9600"}, reg));
    EXPECT_EQ(reg.bytes(), "\x03" "02");
    EXPECT_FALSE(Exists(path("e.txt"))) << ReadFile(path("e.txt"));
    ASSERT_EQ(reg.received().size(), 3u);
    // The one-second wait is counted in 55 ms clock ticks from just after the send.
    EXPECT_GE(Ms(ended_ - reg.received().back().at), 1000 - 55 - 10);
}

TEST_F(LinkE2e, CommandWithoutAnswerSendsCallUpPacketAndThreeEots) {
    PtyRegister reg(master_);
    ASSERT_TRUE(run({"0", "4711", "91", "0", "00", "1", "m.txt", "e.txt", "9600"}, reg));
    EXPECT_EQ(reg.bytes(), "\x04\x04\x04" "004711" "\x05" + e2e::Frame('0', "/91-00/") + "\x04\x04\x04");
    EXPECT_FALSE(Exists(path("e.txt"))) << ReadFile(path("e.txt"));
}

TEST_F(LinkE2e, StatusJobWritesItsLinesWithCrLf) {
    PtyRegister reg(master_);
    reg.records({e2e::Frame('0', "AB12xxxxxx"), e2e::Frame('1', "CD34yyyyyy")});
    ASSERT_TRUE(run({"0", "000001", "99", "0", "00", "1", "m.txt", "e.txt", "9600"}, reg));
    EXPECT_EQ(ReadFile(path("m.txt")), "STATUS = AB-12\r\nSTATUS = CD-34\r\n");
    EXPECT_FALSE(Exists(path("e.txt"))) << ReadFile(path("e.txt"));
    EXPECT_EQ(reg.bytes(), "\x04\x04\x04" "000001" "\x05" + e2e::Frame('0', "/99-00/") + "\x04\x06\x06\x06");
}

TEST_F(LinkE2e, SilentRegisterShowsHata10AfterThreeWindows) {
    PtyRegister reg(master_);
    reg.silent();
    ASSERT_TRUE(run({"0", "000001", "91", "0", "00", "1", "m.txt", "e.txt", "9600"}, reg));
    const std::string callUp = "\x04\x04\x04" "000001" "\x05";
    EXPECT_EQ(reg.bytes(), callUp + callUp + callUp);
    EXPECT_EQ(ReadFile(path("e.txt")).substr(0, 28), "Hata:10 ==> YAZAR KASA, ilet");
    EXPECT_GE(Ms(ended_ - started_), 3 * (3000 - 55));
}


// A program stopped (SIGSTOP, a paused virtual machine, a stall under load)
// for longer than one of its waits, while the register's answer came in time
// and lies on the line: on waking it takes the answer and goes on, rather than
// calling it missing and sending again. The register played here answers
// each exchange once; the program is stopped right after its last byte (or,
// inside a record, after the first part of it) and let go again only when the
// wait it was in has run out.
enum class StallIn { CallUp, Packet, HandOver, RecordStart, InsideRecord };

struct StallCase {
    const char* name;
    StallIn where;
    int stallMs;  // longer than the wait: 3000 ms answer windows, 10000 ms record waits
};

class StallE2e : public LinkE2e, public ::testing::WithParamInterface<StallCase> {};

// The register's side of the status job, byte for byte; what the program sent
// is kept in pc.
class StallScript {
public:
    StallScript(int master, pid_t program, StallCase c) : master_(master), program_(program), case_(c) {}

    void run() {
        const std::string record = e2e::Frame('0', "AB12xxxxxx");
        exchange("\x04\x04\x04" "000001" "\x05", std::string(1, ACK), StallIn::CallUp);
        exchange(e2e::Frame('0', "/99-00/"), std::string(1, ACK), StallIn::Packet);
        exchange(std::string(1, EOT), std::string(1, ENQ), StallIn::HandOver);
        if (!awaitPc(std::string(1, ACK))) return;
        if (case_.where == StallIn::InsideRecord) {
            // The record's text in time; the program waits for the rest, is
            // stopped, and the register pauses three seconds before the CR.
            send(record.substr(0, record.size() - 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stall([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(3000));
                send(std::string(1, CR));
            });
        } else if (case_.where == StallIn::RecordStart) {
            stall([&] { send(record); });
        } else {
            send(record);
        }
        if (!awaitPc(std::string(1, ACK))) return;
        send(std::string(1, EOT));
    }

    std::string pc;  // every byte the program sent, in order

private:
    // Waits for the program's message; answers it, inside a stall when this
    // is the case's wait.
    void exchange(const std::string& message, const std::string& answer, StallIn where) {
        if (!awaitPc(message)) return;
        if (case_.where == where) {
            stall([&] { send(answer); });
        } else {
            send(answer);
        }
    }

    // The program is stopped, the answer goes on the line at once, and the
    // program runs again once the wait is well over.
    template <typename Answer>
    void stall(Answer answer) {
        // The program is inside its wait by now (it starts the wait's clock as
        // it hands its last byte to the line).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto stopped = Clock::now();
        ::kill(program_, SIGSTOP);
        answer();
        std::this_thread::sleep_until(stopped + std::chrono::milliseconds(case_.stallMs));
        ::kill(program_, SIGCONT);
    }

    void send(const std::string& bytes) {
        if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "write to the pty";
    }

    // Reads until what the program sent ends with message (30 s at most).
    bool awaitPc(const std::string& message) {
        if (lost_) return false;  // the program is out of step: one failure says it
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < limit) {
            if (pc.size() >= message.size() && pc.compare(pc.size() - message.size(), message.size(), message) == 0 &&
                pc.size() > consumed_) {
                consumed_ = pc.size();
                return true;
            }
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                char buffer[256];
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) pc.append(buffer, static_cast<size_t>(n));
            }
        }
        ADD_FAILURE() << "the program never sent " << e2e::Hex(message) << "; it sent " << e2e::Hex(pc);
        lost_ = true;
        return false;
    }

    int master_;
    pid_t program_;
    StallCase case_;
    size_t consumed_ = 0;
    bool lost_ = false;
};

TEST_P(StallE2e, AnswerThatCameInTimeIsTakenAfterTheStall) {
    const StallCase c = GetParam();
    std::unique_ptr<StallScript> script;
    std::thread register_;
    const bool ok = runProgram({"0", "000001", "99", "0", "00", "1", "m.txt", "e.txt", "9600"}, [&](pid_t pid) {
        script = std::make_unique<StallScript>(master_, pid, c);
        register_ = std::thread([&] { script->run(); });
    });
    if (register_.joinable()) register_.join();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(Exists(path("e.txt"))) << ReadFile(path("e.txt"));
    EXPECT_EQ(ReadFile(path("m.txt")), "STATUS = AB-12\r\n");
    // Each message once: nothing was sent again after the stall.
    EXPECT_EQ(e2e::Hex(script->pc),
              e2e::Hex("\x04\x04\x04" "000001" "\x05" + e2e::Frame('0', "/99-00/") + "\x04\x06\x06"));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StallE2e,
    ::testing::Values(StallCase{"CallUpAnswer", StallIn::CallUp, 4500}, StallCase{"PacketAnswer", StallIn::Packet, 4500},
                      StallCase{"HandOverAnswer", StallIn::HandOver, 4500},
                      StallCase{"RecordStart", StallIn::RecordStart, 11500},
                      StallCase{"InsideRecord", StallIn::InsideRecord, 11500}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
