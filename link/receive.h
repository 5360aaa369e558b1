// The receive loop: the register's records after a hand-over, until its EOT.
#pragma once

#include <cstdint>

#include "decode/decode.h"
#include "state/run_settings.h"

namespace tavcom {

// The record goes into RxRecord (decode/decode.h), the input of decoding.
extern int16_t RxLength;  // bytes stored in RxRecord, at most 254

ErrorCode ReceiveRecords(DecodeFlag decodeFlag);

}  // namespace tavcom
