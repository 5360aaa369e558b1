// Puts the run state the jobs share back to what a fresh run starts from, so
// one test case (or fuzz input) cannot leak into the next.
#pragma once

#include <cstring>

#include "decode/decode.h"
#include "link/link.h"
#include "link/receive.h"
#include "shell/state/run_settings.h"
#include "upload/table_file.h"

namespace tavcom::test {

// Selected register '1' on COM1, no diagnostics, empty buffers.
inline void ResetRunState() {
    Settings = RunSettings{};
    Settings.KasaNo = '1';
    Settings.ComPort = '1';
    Diagnostics = false;
    std::memset(TxBuffer, 0, sizeof TxBuffer);
    std::memset(FrameText, 0, sizeof FrameText);
    std::memset(ChecksumText, 0, sizeof ChecksumText);
    std::memset(RxRecord, 0, sizeof RxRecord);
    FrameSeq = '0';
    AnswerByte = 0;
    RecordCount = 0;
    RxLength = 0;
}

}  // namespace tavcom::test
