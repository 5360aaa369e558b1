#include "support/program_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tavcom::test {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool ProgramSandbox::create(const std::string& prefix, std::string& why) {
    const char* bin = std::getenv("TAVCOM_BIN");
    if (bin == nullptr || *bin == '\0') {
        why = "TAVCOM_BIN is not set";
        return false;
    }
    bin_ = bin;
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        why = "mkdtemp failed";
        return false;
    }
    root_ = pattern;
    work_ = root_ / "work";
    fs::create_directory(work_);
    return true;
}

ProgramSandbox::~ProgramSandbox() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

ProgramRun ProgramSandbox::run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                               const std::vector<ResourceLimit>& limits) const {
    return runBinary(bin_, args, env, limits);
}

ProgramRun ProgramSandbox::runBinary(const std::string& bin, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::vector<ResourceLimit>& limits) const {
    const std::string outPath = (root_ / "stdout").string();
    const std::string errPath = (root_ / "stderr").string();
    const std::string com1 = "TAVCOM_COM1=" + (root_ / "no-such-tty1").string();
    const std::string com2 = "TAVCOM_COM2=" + (root_ / "no-such-tty2").string();
    std::vector<std::string> store = {bin};
    std::vector<std::string> extraEnv = env;
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work_.c_str()) != 0) _exit(120);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) _exit(121);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        putenv(const_cast<char*>(com1.c_str()));
        putenv(const_cast<char*>(com2.c_str()));
        unsetenv("TAVCOM_EXIT_STATUS");  // the caller's own setting would change every exit code
        for (std::string& variable : extraEnv) putenv(variable.data());
        for (const ResourceLimit& limit : limits) {
            const rlimit value{rlim_t(limit.value), rlim_t(limit.value)};
            if (setrlimit(limit.resource, &value) != 0) _exit(123);
        }
        execv(argv[0], argv.data());
        _exit(122);
    }
    ProgramRun r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    return r;
}

}  // namespace tavcom::test
