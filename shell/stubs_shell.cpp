// Placeholder until the shell lands.
#include "shell/run.h"
namespace tavcom { int RunProgram(int, char**) { return 0; } }
