// The line trace's file on Windows: a regular file, by its UTF-8 name; the
// events' stream.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "host/windows/windows_internal.h"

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

namespace {

// How long an event's line waits for a pipe's reader that takes nothing.
constexpr ULONGLONG kEventLineWaitMs = 5;

// Writes line to a pipe switched not to wait for its reader: what does not
// fit is tried again for a few milliseconds, then given up with EAGAIN.
int WritePipeWithin(HANDLE pipe, std::string_view line) {
    const ULONGLONG deadline = GetTickCount64() + kEventLineWaitMs;
    size_t done = 0;
    while (done < line.size()) {
        DWORD n = 0;
        if (!WriteFile(pipe, line.data() + done, DWORD(line.size() - done), &n, nullptr)) {
            const DWORD error = GetLastError();
            return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? EPIPE : EIO;
        }
        done += n;
        if (done == line.size()) break;
        if (GetTickCount64() >= deadline) return EAGAIN;
        Sleep(1);
    }
    return 0;
}

}  // namespace

int WriteEventLine(int fd, std::string_view line) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    DWORD mode = 0;
    if (GetFileType(handle) != FILE_TYPE_PIPE || !GetNamedPipeHandleState(handle, &mode, nullptr, nullptr, nullptr, nullptr, 0))
        return WriteTraceFile(fd, std::string(line));
    // The caller's pipe waits for its reader; for this write it does not,
    // and gets its own mode back after.
    DWORD noWait = mode | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(handle, &noWait, nullptr, nullptr)) return WriteTraceFile(fd, std::string(line));
    const int result = WritePipeWithin(handle, line);
    (void)SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
    return result;
}

std::string DescriptorFilePath(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle == -1 || GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_DISK) return {};
    wchar_t path[4096];
    const DWORD n = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(handle), path, DWORD(std::size(path)),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= std::size(path)) return {};
    // \\?\C:\dir\file: the drive's form, as a user's name would be.
    std::wstring_view name(path, n);
    if (name.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Narrow(path + 8, int(n - 8));
    if (name.starts_with(L"\\\\?\\")) return Narrow(path + 4, int(n - 4));
    return Narrow(path, int(n));
}

}  // namespace tavcom::platform
