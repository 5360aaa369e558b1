// TAVCOM_EXIT_STATUS=1 against the register simulator: a good job exits with
// 0, a failed one with the number its report shows, and the error file keeps
// its rules (a good run leaves an old one as it was, so a batch file may run
// several jobs against one error file and look at it once at the end).
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

struct ExitCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    e2e::Files inputs;
    int status;
    std::optional<std::string> errorFile;  // what it holds after the run (nullopt: absent)
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, IsTheNumberShown) {
    const ExitCase& c = GetParam();
    E2E_SKIP_ON_NETWORK_LINE("the exit status does not depend on the kind of line");
    e2e::Register reg(c.simArgs);
    ASSERT_TRUE(reg.ok()) << reg.error();
    reg.runThrough("", {"TAVCOM_EXIT_STATUS=1"});
    const e2e::RunResult run = reg.run(c.args, c.inputs, std::chrono::seconds(60));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.status) << run.errorFile.value_or("(no error file)");
    EXPECT_EQ(run.errorFile, c.errorFile);
}

const std::string kOldReport = "Hata:12 ==> retry over error !.. \r\n";

INSTANTIATE_TEST_SUITE_P(
    E2e, ExitStatus,
    testing::Values(
        ExitCase{"GoodJob", {}, e2e::kStatus, {}, 0, std::nullopt},
        ExitCase{"GoodJobLeavesAnOldErrorFile", {}, e2e::kStatus, {{"err.txt", kOldReport}}, 0, kOldReport},
        // The parameter packet refused three times.
        ExitCase{"NakForEveryTry", {"--fault", "nak:3@2"}, e2e::kDownload11, {}, 12, kOldReport},
        ExitCase{"BadChecksum", {"--fault", "badsum:2"}, e2e::kDownload11, {}, 13,
                 "Hata:13 ==> check sum error !.. \r\n"}),
    [](const testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

}  // namespace
