// Open files and standard streams on Windows.
#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include "host/file_info.h"

namespace tavcom::platform {

FileStatus QueryFile(std::FILE* file) {
    // The 64-bit size: a file past 2 GiB must not pass for a small one.
    struct _stat64 info {};
    if (_fstat64(_fileno(file), &info) != 0) return {};
    FileStatus status;
    status.known = true;
    status.regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    status.directory = (info.st_mode & _S_IFMT) == _S_IFDIR;
    status.size = static_cast<int64_t>(info.st_size);
    return status;
}

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool EmptyFile(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    const FileStatus status = QueryFile(file);
    if (!status.known) return false;
    if (!status.regular) return true;
    const errno_t error = _chsize_s(_fileno(file), 0);
    if (error != 0) errno = error;
    return error == 0;
}

int64_t ReadFileBytes(std::FILE* file, void* buffer, size_t size) {
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : unsigned(size);
    for (;;) {
        const int n = _read(_fileno(file), buffer, chunk);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool RewindFileBytes(std::FILE* file) { return _lseeki64(_fileno(file), 0, SEEK_SET) == 0; }

}  // namespace tavcom::platform
