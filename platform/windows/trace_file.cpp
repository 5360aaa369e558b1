// The line trace's file on Windows: a regular file, by its UTF-8 name; the
// events' stream.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/windows/windows_internal.h"

namespace tavcom::platform {

int OpenTraceFile(const std::string& path, std::string& error) {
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

std::string DescriptorFilePath(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1 || GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_DISK) return {};
    wchar_t path[4096];
    const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(handle), path, DWORD(std::size(path)),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= std::size(path)) return {};
    // "\\?\C:\dir\file": the drive's form, as a user's name would be.
    std::wstring_view name(path, n);
    if (name.starts_with(L"\\?\UNC\")) return "\\" + Narrow(path + 8, int(n - 8));
    if (name.starts_with(L"\\?\")) return Narrow(path + 4, int(n - 4));
    return Narrow(path, int(n));
}

}  // namespace tavcom::platform
