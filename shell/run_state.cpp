#include "shell/run_state.h"

#include <cstring>

#include "decode/decode.h"
#include "link/link.h"
#include "link/receive.h"
#include "state/run_settings.h"
#include "upload/table_file.h"

namespace tavcom {

void ResetRunState() {
    // The run's settings and the message file.
    Settings = RunSettings{};
    Diagnostics = false;
    if (MsgFile.isOpen()) MsgFile.close();
    MsgFileLength = 0;
    FormatErrorDetail = 0;
    // The link.
    std::memset(TxBuffer, 0, sizeof TxBuffer);
    std::memset(FrameText, 0, sizeof FrameText);
    std::memset(ChecksumText, 0, sizeof ChecksumText);
    FrameSeq = '0';
    AnswerByte = 0;
    RecordCount = 0;
    std::memset(RxRecord, 0, sizeof RxRecord);
    RxLength = 0;
    // The upload's layout and line.
    for (FieldLayout& field : FORMAT_ARR) field = {};
    std::memset(FORMAT_STR, 0, sizeof FORMAT_STR);
    FORMAT_LEN = 0;
    std::memset(LineBuffer, 0, sizeof LineBuffer);
    // The download's layout and pending lines.
    RecordLayout = RecordLayoutT{};
    std::memset(KdvLineBuffer, 0, sizeof KdvLineBuffer);
    LineItemCount = 0;
}

}  // namespace tavcom
