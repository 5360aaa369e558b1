// Open files and standard streams on a POSIX host.
#include "platform/file_info.h"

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

int GetByteUnlocked(std::FILE* file) { return getc_unlocked(file); }

}  // namespace tavcom::platform
