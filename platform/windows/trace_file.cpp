// The line trace's file on Windows: a regular file, by its UTF-8 name; the
// events' stream.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/windows/windows_internal.h"

namespace tavcom::platform {

int OpenTraceFile(const std::string& path, std::string& error) {
    // Refused by name, as the message and error files are: opening com6.log
    // would open COM6 and raise its DTR before the check below refused it.
    if (IsDevicePath(path)) {
        error = path + ": a device name, not a file (Windows opens a device by it)";
        return -1;
    }
    const int fd = _wopen(Widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    struct _stat64 info {};
    if (_fstat64(fd, &info) != 0 || !(info.st_mode & _S_IFREG)) {
        _close(fd);
        error = path + ": not a regular file or a terminal";
        return -1;
    }
    return fd;
}

int WriteTraceFile(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const int n = _write(fd, text.data() + done, unsigned(text.size() - done));
        if (n <= 0) return n < 0 ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

int CloseTraceFile(int fd) { return _close(fd) != 0 ? errno : 0; }

bool CheckEventDescriptor(int fd, std::string& reason) {
    if (_get_osfhandle(fd) == -1) {
        reason = std::strerror(EBADF);
        return false;
    }
    return true;
}

int WriteEventLine(int fd, std::string_view line) { return WriteTraceFile(fd, std::string(line)); }

}  // namespace tavcom::platform
