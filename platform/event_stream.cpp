// The events' stream: opening by name or descriptor, whole-line writes.
#include "platform/event_stream.h"

#include <cstdlib>

#include "platform/machine_internal.h"

namespace tavcom::platform {

std::unique_ptr<EventStream> EventStream::open(const std::string& name, std::string& error) {
    constexpr std::string_view kDescriptor = "fd:";
    if (std::string_view(name).starts_with(kDescriptor)) {
        const std::string digits = name.substr(kDescriptor.size());
        char* end = nullptr;
        const long fd = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
        if (fd < 0 || fd > 65535 || end == nullptr || *end != '\0') {
            error = name + ": not a descriptor number";
            return nullptr;
        }
        std::string reason;
        if (!CheckEventDescriptor(int(fd), reason)) {
            error = name + ": " + reason;
            return nullptr;
        }
        return std::unique_ptr<EventStream>(new EventStream(int(fd), false, name));
    }
    // The same rules as the trace's file: appended to, never waited on.
    const int fd = OpenTraceFile(name, error);
    if (fd < 0) return nullptr;
    return std::unique_ptr<EventStream>(new EventStream(fd, true, name));
}

EventStream::~EventStream() {
    if (owned_) (void)CloseTraceFile(fd_);
}

int EventStream::writeLine(std::string_view line) { return WriteEventLine(fd_, line); }

std::string ComLineText(int com) {
    const ComLineName n = NameComLine(com);
    return n.setting.empty() ? n.name : n.setting;
}

}  // namespace tavcom::platform
