// Waits 9 s on a register that never answers (a pty whose far side stays
// silent), the way the link layer waits for an answer: MsClock and the receive
// queue in a busy loop. Prints the processor time it used per wall second.
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "machine/machine.h"
#include "serial/port.h"

int main(int argc, char** argv) {
    using namespace tavcom;
    const uint32_t waitMs = argc > 1 ? uint32_t(std::atoi(argv[1])) : 9000;
    int master = -1, slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
    setenv("TAVCOM_COM1", name, 1);
    platform::UseTerminalKeyboard(false);
    SerialPort* port = PortOpen(0x3F8, 7, kParityOdd, 1, 9600);
    if (port == nullptr) {
        std::fprintf(stderr, "%s\n", platform::LastLineError().c_str());
        return 1;
    }
    PortInstallQueue(kQueueKindAlias + kQueueRx, 1024, nullptr, port);
    PortAttachIrq(4, nullptr, port);
    for (char c : {'\x04', '\x04', '\x04', '\x05'}) PortPutByte(c, port);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    uint32_t deadline = MsClock() + waitMs;
    long polls = 0;
    while (int32_t(MsClock() - deadline) < 0) {
        if (PortRxReady(port)) PortGetByte(port);
        if (KeyCheckAbort(0x011B)) break;
        ++polls;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    std::printf("waited %.2f s, %ld polls, cpu %.3f s (user+sys), %.2f%% of one core\n", wall, polls, cpu,
                100.0 * cpu / wall);
    close(master);
    return 0;
}
