// The least processor time any program spends moving bytes one at a time over
// a pty at a line's rate: a receiver that sleeps in ppoll() until each byte
// arrives and reads it, and a sender that sleeps out one character time and
// writes the next byte. Each side's thread CPU time over the wall time is the
// floor under tavcom's own figure: a byte that arrives alone must wake someone.
//
// Usage: wake_floor BAUD SECONDS        prints "receive RATIO send RATIO"
//        wake_floor frame BAUD SECONDS  the same, a frame at a time
//        wake_floor ping COUNT           prints "ping MEDIAN_MS P99_MS MAX_MS"
//
// The frame mode is the floor of a program that moves a frame at a time: the
// sender writes a 199-byte frame in one write() and sleeps until its wire time
// is over (when an answer could come); the receiver waits for a frame's first
// byte, sleeps until its last is due and reads it at once.
//
// The ping mode is the latency floor: a byte written to the pty wakes a
// thread that answers it at once, and the writer wakes for the answer; the
// round trip holds two wakes, as an answer of the register and tavcom's reply
// to it do (one in each program).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <thread>

namespace {

uint64_t Now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

void SleepUntil(uint64_t ns) {
    timespec ts{time_t(ns / 1'000'000'000ull), long(ns % 1'000'000'000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// Writes one byte per character time until `end`; returns its CPU ns.
uint64_t Sender(int fd, uint64_t charNs, uint64_t end) {
    uint64_t cpu0 = Now(CLOCK_THREAD_CPUTIME_ID);
    uint64_t next = Now(CLOCK_MONOTONIC);
    unsigned char b = 'A';
    while (next < end) {
        SleepUntil(next);
        (void)!write(fd, &b, 1);
        next += charNs;
    }
    return Now(CLOCK_THREAD_CPUTIME_ID) - cpu0;
}

constexpr size_t kFrameBytes = 199;

// Writes a frame of kFrameBytes in one call per frame time until `end`.
uint64_t FrameSender(int fd, uint64_t charNs, uint64_t end) {
    uint64_t cpu0 = Now(CLOCK_THREAD_CPUTIME_ID);
    uint64_t next = Now(CLOCK_MONOTONIC);
    std::vector<unsigned char> frame(kFrameBytes, 'A');
    while (next < end) {
        SleepUntil(next);
        size_t done = 0;
        while (done < frame.size()) {
            ssize_t n = write(fd, frame.data() + done, frame.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        next += charNs * kFrameBytes;
    }
    return Now(CLOCK_THREAD_CPUTIME_ID) - cpu0;
}

// Waits for a frame's first byte, sleeps until its last is due, reads it.
uint64_t FrameReceiver(int fd, uint64_t charNs, uint64_t end) {
    uint64_t cpu0 = Now(CLOCK_THREAD_CPUTIME_ID);
    unsigned char buf[512];
    for (;;) {
        uint64_t now = Now(CLOCK_MONOTONIC);
        if (now >= end) break;
        pollfd p{fd, POLLIN, 0};
        uint64_t left = end - now;
        timespec ts{time_t(left / 1'000'000'000ull), long(left % 1'000'000'000ull)};
        if (ppoll(&p, 1, &ts, nullptr) <= 0) continue;
        SleepUntil(Now(CLOCK_MONOTONIC) + charNs * (kFrameBytes - 1));
        (void)!read(fd, buf, sizeof buf);
    }
    return Now(CLOCK_THREAD_CPUTIME_ID) - cpu0;
}

// Waits for one byte on fd and reads it; false after a second of silence.
bool AwaitByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    timespec ts{1, 0};
    if (ppoll(&p, 1, &ts, nullptr) <= 0) return false;
    unsigned char b;
    return read(fd, &b, 1) == 1;
}

int Ping(int master, int slave, int count) {
    std::atomic<bool> done{false};
    std::thread echo([&] {
        unsigned char b = 0x06;
        while (!done.load()) {
            if (AwaitByte(slave)) (void)!write(slave, &b, 1);
        }
    });
    std::vector<double> ms;
    unsigned char b = 0x0D;
    for (int i = 0; i < count; ++i) {
        uint64_t t0 = Now(CLOCK_MONOTONIC);
        (void)!write(master, &b, 1);
        if (!AwaitByte(master)) break;
        ms.push_back(double(Now(CLOCK_MONOTONIC) - t0) / 1e6);
        SleepUntil(Now(CLOCK_MONOTONIC) + 2'000'000);  // both sides go idle between answers
    }
    done = true;
    (void)!write(master, &b, 1);
    echo.join();
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    std::printf("ping %.4f %.4f %.4f\n", ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
                ms.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "ping") == 0) {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 1;
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        return Ping(master, slave, std::atoi(argv[2]));
    }
    const bool frames = argc == 4 && std::strcmp(argv[1], "frame") == 0;
    if (frames) {
        ++argv;
        --argc;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: wake_floor [frame] BAUD SECONDS\n");
        return 2;
    }
    const uint64_t charNs = 10'000'000'000ull / uint64_t(std::atoi(argv[1]));
    const uint64_t runNs = uint64_t(std::atof(argv[2]) * 1e9);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 1;
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(slave, F_SETFL, O_NONBLOCK);

    const uint64_t start = Now(CLOCK_MONOTONIC);
    const uint64_t end = start + runNs;
    std::atomic<uint64_t> sendCpu{0};
    if (frames) {
        std::thread sender([&] { sendCpu = FrameSender(master, charNs, end); });
        uint64_t recvCpu = FrameReceiver(slave, charNs, end);
        sender.join();
        double wall = double(Now(CLOCK_MONOTONIC) - start);
        std::printf("receive %.5f send %.5f\n", double(recvCpu) / wall, double(sendCpu.load()) / wall);
        return 0;
    }
    std::thread sender([&] { sendCpu = Sender(master, charNs, end); });

    // The receiver: one wake and one read per byte.
    uint64_t cpu0 = Now(CLOCK_THREAD_CPUTIME_ID);
    unsigned char buf[256];
    for (;;) {
        uint64_t now = Now(CLOCK_MONOTONIC);
        if (now >= end) break;
        pollfd p{slave, POLLIN, 0};
        uint64_t left = end - now;
        timespec ts{time_t(left / 1'000'000'000ull), long(left % 1'000'000'000ull)};
        if (ppoll(&p, 1, &ts, nullptr) > 0) (void)!read(slave, buf, sizeof buf);
    }
    uint64_t recvCpu = Now(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    sender.join();
    double wall = double(Now(CLOCK_MONOTONIC) - start);
    std::printf("receive %.5f send %.5f\n", double(recvCpu) / wall, double(sendCpu.load()) / wall);
    return 0;
}
