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
#include <optional>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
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

// A port no one listens on now (ser2net is given a number, not 0).
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

TEST(Ser2net, DownloadAndUploadThroughItsRfc2217Accepter) {
    E2E_SKIP_ON_NETWORK_LINE("it puts its own network line in front of the pty");
    const char* ser2net = "/usr/sbin/ser2net";
    if (access(ser2net, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::string dir = ScratchDir();
    const int port = FreePort();
    {
        // A pty has no modem lines: ser2net reports them off, hence ",local"
        // on both sides (CLOCAL for ser2net's device, lines on for tavcom).
        std::ofstream yaml(dir + "/ser2net.yaml");
        yaml << "connection: &register\n"
             << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
             << "  connector: serialdev," << reg.ptyPath() << ",9600o71,local\n";
    }
    Helper server({ser2net, "-n", "-d", "-u", "-P", dir + "/ser2net.pid", "-c", dir + "/ser2net.yaml"},
                  dir + "/ser2net.log");
    ASSERT_TRUE(server.started());
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!Listening(port) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(Listening(port)) << "ser2net did not listen on " << port << ":\n" << server.output();

    reg.runThrough("rfc2217:127.0.0.1:" + std::to_string(port) + ",local");
    const e2e::RunResult down = reg.run(e2e::kDownload11, {}, 60s);
    ASSERT_TRUE(down.finished);
    ASSERT_FALSE(down.errorFile) << *down.errorFile << "\n" << reg.trace() << server.output();
    ASSERT_TRUE(down.messageFile);
    const std::string table = *down.messageFile;
    ASSERT_TRUE(table.starts_with("(11-")) << table;

    // The department names back with one changed: the next download shows it.
    std::string edited = table;
    const size_t name = edited.find("GIDA");
    ASSERT_NE(name, std::string::npos) << table;
    edited.replace(name, 4, "YEMK");
    const std::string before = e2e::ReadFileIfExists(reg.statePath("11.txt")).value_or("");
    const e2e::RunResult up = reg.run(e2e::kUpload11, {{"dept.txt", edited}}, 60s);
    ASSERT_TRUE(up.finished);
    ASSERT_FALSE(up.errorFile) << *up.errorFile << "\n" << reg.trace();
    // The register stores the table when the PC's closing EOTs reach it
    // through ser2net, which may be after tavcom has gone: the next run's
    // purge of the server's port must not meet them still on their way.
    reg.storedAfter("11.txt", before, 10s);
    const e2e::RunResult again = reg.run(e2e::kDownload11, {}, 60s);
    ASSERT_TRUE(again.finished);
    ASSERT_FALSE(again.errorFile) << *again.errorFile;
    EXPECT_EQ(again.messageFile.value_or(""), edited) << reg.trace() << server.output();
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
