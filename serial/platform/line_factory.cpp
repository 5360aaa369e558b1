// Which host line stands behind COM1 and COM2.
//
// TAVCOM_COM1 / TAVCOM_COM2 name the device (defaults /dev/ttyS0, /dev/ttyS1).
// A trailing ",local" marks a line without modem lines (a three-wire cable):
// DSR, CTS and DCD then read as on while it is open.
#include <cstdlib>
#include <string_view>

#include "serial/platform/machine_internal.h"
#include "serial/platform/tty_line.h"

namespace tavcom::platform {

std::shared_ptr<HostLine> OpenDeviceLine(int com, std::string& error) {
    const char* name = com == 1 ? "TAVCOM_COM1" : "TAVCOM_COM2";
    const char* value = std::getenv(name);
    std::string spec = value && *value ? value : (com == 1 ? "/dev/ttyS0" : "/dev/ttyS1");
    bool local = false;
    constexpr std::string_view kLocal = ",local";
    if (spec.size() > kLocal.size() && std::string_view(spec).substr(spec.size() - kLocal.size()) == kLocal) {
        spec.resize(spec.size() - kLocal.size());
        local = true;
    }
    return TtyLine::open(spec, local, error);
}

}  // namespace tavcom::platform
