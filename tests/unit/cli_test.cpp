// The real program run from the command line: what it leaves on the screen, in
// the error file and in the message file, and its exit status (0 unless
// TAVCOM_EXIT_STATUS=1 asks for the number shown); the one-word command lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/program_run.h"
#include "tavcom_version.h"

namespace {

namespace fs = std::filesystem;

using tavcom::test::Slurp;
using RunResult = tavcom::test::ProgramRun;
using FileMap = std::map<std::string, std::string>;

// Each run gets a fresh working directory; standard output and standard error
// go to files beside it, so the directory shows exactly what the program made.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!sandbox_.create("tavcom_cli", why)) GTEST_SKIP() << why;
        bin_ = std::getenv("TAVCOM_BIN");
        work_ = sandbox_.work();
    }

    RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::vector<tavcom::test::ResourceLimit>& limits = {}) {
        return sandbox_.run(args, env, limits);
    }

    // Runs with standard output on a terminal and returns what the terminal got.
    std::string RunOnTerminal(const std::vector<std::string>& args) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
        std::vector<std::string> argStore = {bin_};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(master);
            if (chdir(work_.c_str()) != 0) _exit(120);
            dup2(slave, STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(122);
        }
        ::close(slave);
        std::string out;
        char buffer[512];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;  // EIO once the program has gone
            out.append(buffer, static_cast<size_t>(n));
        }
        ::close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        return out;
    }

    // Every file the run left in its working directory, with its bytes.
    FileMap LeftFiles() {
        FileMap files;
        for (const auto& entry : fs::recursive_directory_iterator(work_))
            if (entry.is_regular_file()) files[fs::relative(entry.path(), work_).string()] = Slurp(entry.path());
        return files;
    }

    void Put(const std::string& name, const std::string& bytes) {
        fs::create_directories((work_ / name).parent_path());
        std::ofstream(work_ / name, std::ios::binary) << bytes;
    }

    tavcom::test::ProgramSandbox sandbox_;
    std::string bin_;
    fs::path work_;
};

const std::string kUsage =
    "\n\n>TAV-COM <KasaNo><KasaKodu><Komut><ComPort><DosyaIsmi><HataDosyaIsmi>\n";
const std::string kLineError = "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n";

// What a port that cannot be opened leaves on standard error: "tavcom:
// <device>: <reason>", then lines that say what to do, each the program's own.
void ExpectPortLine(const std::string& err) {
    EXPECT_EQ(err.rfind("tavcom: ", 0), 0u) << err;
    EXPECT_GT(err.size(), 9u) << err;
    ASSERT_TRUE(err.ends_with('\n')) << err;
    for (size_t start = 0; start < err.size(); start = err.find('\n', start) + 1) {
        EXPECT_EQ(err.compare(start, 8, "tavcom: "), 0) << err;
    }
}

TEST_F(CliTest, ArgumentsRefusedBeforeTheErrorFileIsKnown) {
    struct Case {
        std::vector<std::string> args;
        std::string screen;
    } cases[] = {
        {{"1", "1", "50", "0", "00", "1", "msg.txt"},
         "\a\nHata:01 ==> Eksik Parametre " + kUsage + "\n"},
        {{},
         "\a\nHata:01 ==> Eksik Parametre " + kUsage + "\n"},
        {{"1", "12a", "50", "0", "00", "1", "msg.txt", "err.txt"},
         "\a\nHata:03 ==> Kasa Kodu, 1..999999 aras\x8D" "nda olmal\x8D" "d\x8Dr \"00012a\" !..\n"},
        {{"1", "12345x7", "50", "0", "00", "1", "msg.txt", "err.txt"},
         "\a\nHata:03 ==> Kasa Kodu, 1..999999 aras\x8D" "nda olmal\x8D" "d\x8Dr \"12345x\" !..\n"},
        {{"1", "123", "1", "0", "00", "1", "msg.txt", "err.txt"},
         "\a\nHata:04 ==> Yanl\x8D\x9F Komut \"1\" !..\n"},
        {{"1", "123", "a0", "0", "00", "1", "msg.txt", "err.txt"},
         "\a\nHata:04 ==> Yanl\x8D\x9F Komut \"A0\" !..\n"},
        {{"1", "123", "50", "0", "00", "3", "msg.txt", "err.txt"},
         "\a\nHata:06 ==> ileti\x9Fim portu COM-1 veya COM-2 olmal\x8D" "d\x8Dr \"3\" !..\n"},
        {{"1", "123", "50", "0", "00", "3com", "msg.txt", "err.txt"},
         "\a\nHata:06 ==> ileti\x9Fim portu COM-1 veya COM-2 olmal\x8D" "d\x8Dr \"3\" !..\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.screen);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(LeftFiles(), FileMap{}) << "nothing may be created";
    }
}

TEST_F(CliTest, FailuresBeforeThePortGoIntoTheErrorFile) {
    struct Case {
        std::vector<std::string> args;
        std::string report;
        std::string reason;  // on standard error: why the file did not open
    } cases[] = {
        {{"1", "1", "10", "0", "20", "1", "msg.txt", "err.txt"},
         "Hata:05 ==> Yanl\x8D\x9F Tablo Numaras\x8D \"20\" !..\r\n", ""},
        {{"1", "1", "20", "0", "c5", "1", "msg.txt", "err.txt"},
         "Hata:05 ==> Yanl\x8D\x9F Tablo Numaras\x8D \"C5\" !..\r\n", ""},
        {{"1", "1", "92", "0", "00", "1", "msg.txt", "err.txt"},
         "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"msg.txt\" !..\r\n", "tavcom: msg.txt: No such file or directory\n"},
        {{"1", "1", "10", "0", "12", "1", "adir", "err.txt"},
         "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"adir\" !..\r\n", "tavcom: adir: Is a directory\n"},
        {{"1", "1", "50", "0", "00", "2", "nodir/out.txt", "err.txt"},
         "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"nodir/out.txt\" !..\r\n",
         "tavcom: nodir/out.txt: No such file or directory\n"},
        {{"1", "1", "32", "0", "4X", "1", "msg.txt", "err.txt"},
         "Hata:17 ==> Yanl\x8D\x9F RJE (X/Z-Yaz\x8D" "c\x8D Kontrol Modu) \r\n", ""},
        {{"1", "1", "32", "0", "2y", "1", "msg.txt", "err.txt"},
         "Hata:16 ==> Yanl\x8D\x9F RJE (X/Z Mode) \"2Y\" !..\r\n", ""},
    };
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directories(work_ / "adir");
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "\a");
        EXPECT_EQ(r.err, c.reason);
        EXPECT_EQ(LeftFiles(), (FileMap{{"err.txt", c.report}})) << c.args[2] << " " << c.args[4];
    }
}

TEST_F(CliTest, ErrorFileInAMissingDirectoryGoesToTheScreen) {
    const RunResult r = Run({"1", "1", "92", "0", "00", "1", "msg.txt", "nodir/err.txt"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\a\nHata:07 ==> Dosya A\x87\x8Dlamad\x8D \"msg.txt\" !..\n");
    EXPECT_EQ(LeftFiles(), FileMap{});
}

TEST_F(CliTest, TerminalShowsTheReportInUtf8) {
    // The terminal itself turns each line feed into CR LF.
    EXPECT_EQ(RunOnTerminal({"1", "123", "a0", "0", "00", "1", "msg.txt", "err.txt"}),
              "\a\r\nHata:04 ==> Yanlış Komut \"A0\" !..\r\n");
    EXPECT_EQ(LeftFiles(), FileMap{});
}

TEST_F(CliTest, PortThatCannotBeOpenedReadsLikeAnAbsentRegister) {
    struct Case {
        std::vector<std::string> args;
        FileMap before;  // besides the error file, which always comes out the same
    } cases[] = {
        {{"1", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, {}},
        {{"0", "000000", "93", "0", "00", "2", "msg.txt", "err.txt", "19200", "abc", "0510015", "0724112"}, {}},
        {{"1", "1", "10x", "0", "12", "1", "table.txt", "err.txt"}, {{"table.txt", "a table\r\n"}}},
        {{"1", "1", "92", "0", "00", "2", "text.txt", "err.txt"}, {{"text.txt", "line\r\n"}}},
        {{"1", "1", "32", "0", "2x", "1", "msg.txt", "err.txt"}, {}},
        {{"1", "1", "91", "0", "00", "1", "msg.txt", "err.txt"}, {{"msg.txt", "untouched"}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        for (const auto& [name, bytes] : c.before) Put(name, bytes);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "\a");
        ExpectPortLine(r.err);
        FileMap expected = c.before;
        expected["err.txt"] = kLineError;
        EXPECT_EQ(LeftFiles(), expected) << c.args[2];
    }
}

// A report written into an error file that is the message file would take
// the place of the table (or of what a download received): it goes to the
// screen, and the file keeps what it held. A job without a message file
// still writes its error file under that name.
TEST_F(CliTest, ErrorFileThatIsTheMessageFileGoesToTheScreen) {
    const std::string table = "(33-00001, 01:04)\r\n1234\r\n";
    const std::string badTable = "\a\nHata:05 ==> Yanl\x8D\x9F Tablo Numaras\x8D \"20\" !..\n";
    const std::string lineErrorOnScreen = "\a\nHata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \n";
    struct Case {
        std::vector<std::string> args;
        FileMap before;
        std::string screen;
        FileMap after;
    } cases[] = {
        {{"1", "1", "10", "0", "20", "1", "t.txt", "t.txt"}, {{"t.txt", table}}, badTable, {{"t.txt", table}}},
        {{"1", "1", "10", "0", "33", "1", "t.txt", "./t.txt"}, {{"t.txt", table}}, lineErrorOnScreen,
         {{"t.txt", table}}},
        {{"1", "1", "92", "0", "00", "1", "t.txt", "sub/../t.txt"}, {{"t.txt", table}, {"sub/keep", ""}},
         lineErrorOnScreen, {{"t.txt", table}, {"sub/keep", ""}}},
        {{"1", "1", "10", "0", "33", "1", "t.txt", "hard.txt"}, {{"t.txt", table}}, lineErrorOnScreen,
         {{"t.txt", table}, {"hard.txt", table}}},
        // A download's file is emptied only once the line is the run's: one
        // that cannot be had leaves the file as it was, and the report is not
        // written over it.
        {{"1", "1", "50", "0", "00", "1", "out.txt", "out.txt"}, {{"out.txt", "old"}}, lineErrorOnScreen,
         {{"out.txt", "old"}}},
        {{"1", "1", "21", "0", "00", "1", "x.txt", "x.txt"}, {}, "\a", {{"x.txt", kLineError}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        for (const auto& [name, bytes] : c.before) Put(name, bytes);
        if (c.after.count("hard.txt")) fs::create_hard_link(work_ / "t.txt", work_ / "hard.txt");
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.screen) << c.args[2] << " " << c.args[7];
        EXPECT_EQ(LeftFiles(), c.after) << c.args[2] << " " << c.args[7];
    }
}

// Sparse files: a message file of 2 GiB or more is a file error before the
// port, not its length modulo 2^32 (4 GiB + 300 bytes read as 300 bytes).
TEST_F(CliTest, InputTooLongForItsLengthIsAFileError) {
    for (const uintmax_t size : {uintmax_t{1} << 31, (uintmax_t{1} << 32) + 300}) {
        for (const char* komut : {"10", "92"}) {
            fs::remove_all(work_);
            fs::create_directory(work_);
            Put("t.txt", "(33-00001, 01:04)\r\n1234\r\n");
            fs::resize_file(work_ / "t.txt", size);
            const RunResult r = Run({"1", "1", komut, "0", "33", "1", "t.txt", "err.txt"});
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.out, "\a");
            EXPECT_EQ(Slurp(work_ / "err.txt"), "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"t.txt\" !..\r\n")
                << komut << " " << size;
            EXPECT_EQ(r.err, "tavcom: t.txt: too long to read (2 GiB or more, or over 16 MiB from a pipe)\n");
            EXPECT_EQ(fs::file_size(work_ / "t.txt"), size);
        }
    }
}

// A network line's port is 1 to 65535 in plain digits: anything else is a bad
// device name (code 9, the reason on standard error), never a port it wraps to.
TEST_F(CliTest, NetworkPortOutsideOneTo65535IsABadDeviceName) {
    for (const char* kind : {"tcp:", "rfc2217:"}) {
        for (const char* port : {"99999", "65536", "0", "4001x", "telnet"}) {
            fs::remove_all(work_);
            fs::create_directory(work_);
            const std::string line = std::string(kind) + "127.0.0.1:" + port;
            const RunResult r = Run({"1", "1", "99", "0", "00", "1", "s.txt", "err.txt"},
                                    {"TAVCOM_COM1=" + line + ",local"});
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.err, "tavcom: " + line + ": the port must be a number from 1 to 65535\n");
            EXPECT_EQ(LeftFiles(), (FileMap{{"s.txt", ""}, {"err.txt", kLineError}})) << line;
        }
    }
}

// An output file is created before the port is touched, but what it holds
// goes only once the line is the run's: a line that cannot be had (another
// program holds it, the device is missing) leaves the file as it was.
TEST_F(CliTest, OutputFileIsCreatedBeforeThePortAndEmptiedOnlyWithTheLine) {
    for (const char* komut : {"20", "50", "80", "90", "99"}) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        Put("out.txt", "the previous run's report\r\n");
        RunResult r = Run({"1", "1", komut, "0", "01", "1", "out.txt", "err.txt"});
        EXPECT_EQ(r.exitCode, 0);
        ExpectPortLine(r.err);
        EXPECT_EQ(LeftFiles(), (FileMap{{"out.txt", "the previous run's report\r\n"}, {"err.txt", kLineError}}))
            << komut;
        fs::remove(work_ / "out.txt");
        fs::remove(work_ / "err.txt");
        r = Run({"1", "1", komut, "0", "01", "1", "out.txt", "err.txt"});
        EXPECT_EQ(LeftFiles(), (FileMap{{"out.txt", ""}, {"err.txt", kLineError}})) << komut;
    }
}

// Only a command line of one known word is a command; anything else is a
// job's arguments, parsed as always. A short one whose first word reads as an
// option the program does not know gets one line on standard error beside the
// report, which stays as it was; a known word, a lone "-" and any later word
// do not, nor does a job's full command line.
TEST_F(CliTest, OneWordCommandLines) {
    const std::string version = std::string("tavcom ") + TAVCOM_VERSION + "\n";
    const std::string missing = "\a\nHata:01 ==> Eksik Parametre " + kUsage + "\n";
    auto unknown = [](const std::string& word) {
        return "tavcom: unknown option " + word + " (tavcom --help lists the arguments)\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string screen;  // "usage:" stands for the whole help text
        FileMap left;
        std::string err = "";  // when nothing is left: all of standard error
    } cases[] = {
        {{"--version"}, version, {}},
        {{"--help"}, "usage:", {}},
        {{"-h"}, "usage:", {}},
        {{"--version", "extra"}, missing, {}},
        {{"--ports", "--xml"}, missing, {}},
        {{"--errors", "--json"}, missing, {}},
        {{"extra", "--help"}, missing, {}},
        {{"--Version"}, missing, {}, unknown("--Version")},
        {{"-version"}, missing, {}, unknown("-version")},
        {{"--bogus"}, missing, {}, unknown("--bogus")},
        {{"-x"}, missing, {}, unknown("-x")},
        {{"-5"}, missing, {}, unknown("-5")},
        {{"--bogus", "1", "000000"}, missing, {}, unknown("--bogus")},
        {{"-"}, missing, {}},
        {{"1", "--bogus"}, missing, {}},
        {{"1", "1", "50", "0", "00", "1", "--bogus"}, missing, {}},
        {{"--version", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, "\a", {{"err.txt", kLineError}}},
        {{"1", "1", "21", "0", "00", "1", "--help", "err.txt"}, "\a", {{"err.txt", kLineError}}},
        // Eight words are a job's: KasaNo is its first character, unchecked.
        {{"-1", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, "\a", {{"err.txt", kLineError}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        const RunResult r = Run(c.args);
        const std::string what = c.args[0] + (c.args.size() > 1 ? " ..." : "");
        EXPECT_EQ(r.exitCode, 0) << what;
        if (c.screen == "usage:") {
            EXPECT_EQ(r.out.rfind("usage: tavcom KasaNo KasaKodu Komut IsTuru Table_No ComPort DosyaIsmi\n", 0), 0u)
                << r.out;
        } else {
            EXPECT_EQ(r.out, c.screen) << what;
        }
        if (c.left.empty()) {
            EXPECT_EQ(r.err, c.err) << what;
        } else {
            EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;  // the port's reason only
        }
        EXPECT_EQ(LeftFiles(), c.left) << what;
    }
}

// The host has no thread to give the run: with a stack limit beyond the
// address-space limit every new thread's stack is too big to map. The run
// still ends through its report, as one that cannot reach its line: the
// error file written, the output file as it was (the line never became the
// run's), the reason on standard error,
// the exit status as always; never an abort that leaves a caller reading success.
TEST_F(CliTest, NoThreadForTheRunEndsWithTheLineErrorReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string device = ttyname(slave);
    const std::vector<tavcom::test::ResourceLimit> noThread = {{RLIMIT_STACK, 1ull << 30}, {RLIMIT_AS, 512ull << 20}};
    struct Case {
        const char* exitStatus;
        int exitCode;
    } cases[] = {{"0", 0}, {"1", 10}};
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        Put("out.txt", "the previous run's records\r\n");
        const RunResult r = Run({"1", "000000", "50", "0", "00", "1", "out.txt", "err.txt"},
                                {"TAVCOM_COM1=" + device + ",local", "TAVCOM_LOCK_DIR=" + sandbox_.root().string(),
                                 std::string("TAVCOM_EXIT_STATUS=") + c.exitStatus},
                                noThread);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(LeftFiles(), (FileMap{{"out.txt", "the previous run's records\r\n"}, {"err.txt", kLineError}}))
            << r.err;
        ExpectPortLine(r.err);
        EXPECT_NE(r.err.find("cannot start the"), std::string::npos) << r.err;
    }
    ::close(slave);
    ::close(master);
}

// The help names every argument once, on a line of its own, and each variable.
TEST_F(CliTest, HelpListsTheArgumentsAndTheEnvironment) {
    const std::string help = Run({"--help"}).out;
    for (const char* name : {"KasaNo", "KasaKodu", "Komut", "IsTuru", "Table_No", "ComPort", "DosyaIsmi",
                             "HataDosyaIsmi", "Baud", "Paramet1", "Show", "Rhow"})
        EXPECT_NE(help.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    for (const char* variable :
         {"TAVCOM_COM1", "TAVCOM_COM2", "TAVCOM_TRACE", "TAVCOM_EVENTS", "TAVCOM_EXIT_STATUS", "TAVCOM_LOCK_DIR"})
        EXPECT_NE(help.find(variable), std::string::npos) << variable;
    EXPECT_NE(help.find("tavcom --version | --help | --errors | --ports [--json]\n"), std::string::npos);
    EXPECT_NE(help.find("man tavcom"), std::string::npos);
    // The two words of the register's world a reader meets first, explained.
    EXPECT_NE(help.find("(Hata is Turkish for\nerror;"), std::string::npos);
    EXPECT_NE(help.find("PC-link mode, its own setting for taking jobs from a PC"), std::string::npos);
    for (size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
}

// --errors: every code with the message its report shows (in UTF-8), what
// it means and, for each code a run can end with, what to check.
TEST_F(CliTest, ErrorsListsEveryCodeWithItsMessageMeaningAndAdvice) {
    const RunResult r = Run({"--errors"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    int next = 1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("    ")) continue;
        char number[8];
        std::snprintf(number, sizeof number, "%02d  ", next++);
        EXPECT_TRUE(lines[i].starts_with(number)) << lines[i];
        ASSERT_LT(i + 1, lines.size());
        EXPECT_TRUE(lines[i + 1].starts_with("    ") && lines[i + 1].size() > 4) << "no meaning for " << lines[i];
    }
    EXPECT_EQ(next, 22);
    // The messages are the reports' own, as a terminal shows them.
    for (const char* message : {"\n04  Yanlış Komut\n", "\n10  YAZAR KASA, iletişim hatası !..\n",
                                "\n08  Dosya format hatası,\n", "\n15  receive time out\n"})
        EXPECT_NE(r.out.find(message), std::string::npos) << message;
    EXPECT_NE(r.out.find("000000 is valid"), std::string::npos);
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 200u);
}

TEST_F(CliTest, SimulatorVersion) {
    const char* sim = std::getenv("TAVCOM_SIM_BIN");
    if (sim == nullptr || *sim == '\0') GTEST_SKIP() << "TAVCOM_SIM_BIN is not set";
    const RunResult r = sandbox_.runBinary(sim, {"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("tavcom-sim ") + TAVCOM_VERSION + "\n");
}

// A version or help that cannot be written is not a success.
TEST_F(CliTest, WordCommandOnAFullDiskFails) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (const char* word : {"--version", "--help"}) {
        const std::string command = bin_ + " " + word + " >/dev/full 2>/dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << word;
        EXPECT_EQ(WEXITSTATUS(status), 1) << word;
    }
}

// TAVCOM_EXIT_STATUS=1: the exit status is the number the report shows,
// wherever the report goes; any other value keeps 0. The files are the same
// either way.
TEST_F(CliTest, ExitStatusOnRequestIsTheNumberShown) {
    const std::vector<std::string> asked = {"TAVCOM_EXIT_STATUS=1"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
    } cases[] = {
        {{"1", "1", "50", "0", "00", "1", "msg.txt"}, asked, 1},                     // screen
        {{"1", "123", "a0", "0", "00", "1", "msg.txt", "err.txt"}, asked, 4},        // screen
        {{"1", "123", "50", "0", "00", "3", "msg.txt", "err.txt"}, asked, 6},        // screen
        {{"1", "1", "10", "0", "20", "1", "msg.txt", "err.txt"}, asked, 5},          // error file
        {{"1", "1", "92", "0", "00", "1", "msg.txt", "err.txt"}, asked, 7},          // error file
        {{"1", "1", "92", "0", "00", "1", "msg.txt", "nodir/err.txt"}, asked, 7},    // screen instead
        {{"1", "1", "32", "0", "2y", "1", "msg.txt", "err.txt"}, asked, 16},
        {{"1", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, asked, 10},         // no port
        {{"1", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, {"TAVCOM_EXIT_STATUS=0"}, 0},
        {{"1", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, {"TAVCOM_EXIT_STATUS="}, 0},
        {{"1", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, {"TAVCOM_EXIT_STATUS=yes"}, 0},
        {{"1", "1", "21", "0", "00", "1", "msg.txt", "err.txt"}, {}, 0},
        {{"--version"}, asked, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        const RunResult asked = Run(c.args, c.env);
        const FileMap left = LeftFiles();
        EXPECT_EQ(asked.exitCode, c.status) << c.args[2 % c.args.size()] << " " << asked.out;

        fs::remove_all(work_);
        fs::create_directory(work_);
        const RunResult plain = Run(c.args);
        EXPECT_EQ(plain.exitCode, 0);
        EXPECT_EQ(asked.out, plain.out);
        EXPECT_EQ(left, LeftFiles());
    }
}

}  // namespace
