#include <cstring>

#include "host/process.h"
#include "machine/machine.h"
#include "shell/doctor.h"
#include "shell/run.h"

int main(int argc, char** argv) {
    tavcom::platform::StartHostProcess(argc, argv);
    // The doctor is no job: its exit status is its verdict.
    if (argc >= 2 && std::strcmp(argv[1], "--doctor") == 0) return tavcom::RunDoctor(argc, argv);
    return tavcom::RunProgram(argc, argv);
}
