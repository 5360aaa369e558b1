// The program against real RFC 2217 servers in front of the simulator's pty,
// all on 127.0.0.1: Debian's ser2net (a download and an upload through its
// telnet(rfc2217) accepter) and pyserial's PortManager over a port whose DSR
// and CTS the test switches (the modem state reaching the UART's MSR).
//
// These set up their own network line, so they run in the pty variant only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;


std::string Here() {
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/'));
}

// A helper process of the test: started with a pipe on its standard input
// and its standard output in a file; killed (SIGTERM) when it goes.
class Helper {
public:
    Helper(std::vector<std::string> args, const std::string& outPath) : out_(outPath) {
        int in[2];
        if (pipe(in) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        stdin_ = in[1];
    }
    ~Helper() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool started() const { return pid_ > 0; }
    void say(const std::string& line) { (void)!write(stdin_, (line + "\n").data(), line.size() + 1); }
    std::string output() const { return e2e::ReadFile(out_); }
    // The first line of its output, once there (empty after the time-out).
    std::string firstLine(std::chrono::milliseconds limit = 10s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::string text = output();
            if (size_t nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A port no one listens on now (ser2net is given a number, not 0).
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:port, from the kernel's table:
// a probe connection would make ser2net open the device for nothing.
bool Listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

std::string ScratchDir() {
    char tmpl[] = "/tmp/tavcom-e2e-net-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

// ------------------------------------------------------------ ser2net

// A pass-through to ser2net (127.0.0.1:server) from a port of its own, one
// connection at a time. When the client has closed, it keeps ser2net's
// connection until held() says what the client sent has arrived (5 s at
// most); the case says why. held() gets the count of line data the clients
// have sent so far: the Telnet stream without its commands, which is what
// ser2net hands to its device.
class Relay {
public:
    using Held = std::function<bool(size_t sentData)>;
    Relay(int server, Held held) : server_(server), held_(std::move(held)) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe(stop_) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Relay() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {listen_, stop_[0], stop_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) <= 0 || p[1].revents != 0) return;
            const int client = accept(listen_, nullptr, nullptr);
            if (client < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in a = Loopback(server_);
            if (server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
                pass(client, server);
            close(client);
            if (server >= 0) close(server);
        }
    }
    void pass(int client, int server) {
        char buf[4096];
        for (bool clientOpen = true; clientOpen;) {
            pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 3, -1) <= 0 || p[2].revents != 0) return;
            if (p[1].revents != 0) {
                const ssize_t n = read(server, buf, sizeof buf);
                if (n <= 0) return;
                (void)!send(client, buf, size_t(n), MSG_NOSIGNAL);
            }
            if (p[0].revents != 0) {
                const ssize_t n = read(client, buf, sizeof buf);
                clientOpen = n > 0;
                if (clientOpen) {
                    count(std::string_view(buf, size_t(n)));
                    (void)!send(server, buf, size_t(n), MSG_NOSIGNAL);
                }
            }
        }
        // What ser2net sends now has no reader: taken and dropped.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (!held_(sentData_) && std::chrono::steady_clock::now() < limit) {
            pollfd p[2] = {{server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, 10) > 0 && (p[1].revents != 0 || read(server, buf, sizeof buf) <= 0)) return;
        }
    }
    // Telnet: IAC IAC is a data byte 0xFF; IAC with a verb and an option,
    // and IAC SB ... IAC SE, are commands.
    void count(std::string_view bytes) {
        constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251;
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            switch (telnet_) {
            case Telnet::Data:
                if (b == kIac)
                    telnet_ = Telnet::Iac;
                else
                    ++sentData_;
                break;
            case Telnet::Iac:
                if (b == kIac) ++sentData_;
                telnet_ = b == kSb ? Telnet::Sub : b >= kWill && b != kIac ? Telnet::Option : Telnet::Data;
                break;
            case Telnet::Option:
                telnet_ = Telnet::Data;
                break;
            case Telnet::Sub:
                if (b == kIac) telnet_ = Telnet::SubIac;
                break;
            case Telnet::SubIac:
                telnet_ = b == kSe ? Telnet::Data : Telnet::Sub;
                break;
            }
        }
    }

    enum class Telnet { Data, Iac, Option, Sub, SubIac };
    const int server_;
    const Held held_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    Telnet telnet_ = Telnet::Data;
    size_t sentData_ = 0;  // by every client so far
};

TEST(Ser2net, DownloadAndUploadThroughItsRfc2217Accepter) {
    E2E_SKIP_ON_NETWORK_LINE("it puts its own network line in front of the pty");
    const char* ser2net = "/usr/sbin/ser2net";
    if (access(ser2net, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    e2e::Register reg({"--trace"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::string dir = ScratchDir();
    const int port = FreePort();
    {
        // A pty has no modem lines: ser2net reports them off, hence ",local"
        // on both sides (CLOCAL for ser2net's device, lines on for tavcom).
        // ser2net's own record of the bytes it passed, for a failure to show.
        std::ofstream yaml(dir + "/ser2net.yaml");
        yaml << "connection: &register\n"
             << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
             << "  connector: serialdev," << reg.ptyPath() << ",9600o71,local\n"
             << "  options:\n"
             << "    trace-both: " << dir << "/ser2net.trace\n"
             << "    trace-hexdump: true\n"
             << "    trace-timestamp: true\n";
    }
    Helper server({ser2net, "-n", "-d", "-u", "-P", dir + "/ser2net.pid", "-c", dir + "/ser2net.yaml"},
                  dir + "/ser2net.log");
    ASSERT_TRUE(server.started());
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!Listening(port) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(Listening(port)) << "ser2net did not listen on " << port << ":\n" << server.output();

    // ser2net closes its device as soon as its client has gone, and flushes
    // it (TCIOFLUSH) once the device says its output has gone (TIOCOUTQ 0). A
    // serial port has then sent everything. A pty says 0 at once, while the
    // bytes may still wait in the kernel to be handed to the simulator, and
    // the flush discards them: on a loaded machine, now and then, the closing
    // EOTs of an upload that tavcom had handed over whole. So tavcom reaches
    // ser2net through a relay that keeps ser2net's connection until the
    // register has received every byte of line data tavcom sent.
    Relay relay(port, [&reg](size_t sent) { return reg.pcBytes().size() >= sent; });
    ASSERT_NE(relay.port(), 0);
    // Each hop's record of the bytes, for a failure to show: tavcom's line,
    // ser2net's two sides, the register's.
    reg.runThrough("rfc2217:127.0.0.1:" + std::to_string(relay.port()) + ",local",
                   {"TAVCOM_TRACE=" + dir + "/tavcom.trace"});
    const auto evidence = [&] {
        return "\ntavcom's trace:\n" + e2e::ReadFile(dir + "/tavcom.trace") + "ser2net:\n" + server.output() +
               e2e::ReadFile(dir + "/ser2net.trace") + "register's trace:\n" + reg.trace();
    };
    const e2e::RunResult down = reg.run(e2e::kDownload11, {}, 60s);
    ASSERT_TRUE(down.finished) << evidence();
    ASSERT_FALSE(down.errorFile) << *down.errorFile << evidence();
    ASSERT_TRUE(down.messageFile) << evidence();
    const std::string table = *down.messageFile;
    ASSERT_TRUE(table.starts_with("(11-")) << table;

    // The department names back with one changed: the next download shows it.
    std::string edited = table;
    const size_t name = edited.find("GIDA");
    ASSERT_NE(name, std::string::npos) << table;
    edited.replace(name, 4, "YEMK");
    const std::string before = e2e::ReadFileIfExists(reg.statePath("11.txt")).value_or("");
    const e2e::RunResult up = reg.run(e2e::kUpload11, {{"dept.txt", edited}}, 60s);
    ASSERT_TRUE(up.finished) << evidence();
    ASSERT_FALSE(up.errorFile) << *up.errorFile << evidence();
    // The register stores the table when the PC's closing EOTs reach it
    // through ser2net, which may be after tavcom has gone: the next run's
    // purge of the server's port must not meet them still on their way.
    ASSERT_NE(reg.storedAfter("11.txt", before, 10s), before) << "the register stored no table" << evidence();
    const e2e::RunResult again = reg.run(e2e::kDownload11, {}, 60s);
    ASSERT_TRUE(again.finished) << evidence();
    ASSERT_FALSE(again.errorFile) << *again.errorFile << evidence();
    EXPECT_EQ(again.messageFile.value_or(""), edited) << evidence();
    std::filesystem::remove_all(dir);
}

// ------------------------------------------------------------ pyserial

// The register's pty behind pyserial's RFC 2217 PortManager (rfc2217_port.py),
// whose DSR and CTS the test switches.
class PyserialPortManager : public testing::Test {
protected:
    void SetUp() override {
        E2E_SKIP_ON_NETWORK_LINE("it puts its own network line in front of the pty");
        if (std::system("/usr/bin/python3 -c 'import serial.rfc2217' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "Debian's python3-serial is not installed (scripts/deps.sh installs it)";
        reg_ = std::make_unique<e2e::Register>();
        ASSERT_TRUE(reg_->ok()) << reg_->error();
        dir_ = ScratchDir();
        server_ = std::make_unique<Helper>(
            std::vector<std::string>{"/usr/bin/python3", Here() + "/rfc2217_port.py", reg_->ptyPath()},
            dir_ + "/server.log");
        ASSERT_TRUE(server_->started());
        line_ = server_->firstLine();
        ASSERT_TRUE(line_.starts_with("rfc2217:127.0.0.1:")) << server_->output();
    }
    void TearDown() override {
        server_.reset();
        reg_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::unique_ptr<e2e::Register> reg_;
    std::unique_ptr<Helper> server_;
    std::string dir_, line_;
};

// What the program sent, as its trace shows it: the text of its PC lines run
// together. A burst ends at a gap of a few character times, and a loaded
// machine (a sanitizer build, many tests at once) may leave one inside a
// frame, which then takes two lines.
std::string TracedPcBytes(const std::string& trace) {
    const std::string tag = " PC    ";
    std::string sent;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line))
        if (const size_t at = line.find(tag); at != std::string::npos) sent += line.substr(at + tag.size());
    return sent;
}

// The modem lines as an RFC 2217 server reports them: DSR and CTS on let the
// job through; DSR off at the start is the line error of the opening check
// (9); DSR going off once the register is selected stops the first
// acknowledged send (10). The trace shows the notifications arriving.
TEST_F(PyserialPortManager, ModemStateReachesTheProgram) {
    e2e::Register& reg = *reg_;
    Helper& server = *server_;
    const std::string& line = line_;
    const std::string& dir = dir_;
    const std::string trace = dir + "/trace.txt";
    reg.runThrough(line, {"TAVCOM_TRACE=" + trace});
    auto traceOfRun = [&] {
        std::string text = e2e::ReadFile(trace);
        std::filesystem::remove(trace);
        return text;
    };

    {
        SCOPED_TRACE("DSR and CTS on");
        const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
        ASSERT_TRUE(run.finished);
        EXPECT_FALSE(run.errorFile) << *run.errorFile << "\n" << server.output();
        EXPECT_TRUE(run.messageFile.value_or("").starts_with("(11-"));
        // The whole run is in the trace, to the register's last EOT.
        const std::string text = traceOfRun();
        for (const char* line : {" SET   9600 baud 7O1\n", " MODEM CTS on, DSR on", " REG   <ACK>\n", " REG   <EOT>\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
        // The selection, then the call-up.
        EXPECT_NE(TracedPcBytes(text).find("<ETX>01<EOT><EOT><EOT>000000<ENQ>"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("DSR off after the selection");
        server.say("drop-dsr-on 03");
        const size_t mark = reg.mark();
        const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(e2e::ReportedCode(run.errorFile), 10) << run.errorFile.value_or("(no error file)");
        const std::string text = traceOfRun();
        const size_t on = text.find("MODEM CTS on, DSR on");
        const size_t off = text.find("MODEM CTS on, DSR off");
        EXPECT_TRUE(on != std::string::npos && off != std::string::npos && on < off) << text;
        // Selected, then nothing: the call-up was never sent.
        EXPECT_EQ(reg.pcBytesSince(mark), "\x03" "01") << e2e::Hex(reg.pcBytesSince(mark));
    }
    {
        SCOPED_TRACE("DSR off from the start");
        const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(e2e::ReportedCode(run.errorFile), 9) << run.errorFile.value_or("(no error file)");
        EXPECT_NE(traceOfRun().find("MODEM CTS on, DSR off"), std::string::npos);
    }
}

// A device server whose port has no modem lines reports DSR and CTS off (as
// ser2net does on a pty): the run ends with 9 at the readiness check, and
// standard error says which of the two was off and that ,local ignores them.
// With ,local the same server carries the job.
TEST_F(PyserialPortManager, ModemLinesReportedOffAreNamedWithTheWayAround) {
    e2e::Register& reg = *reg_;
    Helper& server = *server_;
    const std::string& line = line_;
    int said = 0;
    // Each command is in force once the server has answered it.
    auto switchLines = [&](bool dsr, bool cts) {
        server.say(std::string("dsr ") + (dsr ? "1" : "0"));
        server.say(std::string("cts ") + (cts ? "1" : "0"));
        said += 2;
        const auto end = std::chrono::steady_clock::now() + 10s;
        auto answered = [&] {
            const std::string out = server.output();
            int n = 0;
            for (size_t at = out.find("ok\n"); at != std::string::npos; at = out.find("ok\n", at + 1)) ++n;
            return n;
        };
        while (answered() < said && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    };
    struct Case {
        bool dsr, cts;
        const char* off;
    } cases[] = {{false, false, "DSR off and CTS off"}, {false, true, "DSR off"}, {true, false, "CTS off"}};
    reg.runThrough(line);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.off);
        switchLines(c.dsr, c.cts);
        const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(e2e::ReportedCode(run.errorFile), 9) << run.errorFile.value_or("(no error file)");
        EXPECT_EQ(run.file(".stderr"), "tavcom: " + line + ": the device server reports " + c.off +
                                           "; add ,local to the line's name to ignore the modem lines\n");
    }
    {
        SCOPED_TRACE("with ,local");
        switchLines(false, false);
        reg.runThrough(line + ",local");
        const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
        ASSERT_TRUE(run.finished);
        EXPECT_FALSE(run.errorFile) << *run.errorFile;
        EXPECT_EQ(run.file(".stderr"), "");
    }
}

}  // namespace
