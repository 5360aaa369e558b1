// The names of a device's lock files: the folder they go in and the
// LCK..name each name of the device gives, the UUCP form other serial
// programs use for the same device.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/posix/port_lock.h"

namespace tavcom::platform {

namespace {

constexpr const char* kDefaultLockDir = "/var/lock";

}  // namespace

std::string LockDirectory() {
    const char* named = std::getenv("TAVCOM_LOCK_DIR");
    return named != nullptr && *named != '\0' ? named : kDefaultLockDir;
}

std::string LockFileName(const std::string& realPath, const std::string& devRoot) {
    std::string name;
    const std::string prefix = devRoot + "/";
    if (realPath.size() > prefix.size() && realPath.compare(0, prefix.size(), prefix) == 0) {
        name = realPath.substr(prefix.size());
        for (char& c : name) {
            if (c == '/') c = '_';
        }
    }
    constexpr size_t kPrefix = sizeof "LCK.." - 1;
    if (name.empty() || name.size() + kPrefix > NAME_MAX) {
        const size_t slash = realPath.rfind('/');
        name = slash == std::string::npos ? realPath : realPath.substr(slash + 1);
        if (name.size() + kPrefix > NAME_MAX) name.resize(NAME_MAX - kPrefix);
    }
    return "LCK.." + name;
}

std::vector<std::string> DeviceLockNames(const std::string& path, const std::string& devRoot) {
    std::vector<std::string> names;
    std::array<char, PATH_MAX> real{}, realRoot{};
    const bool resolved = realpath(path.c_str(), real.data()) != nullptr;
    const std::string root = realpath(devRoot.c_str(), realRoot.data()) != nullptr ? realRoot.data() : devRoot;
    names.push_back(resolved ? LockFileName(real.data(), root) : LockFileName(path, devRoot));
    struct stat st {};
    if (resolved && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::string own = LockFileName(path, devRoot);
        if (own != names.front()) names.push_back(std::move(own));
    }
    return names;
}

}  // namespace tavcom::platform
