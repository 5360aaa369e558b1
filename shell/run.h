// The program's spine: one job per run.
#pragma once

namespace tavcom {

// Runs the whole program for the given command line and returns the exit
// status: 0, or with TAVCOM_EXIT_STATUS=1 the number of the report shown (0
// when the run succeeded). A one-word command line (--version, --help) runs
// that word instead. `tavcom --doctor` is no run: main hands it to RunDoctor.
int RunProgram(int argc, char** argv);

}  // namespace tavcom
