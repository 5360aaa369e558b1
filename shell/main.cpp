#include "host/process.h"
#include "machine/machine.h"
#include "shell/run.h"

int main(int argc, char** argv) {
    tavcom::platform::StartHostProcess(argc, argv);
    return tavcom::RunProgram(argc, argv);
}
