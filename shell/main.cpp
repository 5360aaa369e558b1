#include "shell/run.h"

int main(int argc, char** argv) { return tavcom::RunProgram(argc, argv); }
