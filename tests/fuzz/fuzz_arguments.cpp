// The command line up to the option parsing, the message file and the error
// report. Input: up to twelve arguments separated by zero bytes (an argument
// may be empty). Runs inside a scratch directory; an input that names a file
// with '/' is passed over, so that nothing can be created outside it.
//
// Properties beyond "no crash, no bad memory access": the settings keep their
// documented shapes, and a refused command line opens no message file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/arguments.h"
#include "shell/error_report.h"
#include "shell/port_job.h"
#include "state/run_settings.h"
#include "tests/fuzz/fuzz_register.h"

using namespace tavcom;

namespace {

constexpr size_t kMaxArguments = 12;

bool InScratch(const std::string& scratch) {
    char here[4096];
    return getcwd(here, sizeof here) != nullptr && scratch == here;
}

const std::string& Scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tavcom-fuzz-args-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) fuzz::Fail("no scratch directory");
        if (chdir(tmpl) != 0) fuzz::Fail("cannot enter the scratch directory");
        // Reports on the screen go nowhere: the fuzzer's own output is on stderr.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) fuzz::Fail("no /dev/null");
        char here[4096];
        if (getcwd(here, sizeof here) == nullptr) fuzz::Fail("getcwd");
        return std::string(here);
    }();
    return dir;
}

void EmptyScratch(const std::string& scratch) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch, ec)) std::filesystem::remove_all(entry, ec);
}

bool Digits6(const char* text) {
    for (int i = 0; i < 6; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return text[6] == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& scratch = Scratch();
    if (!InScratch(scratch)) fuzz::Fail("left the scratch directory");

    std::vector<std::string> args{"tavcom"};
    std::string current;
    for (size_t i = 0; i < size && args.size() <= kMaxArguments; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (args.size() <= kMaxArguments) args.push_back(current);
    // Arguments 7 and 8 are file names: only names inside the scratch directory.
    for (size_t i = 7; i <= 8 && i < args.size(); ++i)
        if (args[i].find('/') != std::string::npos) return 0;

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    ErrorCode code = 0;
    if (const auto bad = ParseArguments(argc, argv.data())) {
        code = *bad;
    } else {
        if (!Digits6(Settings.KasaKodu)) fuzz::Fail("KasaKodu not six digits");
        if (Settings.IsTuru < 0 || Settings.IsTuru > 2) fuzz::Fail("IsTuru out of range");
        if (std::strlen(Settings.Paramet1) > 61) fuzz::Fail("Paramet1 longer than its field");
        if (Settings.ComPort != '1' && Settings.ComPort != '2') fuzz::Fail("ComPort accepted");
        code = PrepareMessageFile();
        if (code != 0 && MsgFile.isOpen()) fuzz::Fail("refused run left the message file open");
    }
    if (code != 0) ReportError(code, 0);
    MsgFile.close();
    if (!InScratch(scratch)) fuzz::Fail("left the scratch directory");
    EmptyScratch(scratch);
    return 0;
}
