// `tavcom --ports` on Windows against a scripted device list: what Device
// Manager shows of each port (Wine has no Ports class devices), and the JSON
// with the Linux build's keys.
#include "host/windows/serial_ports.h"

#include <devguid.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavcom::platform {
namespace {

// A machine's devices as SetupAPI lists them.
struct FakeDevice {
    GUID classGuid;
    const wchar_t* portName;  // null: no PortName value
    const wchar_t* friendly;
    const wchar_t* service;
    const wchar_t* hardwareId;
};
const std::vector<FakeDevice> kDevices = {
    {GUID_DEVCLASS_PORTS, L"COM3", L"USB Serial Port (COM3)", L"FTDIBUS", L"FTDIBUS\\VID_0403+PID_6001+A10KZ3XQA\\0000"},
    {GUID_DEVCLASS_DISKDRIVE, nullptr, L"Samsung SSD 870", L"disk", L"SCSI\\DiskSamsung"},
    {GUID_DEVCLASS_PORTS, L"COM1", L"Communications Port (COM1)", L"Serial", L"ACPI\\PNP0501"},
    {GUID_DEVCLASS_PORTS, L"LPT1", L"Printer Port (LPT1)", L"Parport", L"ACPI\\PNP0400"},
    {GUID_DEVCLASS_PORTS, L"COM7", L"USB-SERIAL CH340 (COM7)", L"CH341SER_A64", L"USB\\VID_1A86&PID_7523&REV_0264"},
};

std::vector<const FakeDevice*> Listed;  // what the last GetClassDevs gave
HDEVINFO const kList = reinterpret_cast<HDEVINFO>(uintptr_t(0x5E7));
bool ListDestroyed = false;

HDEVINFO WINAPI FakeGetClassDevs(const GUID* classGuid, PCWSTR enumerator, HWND, DWORD flags) {
    Listed.clear();
    // An enumerator names a bus (USB, PCI, ACPI); no bus is called PORTS.
    if (enumerator != nullptr && std::wcscmp(enumerator, L"USB") != 0 && std::wcscmp(enumerator, L"ACPI") != 0) {
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    for (const FakeDevice& d : kDevices) {
        if ((flags & DIGCF_ALLCLASSES) || (classGuid != nullptr && IsEqualGUID(*classGuid, d.classGuid))) Listed.push_back(&d);
    }
    return kList;
}
BOOL WINAPI FakeEnum(HDEVINFO, DWORD index, PSP_DEVINFO_DATA info) {
    if (index >= Listed.size()) return FALSE;
    info->DevInst = index;
    return TRUE;
}
HKEY WINAPI FakeOpenKey(HDEVINFO, PSP_DEVINFO_DATA info, DWORD, DWORD, DWORD, REGSAM) {
    return reinterpret_cast<HKEY>(uintptr_t(info->DevInst + 1));
}
LSTATUS WINAPI FakeQueryValue(HKEY key, LPCWSTR name, LPDWORD, LPDWORD, LPBYTE data, LPDWORD size) {
    const FakeDevice& d = *Listed.at(uintptr_t(key) - 1);
    if (std::wcscmp(name, L"PortName") != 0 || d.portName == nullptr) return ERROR_FILE_NOT_FOUND;
    const DWORD bytes = DWORD((std::wcslen(d.portName) + 1) * sizeof(wchar_t));
    if (*size < bytes) return ERROR_MORE_DATA;
    std::memcpy(data, d.portName, bytes);
    *size = bytes;
    return ERROR_SUCCESS;
}
LSTATUS WINAPI FakeCloseKey(HKEY) { return ERROR_SUCCESS; }
BOOL WINAPI FakeProperty(HDEVINFO, PSP_DEVINFO_DATA info, DWORD property, PDWORD, PBYTE data, DWORD size, PDWORD) {
    const FakeDevice& d = *Listed.at(info->DevInst);
    const wchar_t* text = property == SPDRP_FRIENDLYNAME ? d.friendly
                          : property == SPDRP_SERVICE    ? d.service
                          : property == SPDRP_HARDWAREID ? d.hardwareId
                                                         : nullptr;
    if (text == nullptr) return FALSE;
    const DWORD bytes = DWORD((std::wcslen(text) + 1) * sizeof(wchar_t));
    if (size < bytes) return FALSE;
    std::memcpy(data, text, bytes);
    return TRUE;
}
BOOL WINAPI FakeDestroy(HDEVINFO) {
    ListDestroyed = true;
    return TRUE;
}
const DeviceListCalls kFakeList{FakeGetClassDevs, FakeEnum, FakeOpenKey, FakeQueryValue,
                                FakeCloseKey,     FakeProperty, FakeDestroy};

TEST(PortDevices, AreThePresentPortsClassDevicesByComName) {
    ListDestroyed = false;
    const std::map<std::wstring, PortDevice> ports = PortDevices(kFakeList);
    ASSERT_EQ(ports.size(), 3u) << "COM1, COM3 and COM7; not LPT1, not the disk";
    EXPECT_EQ(ports.at(L"COM3").friendly, "USB Serial Port (COM3)");
    EXPECT_EQ(ports.at(L"COM3").driver, "FTDIBUS");
    EXPECT_EQ(ports.at(L"COM3").usbId, "0403:6001");
    EXPECT_EQ(ports.at(L"COM1").friendly, "Communications Port (COM1)");
    EXPECT_EQ(ports.at(L"COM1").usbId, "") << "no USB device";
    EXPECT_EQ(ports.at(L"COM7").usbId, "1a86:7523");
    EXPECT_TRUE(ListDestroyed);
}

struct UsbIdCase {
    const wchar_t* hardwareId;
    const char* usbId;
};
class UsbIdTest : public ::testing::TestWithParam<UsbIdCase> {};
TEST_P(UsbIdTest, ComesFromTheHardwareId) { EXPECT_EQ(UsbIdOf(GetParam().hardwareId), GetParam().usbId); }
INSTANTIATE_TEST_SUITE_P(Ids, UsbIdTest,
                         ::testing::Values(UsbIdCase{L"USB\\VID_067B&PID_2303&REV_0300", "067b:2303"},
                                           UsbIdCase{L"FTDIBUS\\VID_0403+PID_6015+DN0ABCDE\\0000", "0403:6015"},
                                           UsbIdCase{L"usb\\vid_2341&pid_0043", "2341:0043"},
                                           UsbIdCase{L"ACPI\\PNP0501", ""}, UsbIdCase{L"USB\\VID_12", ""},
                                           UsbIdCase{L"USB\\VID_XYZW&PID_0001", ""}));

TEST(PortsJson, HasTheKeysOfTheLinuxBuild) {
    ListedPort usb{"COM3", "\\Device\\VCP0", {"USB Serial Port (COM3)", "FTDIBUS", "0403:6001"}, {true, 4242, "tavcom.exe"}};
    ListedPort plain{"COM1", "\\Device\\Serial0", {}, {}};
    EXPECT_EQ(PortsJson({usb, plain}),
              "[\n"
              "{\"device\":\"COM3\",\"stable_name\":null,\"name\":\"COM3\",\"driver\":\"FTDIBUS\",\"usb_id\":\"0403:6001\","
              "\"product\":\"USB Serial Port (COM3)\",\"can_open\":true,\"cannot_open\":null,\"locked\":true,"
              "\"locked_by_pid\":4242,\"locked_by_name\":\"tavcom.exe\",\"console\":false},\n"
              "{\"device\":\"COM1\",\"stable_name\":null,\"name\":\"COM1\",\"driver\":null,\"usb_id\":null,"
              "\"product\":null,\"can_open\":true,\"cannot_open\":null,\"locked\":false,\"locked_by_pid\":null,"
              "\"locked_by_name\":null,\"console\":false}\n"
              "]\n");
    EXPECT_EQ(PortsJson({}), "[]\n");
}

}  // namespace
}  // namespace tavcom::platform
