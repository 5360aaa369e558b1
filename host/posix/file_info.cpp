// Open files and standard streams on a POSIX host.
#include "host/file_info.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavcom::platform {

FileStatus QueryFile(std::FILE* file) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return {};
    FileStatus status;
    status.known = true;
    status.regular = S_ISREG(info.st_mode);
    status.directory = S_ISDIR(info.st_mode);
    status.size = static_cast<int64_t>(info.st_size);
    return status;
}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool EmptyFile(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    const FileStatus status = QueryFile(file);
    if (!status.known) return false;
    return !status.regular || ftruncate(fileno(file), 0) == 0;
}

int64_t ReadFileBytes(std::FILE* file, void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fileno(file), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool RewindFileBytes(std::FILE* file) { return lseek(fileno(file), 0, SEEK_SET) == 0; }

}  // namespace tavcom::platform
