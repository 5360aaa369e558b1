// Runs the real program (TAVCOM_BIN) in a scratch directory of its own, with
// no line behind either port, and collects what it left on the screen.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavcom::test {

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
    // can reach a real line; env ("NAME=VALUE") is set after them.
    ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;

private:
    std::string bin_;
    std::filesystem::path root_, work_;
};

std::string Slurp(const std::filesystem::path& path);

}  // namespace tavcom::test
