// Network line addresses, whatever the host's sockets.
#include "host/net_line.h"

namespace tavcom::platform {

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
    size_t colon;
    if (!address.empty() && address.front() == '[') {
        size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
        host = std::string(address.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = address.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(address.substr(0, colon));
    }
    port = std::string(address.substr(colon + 1));
    return !host.empty() && !port.empty();
}

bool ReadPortNumber(std::string_view text, uint16_t& port) {
    if (text.empty()) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return false;  // also stops a long run of digits from wrapping
    }
    if (value == 0) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

UniqueFd ConnectLine(const std::string& name, const std::string& address, std::string& error) {
    std::string host, portText, reason;
    if (!SplitHostPort(address, host, portText)) {
        error = name + ": not HOST:PORT";
        return UniqueFd();
    }
    // The resolver would take 99999 as 34463 and "telnet" as 23: a device name
    // that does not say its port plainly reaches somebody else's.
    uint16_t port = 0;
    if (!ReadPortNumber(portText, port)) {
        error = name + ": the port must be a number from 1 to 65535";
        return UniqueFd();
    }
    UniqueFd fd = ConnectTcp(host, std::to_string(port), kConnectTimeoutMs, reason);
    if (!fd) error = name + ": " + reason;
    return fd;
}

}  // namespace tavcom::platform
