#include "host/windows/port_claim.h"

#include <cctype>

#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

std::wstring ClaimKey(const std::string& device) {
    std::string key = device.starts_with("\\\\.\\") || device.starts_with("\\\\?\\") ? device.substr(4) : device;
    // An object's name holds no backslash past its namespace.
    for (char& c : key) c = c == '\\' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return L"Local\\tavcom-" + Widen(key);
}

// The pid a holder wrote, 0 when there is none to read.
DWORD ReadHolderPid(const std::string& device) {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, ClaimPidName(device).c_str());
    if (mapping == nullptr) return 0;
    DWORD pid = 0;
    if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof pid); view != nullptr) {
        pid = *static_cast<const volatile DWORD*>(view);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return pid;
}

std::string ProgramName(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    std::string name;
    if (QueryFullProcessImageNameW(process, 0, path, &size)) {
        name = Narrow(path, int(size));
        if (const size_t slash = name.find_last_of("\\/"); slash != std::string::npos) name.erase(0, slash + 1);
    }
    CloseHandle(process);
    return name;
}

ClaimHolder HolderOf(const std::string& device) {
    ClaimHolder holder;
    holder.held = true;
    holder.pid = ReadHolderPid(device);
    if (holder.pid != 0) holder.name = ProgramName(holder.pid);
    return holder;
}

}  // namespace

std::wstring ClaimMutexName(const std::string& device) { return ClaimKey(device); }
std::wstring ClaimPidName(const std::string& device) { return ClaimKey(device) + L"-pid"; }

std::unique_ptr<PortClaim> PortClaim::take(const std::string& device, ClaimHolder& holder, std::string& error) {
    holder = ClaimHolder{};
    HANDLE mutex = CreateMutexW(nullptr, FALSE, ClaimMutexName(device).c_str());
    if (mutex == nullptr) {
        error = ErrorText(GetLastError());
        return nullptr;
    }
    // Abandoned: a tavcom that held it ended without letting go; the port is free.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_TIMEOUT) {
        CloseHandle(mutex);
        holder = HolderOf(device);
        return nullptr;
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        error = ErrorText(GetLastError());
        CloseHandle(mutex);
        return nullptr;
    }
    std::unique_ptr<PortClaim> claim(new PortClaim);
    claim->mutex_ = mutex;
    // Who holds it, for the next one to ask; the claim stands without it.
    claim->pid_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                     ClaimPidName(device).c_str());
    if (claim->pid_ != nullptr) {
        if (void* view = MapViewOfFile(claim->pid_, FILE_MAP_WRITE, 0, 0, sizeof(DWORD)); view != nullptr) {
            *static_cast<volatile DWORD*>(view) = GetCurrentProcessId();
            UnmapViewOfFile(view);
        }
    }
    return claim;
}

PortClaim::~PortClaim() {
    if (pid_ != nullptr) CloseHandle(pid_);
    // Only the thread that took it can let it go; from another, the handle's
    // close ends it as the last handle goes (the next run then finds it
    // abandoned, which is free).
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
}

ClaimHolder FindClaimHolder(const std::string& device) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, ClaimMutexName(device).c_str());
    if (mutex == nullptr) return {};
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        // Free, or this process's own: another tavcom does not hold it.
        return {};
    }
    CloseHandle(mutex);
    ClaimHolder holder = HolderOf(device);
    if (holder.pid == GetCurrentProcessId()) return {};
    return holder;
}

std::string ClaimHolderText(const ClaimHolder& holder) {
    if (holder.pid == 0) return " by another tavcom";
    return " by process " + std::to_string(holder.pid) + (holder.name.empty() ? "" : " (" + holder.name + ")");
}

}  // namespace tavcom::platform
