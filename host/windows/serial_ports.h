// What Windows tells of its COM ports for `tavcom --ports`, behind a table of
// the SetupAPI calls so that tests can put a scripted device list there
// (Wine has no Ports class devices to list).
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <map>
#include <string>
#include <vector>

#include "host/windows/port_claim.h"

namespace tavcom::platform {

struct DeviceListCalls {
    decltype(&::SetupDiGetClassDevsW) getClassDevs;
    decltype(&::SetupDiEnumDeviceInfo) enumDeviceInfo;
    decltype(&::SetupDiOpenDevRegKey) openDevRegKey;
    decltype(&::RegQueryValueExW) regQueryValue;
    decltype(&::RegCloseKey) regCloseKey;
    decltype(&::SetupDiGetDeviceRegistryPropertyW) getProperty;
    decltype(&::SetupDiDestroyDeviceInfoList) destroyList;
};
const DeviceListCalls& SystemDeviceListCalls();

// What Device Manager shows of a port's device.
struct PortDevice {
    std::string friendly;  // "USB Serial Port (COM3)"
    std::string driver;    // its service: "FTDIBUS", "Serial", "usbser"
    std::string usbId;     // "0403:6001" from its hardware id; empty when it is no USB device
};
// The present devices of the Ports class, by their COM name ("COM3").
std::map<std::wstring, PortDevice> PortDevices(const DeviceListCalls& calls);

// "0403:6001" from a hardware id ("USB\VID_0403&PID_6001&REV_0600",
// "FTDIBUS\VID_0403+PID_6001+A10KZ3XQA\0000"); empty without both.
std::string UsbIdOf(const std::wstring& hardwareId);

// One COM port as the registry and Device Manager name it.
struct ListedPort {
    std::string com;     // "COM3"
    std::string device;  // "\Device\Serial0"
    PortDevice about;    // empty where Windows has no device for it
    ClaimHolder holder;  // another tavcom that has it now
};

// The --ports --json array, with the keys the Linux build gives.
std::string PortsJson(const std::vector<ListedPort>& ports);

}  // namespace tavcom::platform
