// The Windows host's clock, devices, text conversions and process start.
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "host/com_lines.h"
#include "host/event_stream.h"
#include "host/host_time.h"
#include "host/process.h"
#include "host/unique_fd.h"
#include "host/windows/com_line.h"
#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

// The code page the console had before the program switched it, 0 when
// there is nothing to put back; and how to put it back.
std::atomic<UINT> SavedOutputCp{0};
std::atomic<const CodePageCalls*> CodePage{nullptr};

const CodePageCalls kConsoleCodePage{::GetConsoleOutputCP, ::SetConsoleOutputCP};

std::terminate_handler PreviousTerminate = nullptr;

// The COM ports and the code page, then the run-time's own way on.
[[noreturn]] void RestoreOnTerminate() {
    EmergencyRestore();
    if (PreviousTerminate != nullptr) PreviousTerminate();
    std::abort();
}

void RestoreOnAbort(int) { EmergencyRestore(); }

}  // namespace

void SwitchConsoleToUtf8(const CodePageCalls& calls) {
    const UINT cp = calls.get();
    if (cp == 0 || cp == CP_UTF8 || !calls.set(CP_UTF8)) return;
    CodePage.store(&calls);
    SavedOutputCp.store(cp);
    static const bool hooked = [] {
        // exit() runs the first; Windows runs the second on a thread of its
        // own when the console closes or the user logs off, events after
        // which it ends the process with ExitProcess, past the exit handlers.
        std::atexit(RestoreConsoleCodePage);
        SetConsoleCtrlHandler(RestoreCodePageOnConsoleEvent, TRUE);
        // abort() and std::terminate run no exit handler either: an
        // exception nothing caught (the doctor runs outside the run's own
        // handling), a failed assertion.
        PreviousTerminate = std::set_terminate(RestoreOnTerminate);
        std::signal(SIGABRT, RestoreOnAbort);
        return true;
    }();
    (void)hooked;
}

void RestoreConsoleCodePage() {
    const UINT cp = SavedOutputCp.exchange(0);
    const CodePageCalls* calls = CodePage.load();
    if (cp != 0 && calls != nullptr) calls->set(cp);
}

BOOL WINAPI RestoreCodePageOnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Installed first, so asked last: no handler of the run took the
            // event, and Windows's own ends the process next.
            RestoreConsoleCodePage();
            break;
        default: break;
    }
    return FALSE;
}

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

uint64_t RealTimeNs() {
    FILETIME utc;
    GetSystemTimePreciseAsFileTime(&utc);
    ULARGE_INTEGER t;
    t.LowPart = utc.dwLowDateTime;
    t.HighPart = utc.dwHighDateTime;
    // FILETIME counts 100 ns from 1601; the trace counts from 1970.
    constexpr uint64_t kFrom1601To1970 = 116'444'736'000'000'000ull;
    return (t.QuadPart - kFrom1601To1970) * 100;
}

std::tm LocalTimeOf(int64_t seconds) {
    const __time64_t t = seconds;
    std::tm local{};
    _localtime64_s(&local, &t);
    return local;
}

void TuneHostTimers() {
    // Waits otherwise end on the 15.6 ms system tick: every answer of the
    // register would wait for it. The process's end gives it back.
    timeBeginPeriod(1);
}

void CloseNativeFd(NativeFd fd) { closesocket(SOCKET(fd)); }

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string DefaultDeviceName(int com) { return com == 1 ? "COM1" : "COM2"; }

// A COM port opens for one program at a time: every line is exclusive.
std::shared_ptr<HostLine> OpenSerialDevice(const std::string& name, bool local, bool, std::string& error) {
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

std::string HostSystemText() {
    // GetVersionEx tells a program without a manifest Windows 8; the kernel's own call tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get == nullptr || get(&info) != 0) return "Windows";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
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
    SwitchConsoleToUtf8(kConsoleCodePage);
}

std::FILE* OpenHostFile(const std::string& path, const char* mode) {
    // The message and error files are files: NUL would swallow the error
    // report, COM1 or con.txt would read or write a device. Refused before
    // CreateFile sees the name (opening COM1 would raise its DTR): the report
    // goes to the screen, and a job says it cannot open its file.
    if (IsDevicePath(path)) {
        errno = ENODEV;
        return nullptr;
    }
    return _wfopen(Widen(path).c_str(), Widen(mode).c_str());
}

std::string HostEnvironment(const char* name) {
    const wchar_t* value = _wgetenv(Widen(name).c_str());
    return value != nullptr ? Narrow(value) : std::string();
}

}  // namespace tavcom::platform
