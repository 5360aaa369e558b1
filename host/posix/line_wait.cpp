#include <time.h>
#include <unistd.h>

#include "host/posix/host_seams.h"
#include "host/posix/posix_internal.h"

namespace tavcom::platform {

int PollLineOrWake(pollfd (&fds)[2], int64_t timeoutUs) {
    timespec timeout{time_t(timeoutUs / 1'000'000), long(timeoutUs % 1'000'000) * 1000L};
    int ready = ppoll(fds, 2, &timeout, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN)) DrainWakeFd(fds[0].fd);
    return ready;
}

}  // namespace tavcom::platform
