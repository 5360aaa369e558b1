#include "e2e/harness.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

namespace {

std::string MakeTempDir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Waits for a child up to the deadline; kills it after. True when it ended by itself.
bool WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
    while (true) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// posix_spawn cannot set a resource limit: fork, and in the child only
// async-signal-safe calls (the test process has threads) up to the exec.
// Starts the program the way a caller's shell would: every signal at its
// default and none blocked (whatever the test process does with its own),
// standard input from stdinFd (or /dev/null when it is -1), the two outputs
// into files, and a file-size limit (RLIMIT_FSIZE, as `ulimit -f`) when
// fileSizeLimit is above 0. Only async-signal-safe calls run after fork().
pid_t Spawn(const std::string& bin, const std::string& dir, const std::string& out, const std::string& err,
            const std::vector<char*>& argv, const std::vector<char*>& envp, int stdinFd, long fileSizeLimit) {
    const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    const pid_t pid = fork();
    if (pid != 0) return pid;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    for (const int fd : {in, o, e}) {
        if (fd > 2) close(fd);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (fileSizeLimit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
}

// The simulator logs the program's last bytes once it has read them from the
// pty, which on a loaded machine (many tests at once, a sanitizer build) can
// be a while after the program has gone: what a test reads of the line after
// a run waits until the log has been still for a moment (5 s at most).
void LineLogSettles(const std::string& path) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(5);
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    auto still = steady_clock::now();
    while (steady_clock::now() < deadline && steady_clock::now() - still < milliseconds(200)) {
        std::this_thread::sleep_for(milliseconds(20));
        const auto now = fs::file_size(path, ec);
        if (now != size) {
            size = now;
            still = steady_clock::now();
        }
    }
}

}  // namespace

std::string ReadFile(const std::string& path) { return ReadFileIfExists(path).value_or(""); }

std::optional<std::string> ReadFileIfExists(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

std::string UploadFixture(const std::string& name) {
    return ReadFile((fs::path(__FILE__).parent_path() / ".." / "fixtures" / "upload" / name).string());
}

std::optional<int> ReportedCode(const std::optional<std::string>& errorFile) {
    if (!errorFile || errorFile->rfind("Hata:", 0) != 0 || errorFile->size() < 7) return std::nullopt;
    return std::atoi(errorFile->substr(5, 2).c_str()) - 1;
}

std::string Frame(char seq, const std::string& text) {
    const std::string body = std::string(1, seq) + text;
    unsigned sum = 0;
    for (const char c : body) sum += static_cast<unsigned char>(c);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", (256u - sum % 256u) % 256u);
    return "\x02" + body + checksum + "\r";
}

std::string RunResult::file(const std::string& name) const { return ReadFile(workDir + "/" + name); }

Register::Register(std::vector<std::string> simArgs, std::string stateDir) {
    std::string bin = Env("TAVCOM_SIM_BIN");
    if (bin.empty()) {
        error_ = "TAVCOM_SIM_BIN is not set";
        return;
    }
    dir_ = MakeTempDir("tavcom-e2e-reg");
    if (!dir_.empty()) fs::create_directory(lockDir());
    state_ = stateDir.empty() ? dir_ + "/state" : stateDir;
    std::vector<std::string> args{bin, "--state", state_, "--log", dir_ + "/line.log"};
    if (OnNetworkLine()) args.insert(args.end(), {"--listen", LineKind() + ":0"});
    args.insert(args.end(), simArgs.begin(), simArgs.end());

    int out[2];
    if (pipe(out) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/trace.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto argv = Argv(args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        error_ = bin + ": " + std::strerror(rc);
        pid_ = -1;
        close(out[0]);
        return;
    }
    // The first line of its output is the pty's path (or the network line's name).
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(out[0], &c, 1) != 1) break;
        if (c == '\n') {
            pty_ = line;
            break;
        }
        line += c;
    }
    close(out[0]);
    if (pty_.empty()) error_ = "tavcom-sim printed no line to use; trace: " + trace();
}

Register::~Register() {
    stop();
    if (!dir_.empty() && !Env("TAVCOM_E2E_KEEP").size()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void Register::stop() {
    const pid_t pid = pid_.exchange(-1);
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    WaitChild(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10), &status);
}

RunResult Register::run(const std::vector<std::string>& args, const Files& inputs, std::chrono::seconds timeout) {
    RunResult r;
    std::string bin = Env("TAVCOM_BIN");
    if (bin.empty() || !ok()) return r;
    r.workDir = dir_ + "/run" + std::to_string(++runs_);
    fs::create_directories(r.workDir);
    for (const auto& [name, bytes] : inputs) {
        std::ofstream f(r.workDir + "/" + name, std::ios::binary);
        f << bytes;
    }
    std::vector<std::string> argv = runUnder_;
    argv.push_back(bin);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("TAVCOM_COM1=", 0) != 0 && s.rfind("TAVCOM_COM2=", 0) != 0 &&
            s.rfind("TAVCOM_EXIT_STATUS=", 0) != 0 && s.rfind("TAVCOM_LOCK_DIR=", 0) != 0)
            env.push_back(s);
    }
    const std::string& line = runLine_.empty() ? pty_ : runLine_;
    env.push_back("TAVCOM_COM1=" + line);
    env.push_back("TAVCOM_COM2=" + line);
    // A variable the test names replaces the harness's own (getenv takes the first).
    for (const std::string& v : runEnv_) {
        const std::string name = v.substr(0, v.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    }
    env.insert(env.end(), runEnv_.begin(), runEnv_.end());
    // The line's lock files go to this register's own folder unless the test
    // names one: never into the machine's /var/lock, never where another
    // case running at the same time looks.
    const bool lockDirNamed = std::any_of(runEnv_.begin(), runEnv_.end(), [](const std::string& v) {
        return v.rfind("TAVCOM_LOCK_DIR=", 0) == 0;
    });
    if (!lockDirNamed) env.push_back("TAVCOM_LOCK_DIR=" + lockDir());

    const std::string stdoutPath = r.workDir + "/.stdout";
    const std::string stderrPath = r.workDir + "/.stderr";
    std::optional<std::string> stdinBytes = std::exchange(stdinBytes_, std::nullopt);
    int feed[2] = {-1, -1};
    if (stdinBytes && pipe2(feed, O_CLOEXEC) != 0) return r;
    auto av = Argv(argv);
    auto ev = Argv(env);
    pid_t pid = -1;
    auto start = std::chrono::steady_clock::now();
    pid = Spawn(argv.front(), r.workDir, stdoutPath, stderrPath, av, ev, feed[0], fileSizeLimit_);
    std::thread feeder;
    if (stdinBytes) {
        close(feed[0]);
        // Written while the program runs; a program that stops reading early
        // (or never starts) costs the writer EPIPE, not SIGPIPE.
        feeder = std::thread([fd = feed[1], bytes = std::move(*stdinBytes)] {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            for (size_t at = 0; at < bytes.size();) {
                const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            close(fd);
        });
        if (pid < 0) feeder.join();
    }
    if (pid < 0) return r;
    r.started = true;
    int status = 0;
    r.finished = WaitChild(pid, start + timeout, &status);
    if (feeder.joinable()) feeder.join();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.finished && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (r.finished) LineLogSettles(dir_ + "/line.log");
    r.stdoutText = ReadFile(r.workDir + "/.stdout");
    if (args.size() > 6) r.messageFile = ReadFileIfExists(r.workDir + "/" + args[6]);
    if (args.size() > 7) r.errorFile = ReadFileIfExists(r.workDir + "/" + args[7]);
    return r;
}

std::vector<LineByte> Register::line() const {
    std::vector<LineByte> out;
    std::istringstream in(ReadFile(dir_ + "/line.log"));
    std::string l;
    while (std::getline(in, l)) {
        if (l.empty() || l[0] == '#') continue;
        std::istringstream f(l);
        LineByte b;
        std::string dir;
        unsigned v = 0;
        f >> b.seconds >> dir >> std::hex >> v;
        if (!f) continue;
        b.fromPc = dir == "PC";
        b.byte = static_cast<unsigned char>(v);
        out.push_back(b);
    }
    return out;
}

std::string Register::pcBytesSince(size_t mark) const {
    std::string s;
    auto l = line();
    for (size_t i = mark; i < l.size(); ++i)
        if (l[i].fromPc) s += static_cast<char>(l[i].byte);
    return s;
}

std::string Register::pcBytes() const { return pcBytesSince(0); }

std::string Register::regBytes() const {
    std::string s;
    for (const auto& b : line())
        if (!b.fromPc) s += static_cast<char>(b.byte);
    return s;
}

std::string Register::trace() const { return ReadFile(dir_ + "/trace.txt"); }

std::string Register::storedAfter(const std::string& name, const std::string& before,
                                  std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string now = ReadFileIfExists(statePath(name)).value_or("");
    while (now == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = ReadFileIfExists(statePath(name)).value_or("");
    }
    return now;
}

std::string LineKind() {
    std::string kind = Env("TAVCOM_E2E_LINE");
    return kind.empty() ? "pty" : kind;
}

bool OnNetworkLine() { return LineKind() != "pty"; }

std::optional<termios> LineSettingsOf(const std::string& pty) {
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    termios t{};
    const bool ok = tcgetattr(fd, &t) == 0;
    close(fd);
    if (!ok) return std::nullopt;
    return t;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace e2e
