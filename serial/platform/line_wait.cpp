#include <time.h>
#include <unistd.h>

#include "serial/platform/machine_internal.h"

namespace tavcom::platform {

int PollLineOrWake(pollfd (&fds)[2], int64_t timeoutUs) {
    timespec timeout{time_t(timeoutUs / 1'000'000), long(timeoutUs % 1'000'000) * 1000L};
    int ready = ppoll(fds, 2, &timeout, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        (void)!::read(fds[0].fd, &count, sizeof count);
    }
    return ready;
}

}  // namespace tavcom::platform
