// The program's spine: one job per run.
#pragma once

namespace tavcom {

// Runs the whole program for the given command line; always returns 0.
int RunProgram(int argc, char** argv);

}  // namespace tavcom
