// Runs the real program (TAVCOM_BIN) in a scratch directory of its own, with
// no line behind either port, and collects what it left on the screen.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavcom::test {

// A resource limit the program starts with (setrlimit, as `ulimit` gives).
struct ResourceLimit {
    int resource;
    unsigned long long value;
};

struct ProgramRun {
    int exitCode = -1;  // -1: did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
};

class ProgramSandbox {
public:
    // False (with why) when TAVCOM_BIN is not set or the directory cannot be made.
    bool create(const std::string& prefix, std::string& why);
    ~ProgramSandbox();

    const std::filesystem::path& root() const { return root_; }
    // The program's working directory, inside root().
    const std::filesystem::path& work() const { return work_; }

    // TAVCOM_COM1 and TAVCOM_COM2 name devices that do not exist, so no run
    // can reach a real line; env adds NAME=VALUE variables.
    ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::vector<ResourceLimit>& limits = {}) const;
    // The same for another program (the simulator, say).
    ProgramRun runBinary(const std::string& bin, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, const std::vector<ResourceLimit>& limits = {}) const;

private:
    std::string bin_;
    std::filesystem::path root_, work_;
};

std::string Slurp(const std::filesystem::path& path);

}  // namespace tavcom::test
