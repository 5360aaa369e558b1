// The events' stream: opening by name or descriptor, whole-line writes.
#include "host/event_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/com_lines.h"
#include "host/stream_files.h"

namespace tavcom::platform {

namespace {

constexpr std::string_view kDescriptor = "fd:";

// N of "fd:N", -1 when name is no descriptor's, -2 when its number is bad.
long DescriptorOf(const std::string& name) {
    if (!std::string_view(name).starts_with(kDescriptor)) return -1;
    const std::string digits = name.substr(kDescriptor.size());
    char* end = nullptr;
    const long fd = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
    if (fd < 0 || fd > 65535 || end == nullptr || *end != '\0') return -2;
    return fd;
}

std::mutex CheckMutex;
StreamPathCheck& TheCheck() {
    static StreamPathCheck check;
    return check;
}

}  // namespace

void CheckStreamPaths(StreamPathCheck check) {
    std::lock_guard lock(CheckMutex);
    TheCheck() = std::move(check);
}

std::string StreamPathProblem(const std::string& path) {
    std::lock_guard lock(CheckMutex);
    return TheCheck() ? TheCheck()(path) : std::string();
}

std::string EventStream::fileOf(const std::string& name) {
    const long fd = DescriptorOf(name);
    if (fd == -1) return name;
    return fd < 0 ? std::string() : DescriptorFilePath(int(fd));
}

std::unique_ptr<EventStream> EventStream::open(const std::string& name, std::string& error) {
    if (const std::string file = fileOf(name); !file.empty()) {
        if (std::string problem = StreamPathProblem(file); !problem.empty()) {
            error = name + ": " + problem;
            return nullptr;
        }
    }
    if (const long fd = DescriptorOf(name); fd != -1) {
        if (fd < 0) {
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

std::string StreamErrorText(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return "its reader takes nothing more";
    return std::strerror(error);
}

std::string ComLineText(int com) {
    const ComLineName n = NameComLine(com);
    return n.setting.empty() ? n.name : n.setting;
}

}  // namespace tavcom::platform
