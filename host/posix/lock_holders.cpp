// Who holds a serial device: the processes that have it open (as one more
// user, or as the far side of the pty it is), their names, and the users
// whose lock files this one may or may not remove. The lock files are read
// and taken in port_lock.cpp.
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/posix/port_lock.h"
#include "host/shown_text.h"

namespace tavcom::platform {

namespace {

constexpr int kPtySlaveMajor = 136;  // Unix 98 pty slaves: majors 136..143
constexpr int kPtySlaveMajors = 8;
constexpr int kPtmxMajor = 5;  // /dev/ptmx (and /dev/pts/ptmx), which hands out pty masters
constexpr int kPtmxMinor = 2;

// The number of the pty whose slave is rdev (/dev/pts/N), or -1.
int PtyIndexOf(dev_t rdev) {
    const int major = int(::major(rdev));
    if (major < kPtySlaveMajor || major >= kPtySlaveMajor + kPtySlaveMajors) return -1;
    return (major - kPtySlaveMajor) * 256 + int(::minor(rdev));
}

// Whether the descriptor fd of process pid is the master of pty ptyIndex:
// /dev/ptmx, whose fdinfo names the pty it made.
bool IsPtyMaster(const std::string& fdInfoDir, const char* fd, int ptyIndex) {
    std::FILE* f = std::fopen((fdInfoDir + "/" + fd).c_str(), "re");
    if (f == nullptr) return false;
    std::array<char, 128> line{};
    bool master = false;
    while (!master && std::fgets(line.data(), int(line.size()), f) != nullptr) {
        int index = -1;
        master = std::sscanf(line.data(), "tty-index: %d", &index) == 1 && index == ptyIndex;
    }
    (void)std::fclose(f);  // read only
    return master;
}

}  // namespace

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(uid);
}

bool MayRemove(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return false;
    struct stat folder {}, file {};
    if (stat(dir.c_str(), &folder) != 0 || lstat(path.c_str(), &file) != 0) return false;
    const uid_t me = geteuid();
    return !(folder.st_mode & S_ISVTX) || me == 0 || file.st_uid == me || folder.st_uid == me;
}

std::string RemoveCommand(const std::string& path) {
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:,=@", c) != nullptr;
    });
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return (geteuid() == 0 ? "rm " : "sudo rm ") + ShownText(plain ? path : quoted);
}

Opener HowOpen(pid_t pid, dev_t rdev) {
    const int ptyIndex = PtyIndexOf(rdev);
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string fdDir = base + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) return Opener::None;  // gone, or not ours to look into
    const dev_t ptmx = makedev(kPtmxMajor, kPtmxMinor);
    bool user = false, master = false;
    while (const dirent* f = readdir(fds)) {
        struct stat st {};
        if (f->d_name[0] == '.' || stat((fdDir + "/" + f->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (st.st_rdev == rdev) user = true;
        if (ptyIndex >= 0 && st.st_rdev == ptmx && !master) master = IsPtyMaster(base + "/fdinfo", f->d_name, ptyIndex);
    }
    closedir(fds);
    if (master) return Opener::FarSide;
    return user ? Opener::User : Opener::None;
}

bool FindForeignLock(const std::string& dir, dev_t rdev, const std::vector<std::string>& ownNames, LockState& found,
                     std::string& lockPath) {
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) return false;
    bool any = false;
    while (!any) {
        const dirent* e = readdir(folder);
        if (e == nullptr) break;
        const std::string name = e->d_name;
        if (!name.starts_with("LCK..") || std::find(ownNames.begin(), ownNames.end(), name) != ownNames.end()) continue;
        std::string path = dir;
        path += "/";
        path += name;
        const LockState state = ReadLock(path);
        if (!state.held || state.pid <= 0 || state.pid == getpid()) continue;
        if (HowOpen(state.pid, rdev) == Opener::None) continue;
        found = state;
        lockPath = path;
        any = true;
    }
    closedir(folder);
    return any;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::string ProcessName(pid_t pid) {
    std::string name;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (f == nullptr) return name;
    // Read whole: a name may hold a newline of its own; only the kernel's last one goes.
    std::array<char, 64> text{};
    const size_t n = std::fread(text.data(), 1, text.size(), f);
    (void)std::fclose(f);  // read only
    name.assign(text.data(), n);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::string HolderText(pid_t pid) {
    if (pid <= 0) return {};
    std::string text = " by process " + std::to_string(pid);
    const std::string name = ProcessName(pid);
    if (!name.empty()) text += " (" + ShownText(name) + ")";
    return text;
}

}  // namespace tavcom::platform
