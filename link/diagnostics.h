// The labelled traces of the link layer, printed only with the program's
// diagnostics switch on; they stop for a key so the exchange can be followed.
#pragma once

#include <cstdio>

#include "machine/machine.h"
#include "state/run_settings.h"

namespace tavcom::linkdiag {

inline void WaitForKey() {
    std::fflush(stdout);
    platform::BiosKeyboard(0);
}

}  // namespace tavcom::linkdiag
