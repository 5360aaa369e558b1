// `tavcom --ports` on Windows: the COM ports the registry's SERIALCOMM key
// lists, with the friendly name Device Manager shows where Windows has one.
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "platform/platform.h"
#include "platform/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

// COM name ("COM3") to the friendly name ("USB Serial Port (COM3)").
std::map<std::wstring, std::wstring> FriendlyNames() {
    std::map<std::wstring, std::wstring> names;
    HDEVINFO devices = SetupDiGetClassDevsW(nullptr, L"PORTS", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (devices == INVALID_HANDLE_VALUE) return names;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &info); ++i) {
        HKEY key = SetupDiOpenDevRegKey(devices, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t port[64] = {};
        DWORD size = sizeof port - sizeof(wchar_t);
        const bool havePort = RegQueryValueExW(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(port),
                                               &size) == ERROR_SUCCESS;
        RegCloseKey(key);
        wchar_t friendly[256] = {};
        if (havePort && SetupDiGetDeviceRegistryPropertyW(devices, &info, SPDRP_FRIENDLYNAME, nullptr,
                                                          reinterpret_cast<BYTE*>(friendly),
                                                          sizeof friendly - sizeof(wchar_t), nullptr)) {
            names[port] = friendly;
        }
    }
    SetupDiDestroyDeviceInfoList(devices);
    return names;
}

// "COM2" before "COM10".
bool ComOrder(const std::pair<std::wstring, std::wstring>& a, const std::pair<std::wstring, std::wstring>& b) {
    auto number = [](const std::wstring& name) { return name.size() > 3 ? std::wcstol(name.c_str() + 3, nullptr, 10) : 0; };
    if (number(a.first) != number(b.first)) return number(a.first) < number(b.first);
    return a.first < b.first;
}

}  // namespace

int ListSerialPorts(bool json) {
    std::vector<std::pair<std::wstring, std::wstring>> ports;  // COM name, device
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            wchar_t device[256];
            wchar_t com[64] = {};
            DWORD deviceLength = 256, comSize = sizeof com - sizeof(wchar_t), type = 0;
            const LONG rc = RegEnumValueW(key, i, device, &deviceLength, nullptr, &type, reinterpret_cast<BYTE*>(com),
                                          &comSize);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
            ports.emplace_back(com, device);
        }
        RegCloseKey(key);
    }
    std::sort(ports.begin(), ports.end(), ComOrder);
    const std::map<std::wstring, std::wstring> friendly = FriendlyNames();
    std::string out;
    if (json) {
        const char* separator = "\n";
        out = "[";
        for (const auto& [com, device] : ports) {
            const auto it = friendly.find(com);
            out += separator;
            separator = ",\n";
            out += "{\"device\":" + JsonString(Narrow(com.c_str())) + ",\"name\":" + JsonString(Narrow(com.c_str())) +
                   ",\"kernel_device\":" + JsonString(Narrow(device.c_str())) + ",\"product\":" +
                   (it != friendly.end() ? JsonString(Narrow(it->second.c_str())) : std::string("null")) + "}";
        }
        out += std::string(ports.empty() ? "" : "\n") + "]\n";
    } else {
        for (const auto& [com, device] : ports) {
            out += Narrow(com.c_str()) + ": " + Narrow(device.c_str());
            if (auto it = friendly.find(com); it != friendly.end()) out += ", " + Narrow(it->second.c_str());
            out += "\n";
        }
        if (ports.empty()) out = "no serial devices found\n";
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
    return 0;
}

}  // namespace tavcom::platform
