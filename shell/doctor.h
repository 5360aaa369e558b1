// `tavcom --doctor`: finds out, step by step, why a register does not answer
// on a line, with the program's own driver, link and jobs, and says what to
// fix. It talks to the register only in ways that change nothing there
// (call-up, the status job, selection, table downloads), unless asked for a
// round trip, which sends a table back.
#pragma once

namespace tavcom {

// argv[0] is the program, argv[1] "--doctor"; the rest are the doctor's
// PORT and options. Returns 0 when a register is ready, else 1.
int RunDoctor(int argc, char** argv);

}  // namespace tavcom
