// Names under which Windows opens a device instead of a file.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "host/windows/windows_internal.h"

namespace tavcom::platform {

namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The DOS device names, which every folder holds: "NUL", "nul.txt",
// "Com1.log" and "c:\work\AUX.dat" all open the device.
bool DosDeviceBase(const std::string& base) {
    constexpr std::array<std::string_view, 6> kNamed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(kNamed.begin(), kNamed.end(), base) != kNamed.end()) return true;
    if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
    const std::string_view number = std::string_view(base).substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    // Windows counts the superscript digits one to three among the port numbers.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool IsDevicePath(const std::string& path) {
    // The device namespace names devices only (a named pipe is a stream, not
    // a device that takes or gives text without end).
    if (path.starts_with("\\\\.\\") || path.starts_with("//./")) {
        return !Upper(path.substr(4)).starts_with("PIPE\\") && !Upper(path.substr(4)).starts_with("PIPE/");
    }
    std::string_view name(path);
    if (const size_t slash = name.find_last_of("\\/"); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name = name.substr(2);
    // The part before the first dot names the device, with the blanks before
    // that dot and a DOS colon after the name ignored.
    name = name.substr(0, name.find_first_of(".:"));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return DosDeviceBase(Upper(name));
}

}  // namespace tavcom::platform
