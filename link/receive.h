// The receive loop: the register's records after a hand-over, until its EOT.
#pragma once

#include <cstdint>

#include "shell/state/run_settings.h"

namespace tavcom {

extern char RxRecord[260];  // record just received; [0] sequence digit, text from 1
extern int16_t RxLength;    // bytes stored in RxRecord, at most 254

ErrorCode ReceiveRecords(int decodeFlag);

}  // namespace tavcom
