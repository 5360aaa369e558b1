// The Windows host's clock, devices, text conversions and process start.
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/event_stream.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "platform/windows/com_line.h"
#include "platform/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

UINT SavedOutputCp = 0;

void RestoreConsoleCodePage() {
    if (SavedOutputCp != 0) SetConsoleOutputCP(SavedOutputCp);
}

}  // namespace

uint64_t MonotonicNs() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t count = uint64_t(now.QuadPart);
    const uint64_t hz = uint64_t(frequency);
    return count / hz * 1'000'000'000ull + count % hz * 1'000'000'000ull / hz;
}

uint64_t LocalNsSinceMidnight() {
    FILETIME utc, local;
    GetSystemTimePreciseAsFileTime(&utc);
    FileTimeToLocalFileTime(&utc, &local);
    ULARGE_INTEGER t;
    t.LowPart = local.dwLowDateTime;
    t.HighPart = local.dwHighDateTime;
    constexpr uint64_t kHundredNsPerDay = 864'000'000'000ull;
    return t.QuadPart % kHundredNsPerDay * 100;
}

void TuneHostTimers() {
    // Waits otherwise end on the 15.6 ms system tick: every answer of the
    // register would wait for it. The process's end gives it back.
    timeBeginPeriod(1);
}

void CloseNativeFd(NativeFd fd) { closesocket(SOCKET(fd)); }

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string DefaultDeviceName(int com) { return com == 1 ? "COM1" : "COM2"; }

std::shared_ptr<HostLine> OpenSerialDevice(const std::string& name, bool local, std::string& error) {
    return ComPortLine::open(name, local, error);
}

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const wchar_t* wide, int length) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string text(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), n, nullptr, nullptr);
    if (length < 0 && !text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string ErrorText(DWORD code) {
    // The texts the Linux build gives for what a network line meets most.
    switch (code) {
        case WSAECONNREFUSED: return "Connection refused";
        case WSAETIMEDOUT: return "Connection timed out";
        case WSAECONNRESET: return "Connection reset by peer";
        case WSAEHOSTUNREACH: return "No route to host";
        case WSAENETUNREACH: return "Network is unreachable";
        case ERROR_FILE_NOT_FOUND: return "No such file or directory";
        case ERROR_ACCESS_DENIED: return "Permission denied";
        default: break;
    }
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? Narrow(text, int(n)) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

void StartHostProcess(int& argc, char**& argv) {
    // The arguments as the user typed them, in UTF-8 as on Linux: the
    // narrow command line would have lost every letter outside the ANSI code
    // page (a file name with "ş" or "ı").
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        static std::vector<std::string> texts;
        static std::vector<char*> pointers;
        texts.clear();
        for (int i = 0; i < count; ++i) texts.push_back(Narrow(wide[i]));
        LocalFree(wide);
        pointers.clear();
        for (std::string& t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
        argc = count;
        argv = pointers.data();
    }
    // The screen report is UTF-8 on a console, as on a terminal.
    if (UINT cp = GetConsoleOutputCP(); cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        SavedOutputCp = cp;
        std::atexit(RestoreConsoleCodePage);
    }
}

std::FILE* OpenHostFile(const std::string& path, const char* mode) {
    return _wfopen(Widen(path).c_str(), Widen(mode).c_str());
}

}  // namespace tavcom::platform
