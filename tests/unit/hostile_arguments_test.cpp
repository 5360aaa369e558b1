// Hostile command lines and message files through the real program: names and
// parameters far longer than their fields, a message file that is a directory
// or cannot be resolved, an error file that cannot be created. Each run must
// end with one clear report, exit 0, and create nothing but what it names.
//
// The tests run as root in CI, where permission bits do not stop a read; a file
// that cannot be opened is made of a directory or a symbolic-link loop instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;

using tavcom::test::Slurp;

const std::string kLong(300, 'm');           // longer than any file name may be
const std::string kLongDigits(300, '9');
const std::string kReportFileOpen = "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D ";
const std::string kReportLine = "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n";

enum class Where { ErrorFile, Screen };

struct HostileCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const fs::path& work)> prepare;  // null: nothing
    Where where;
    std::string report;                                 // the report's exact text or its beginning
    bool exact;
    std::set<std::string> leftBehind;                   // entries of the work directory afterwards
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileArguments : public testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        std::string why;
        if (!sandbox_.create("tavcom_hostile", why)) GTEST_SKIP() << why;
        work_ = sandbox_.work();
    }

    // Runs the program in the work directory with no line behind either port.
    int Run(const std::vector<std::string>& args, std::string& out) {
        const tavcom::test::ProgramRun r = sandbox_.run(args);
        out = r.out;
        return r.exitCode;
    }

    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.insert(e.path().filename().string());
        return names;
    }

    tavcom::test::ProgramSandbox sandbox_;
    fs::path work_;
};

TEST_P(HostileArguments, EndsWithOneClearReport) {
    const HostileCase& c = GetParam();
    if (c.prepare) c.prepare(work_);
    std::string screen;
    ASSERT_EQ(Run(c.args, screen), 0);

    std::string report;
    if (c.where == Where::ErrorFile) {
        ASSERT_TRUE(fs::is_regular_file(work_ / "err.txt")) << "screen: " << screen;
        report = Slurp(work_ / "err.txt");
        // A beep is all the screen gets when the error file takes the report.
        EXPECT_EQ(screen, "\a");
    } else {
        ASSERT_FALSE(screen.empty());
        EXPECT_EQ(screen.substr(0, 2), "\a\n");
        report = screen.substr(2);
    }
    if (c.exact)
        EXPECT_EQ(report, c.report);
    else
        EXPECT_EQ(report.substr(0, c.report.size()), c.report) << report;
    EXPECT_EQ(Entries(), c.leftBehind);
}

void MakeDirectory(const fs::path& work, const std::string& name) { fs::create_directory(work / name); }

void MakeLinkLoop(const fs::path& work, const std::string& name) {
    fs::create_symlink(name + ".b", work / name);
    fs::create_symlink(name, work / (name + ".b"));
}

std::vector<std::string> Job(const std::string& komut, const std::string& table, const std::string& msg,
                             const std::string& err, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"1", "000000", komut, "0", table, "1", msg, err};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\" !..\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileArguments,
    testing::Values(
        // A message-file name longer than the file system allows: code 6, the name
        // in the report whole.
        HostileCase{"LongMessageFileName", Job("20", "01", kLong, "err.txt"), nullptr, Where::ErrorFile,
                    kReportFileOpen + Quoted(kLong), true, {"err.txt"}},
        // The error file cannot be created: the report goes to the screen.
        HostileCase{"LongErrorFileName", Job("10", "11", "missing.txt", kLong), nullptr, Where::Screen,
                    kReportFileOpen + "\"missing.txt\" !..\n", false, {}},
        // Every optional argument 300 characters long: the run gets as far as the port.
        HostileCase{"LongOptionalArguments",
                    Job("99", "00", "s.txt", "err.txt", {kLongDigits, kLong, kLongDigits, kLongDigits}), nullptr,
                    Where::ErrorFile, kReportLine, true, {"err.txt", "s.txt"}},
        // 300-character code, job and table arguments: only their first characters count.
        HostileCase{"LongCodeJobAndTable",
                    {"1", std::string(300, '1'), "99" + kLong, "0", "00" + kLong, "1" + kLong, "s.txt", "err.txt"},
                    nullptr, Where::ErrorFile, kReportLine, true, {"err.txt", "s.txt"}},
        HostileCase{"UploadFromADirectory", Job("10", "11", "dir", "err.txt"),
                    [](const fs::path& w) { MakeDirectory(w, "dir"); }, Where::ErrorFile,
                    kReportFileOpen + Quoted("dir"), true, {"dir", "err.txt"}},
        HostileCase{"TextFromADirectory", Job("92", "00", "dir", "err.txt"),
                    [](const fs::path& w) { MakeDirectory(w, "dir"); }, Where::ErrorFile,
                    kReportFileOpen + Quoted("dir"), true, {"dir", "err.txt"}},
        HostileCase{"DownloadIntoADirectory", Job("20", "11", "dir", "err.txt"),
                    [](const fs::path& w) { MakeDirectory(w, "dir"); }, Where::ErrorFile,
                    kReportFileOpen + Quoted("dir"), true, {"dir", "err.txt"}},
        // A name that never resolves (a loop of symbolic links), for reading and writing.
        HostileCase{"UploadFromALinkLoop", Job("10", "11", "loop", "err.txt"),
                    [](const fs::path& w) { MakeLinkLoop(w, "loop"); }, Where::ErrorFile,
                    kReportFileOpen + Quoted("loop"), true, {"err.txt", "loop", "loop.b"}},
        HostileCase{"DownloadIntoALinkLoop", Job("50", "00", "loop", "err.txt"),
                    [](const fs::path& w) { MakeLinkLoop(w, "loop"); }, Where::ErrorFile,
                    kReportFileOpen + Quoted("loop"), true, {"err.txt", "loop", "loop.b"}},
        // The error file's name is a directory: the screen takes the report.
        HostileCase{"ErrorFileIsADirectory", Job("10", "11", "missing.txt", "errdir"),
                    [](const fs::path& w) { MakeDirectory(w, "errdir"); }, Where::Screen,
                    kReportFileOpen + "\"missing.txt\" !..\n", false, {"errdir"}}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
