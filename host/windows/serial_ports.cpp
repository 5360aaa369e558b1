// `tavcom --ports` on Windows: the COM ports the registry's SERIALCOMM key
// lists, with the friendly name Device Manager shows where Windows has one.
#include "host/windows/serial_ports.h"

#include <devguid.h>

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/com_lines.h"
#include "host/json_text.h"
#include "host/windows/com_line.h"
#include "host/windows/windows_internal.h"

namespace tavcom::platform {

const DeviceListCalls& SystemDeviceListCalls() {
    static const DeviceListCalls calls{::SetupDiGetClassDevsW, ::SetupDiEnumDeviceInfo,
                                       ::SetupDiOpenDevRegKey, ::RegQueryValueExW,
                                       ::RegCloseKey,          ::SetupDiGetDeviceRegistryPropertyW,
                                       ::SetupDiDestroyDeviceInfoList};
    return calls;
}

namespace {

// A device's text property ("" when it has none), the first string of a list.
std::wstring TextProperty(const DeviceListCalls& calls, HDEVINFO devices, SP_DEVINFO_DATA& info, DWORD property) {
    wchar_t text[512] = {};
    if (!calls.getProperty(devices, &info, property, nullptr, reinterpret_cast<BYTE*>(text),
                           sizeof text - 2 * sizeof(wchar_t), nullptr))
        return {};
    return text;
}

}  // namespace

std::string UsbIdOf(const std::wstring& hardwareId) {
    std::wstring upper = hardwareId;
    for (wchar_t& c : upper) c = wchar_t(std::towupper(c));
    auto field = [&](const wchar_t* name) -> std::string {
        const size_t at = upper.find(name);
        if (at == std::wstring::npos || at + 8 > upper.size()) return {};
        const std::wstring digits = upper.substr(at + 4, 4);
        if (!std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return std::iswxdigit(c); })) return {};
        std::string out = Narrow(digits.c_str(), 4);
        for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string vendor = field(L"VID_"), product = field(L"PID_");
    return vendor.empty() || product.empty() ? std::string() : vendor + ":" + product;
}

std::map<std::wstring, PortDevice> PortDevices(const DeviceListCalls& calls) {
    std::map<std::wstring, PortDevice> ports;
    // The Ports (COM & LPT) class, its present devices, from every enumerator.
    HDEVINFO devices = calls.getClassDevs(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) return ports;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; calls.enumDeviceInfo(devices, i, &info); ++i) {
        HKEY key = calls.openDevRegKey(devices, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t port[64] = {};
        DWORD size = sizeof port - sizeof(wchar_t);
        const bool havePort = calls.regQueryValue(key, L"PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(port),
                                                  &size) == ERROR_SUCCESS;
        calls.regCloseKey(key);
        // The parallel ports of the class have names of their own (LPT1).
        if (!havePort || std::wcsncmp(port, L"COM", 3) != 0) continue;
        PortDevice& device = ports[port];
        device.friendly = Narrow(TextProperty(calls, devices, info, SPDRP_FRIENDLYNAME).c_str());
        device.driver = Narrow(TextProperty(calls, devices, info, SPDRP_SERVICE).c_str());
        device.usbId = UsbIdOf(TextProperty(calls, devices, info, SPDRP_HARDWAREID));
    }
    calls.destroyList(devices);
    return ports;
}

namespace {

// "COM2" before "COM10".
bool ComOrder(const std::pair<std::wstring, std::wstring>& a, const std::pair<std::wstring, std::wstring>& b) {
    auto number = [](const std::wstring& name) { return name.size() > 3 ? std::wcstol(name.c_str() + 3, nullptr, 10) : 0; };
    if (number(a.first) != number(b.first)) return number(a.first) < number(b.first);
    return a.first < b.first;
}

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
    const std::map<std::wstring, PortDevice> about = PortDevices(SystemDeviceListCalls());
    std::vector<ListedPort> list;
    for (const auto& [com, device] : ports) {
        ListedPort port;
        port.com = Narrow(com.c_str());
        port.device = Narrow(device.c_str());
        if (const auto it = about.find(com); it != about.end()) port.about = it->second;
        port.holder = FindClaimHolder(ComDevicePath(port.com));
        list.push_back(std::move(port));
    }
    return list;
}

// One port's line of the listing.
std::string PortLine(const ListedPort& port) {
    std::string line = port.com + ": " + port.device;
    if (!port.about.friendly.empty()) line += ", " + port.about.friendly;
    if (!port.about.usbId.empty()) line += ", USB " + port.about.usbId;
    if (port.holder.held) line += ", in use" + ClaimHolderText(port.holder);
    return line;
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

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

std::string PortsJson(const std::vector<ListedPort>& ports) {
    std::string text = "[";
    const char* separator = "\n";
    for (const ListedPort& port : ports) {
        text += separator;
        separator = ",\n";
        // The keys of the Linux build, in its order. A COM name is the
        // stable name itself; every user may open a COM port (one another
        // program holds shows only when opened); another tavcom's claim is
        // its lock.
        const ClaimHolder& h = port.holder;
        text += "{\"device\":" + JsonString(port.com);
        text += ",\"stable_name\":null";
        text += ",\"name\":" + JsonString(port.com);
        text += ",\"driver\":" + JsonOrNull(port.about.driver);
        text += ",\"usb_id\":" + JsonOrNull(port.about.usbId);
        text += ",\"product\":" + JsonOrNull(port.about.friendly);
        text += ",\"can_open\":true,\"cannot_open\":null";
        text += std::string(",\"locked\":") + (h.held ? "true" : "false");
        text += ",\"locked_by_pid\":" + (h.held && h.pid != 0 ? std::to_string(h.pid) : std::string("null"));
        text += ",\"locked_by_name\":" + (h.held ? JsonOrNull(h.name) : std::string("null"));
        text += ",\"console\":false}";
    }
    text += std::string(text.size() > 1 ? "\n" : "") + "]\n";
    return text;
}

int ListSerialPorts(bool json) {
    const std::vector<ListedPort> ports = ComPorts();
    std::string out;
    if (json) {
        out = PortsJson(ports);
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
