// `tavcom --ports` on Windows: the COM ports the registry's SERIALCOMM key
// lists, with the friendly name Device Manager shows where Windows has one.
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/json_text.h"
#include "platform/machine_internal.h"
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

// One COM port as the registry and Device Manager name it.
struct ListedPort {
    std::string com;       // "COM3"
    std::string device;    // "\Device\Serial0"
    std::string friendly;  // "USB Serial Port (COM3)"; empty when Windows has none
};

// The COM ports, in order.
std::vector<ListedPort> ComPorts() {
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
    std::vector<ListedPort> list;
    for (const auto& [com, device] : ports) {
        const auto it = friendly.find(com);
        list.push_back({Narrow(com.c_str()), Narrow(device.c_str()), it != friendly.end() ? Narrow(it->second.c_str()) : ""});
    }
    return list;
}

// One port's line of the listing.
std::string PortLine(const ListedPort& port) {
    return port.com + ": " + port.device + (port.friendly.empty() ? "" : ", " + port.friendly);
}

bool SameComName(std::string a, std::string b) {
    // "\\.\COM10" and "com10" name one port.
    for (std::string* s : {&a, &b}) {
        if (s->rfind("\\\\.\\", 0) == 0) s->erase(0, 4);
        for (char& c : *s) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return a == b;
}

}  // namespace

void ProbeSerialDevice(ComLineProbe& probe) {
    std::string present;
    probe.exists = false;
    for (const ListedPort& port : ComPorts()) {
        present += (present.empty() ? "" : ", ") + port.com;
        if (!SameComName(port.com, probe.name)) continue;
        probe.exists = true;
        probe.details = PortLine(port);
    }
    // A port the registry does not list may still open: a driver that writes
    // no entry, or a COM port Wine was given after its prefix started. The
    // opening decides; the list is for when it fails.
    if (!probe.exists) {
        probe.exists = true;
        probe.present = present.empty() ? "this machine shows no serial ports (is the adapter plugged in?)"
                                        : "serial ports here: " + present + " (tavcom --ports tells them apart)";
    }
}

int ListSerialPorts(bool json) {
    const std::vector<ListedPort> ports = ComPorts();
    std::string out;
    if (json) {
        const char* separator = "\n";
        out = "[";
        for (const ListedPort& port : ports) {
            out += separator;
            separator = ",\n";
            out += "{\"device\":" + JsonString(port.com) + ",\"name\":" + JsonString(port.com) +
                   ",\"kernel_device\":" + JsonString(port.device) + ",\"product\":" +
                   (port.friendly.empty() ? std::string("null") : JsonString(port.friendly)) + "}";
        }
        out += std::string(ports.empty() ? "" : "\n") + "]\n";
    } else {
        for (const ListedPort& port : ports) out += PortLine(port) + "\n";
        if (ports.empty()) out = "no serial devices found\n";
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
    return 0;
}

// Windows keeps a COM port to one opener by itself and says not who that is.
DeviceHolder FindDeviceHolder(const std::string&) { return {}; }

// A missing COM1 fails to open with its own reason; no console is written
// through a COM port Windows hands out.
std::string DefaultDeviceProblem(int, const std::string&) { return {}; }

}  // namespace tavcom::platform
