// Puts the run state the modules share back to what a fresh run starts from,
// so one test case (or fuzz input) cannot leak into the next. Every fixture
// that touches the run state calls this, and only this, to start clean.
#pragma once

#include "shell/run_state.h"
#include "state/run_settings.h"

namespace tavcom::test {

// The program's own reset, then register '1' selected on COM1, as most cases
// want. The port (Port) is the fixture's to open and close.
inline void ResetRunState() {
    tavcom::ResetRunState();
    Settings.KasaNo = '1';
    Settings.ComPort = '1';
}

}  // namespace tavcom::test
