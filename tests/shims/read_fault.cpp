// Preloaded into the program by the end-to-end tests (LD_PRELOAD): reads of
// one named file fail from a chosen byte on, as a failing disk makes them.
//
//   TAVCOM_READ_FAULT_FILE  the file's name (its last path component)
//   TAVCOM_READ_FAULT_AT    the first byte no read gives: a read that would
//                           reach it stops short before it, the next fails
//   TAVCOM_READ_FAULT_PASS  the pass over the file that fails (1 the first,
//                           2 the second: a pass starts with a read at byte 0)
//
// Every other read goes to the system unchanged.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool IsTheFile(int fd, const char* name) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const char* base = strrchr(path, '/');
    return strcmp(base != nullptr ? base + 1 : path, name) == 0;
}

long Passes = 0;

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    const char* name = getenv("TAVCOM_READ_FAULT_FILE");
    const char* at = getenv("TAVCOM_READ_FAULT_AT");
    if (name != nullptr && at != nullptr && IsTheFile(fd, name)) {
        const char* pass = getenv("TAVCOM_READ_FAULT_PASS");
        const off_t failAt = off_t(atoll(at));
        const off_t offset = lseek(fd, 0, SEEK_CUR);
        if (offset == 0) ++Passes;
        if (Passes >= (pass != nullptr ? atol(pass) : 1) && offset >= 0) {
            if (offset >= failAt) {
                errno = EIO;
                return -1;
            }
            if (offset + off_t(size) > failAt) size = size_t(failAt - offset);
        }
    }
    return syscall(SYS_read, fd, buffer, size);
}
