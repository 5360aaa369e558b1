// The steps every job begins with: selecting the register on the line, calling
// it up, the parameter packet, handing the line over.
#include <cstdio>
#include <cstring>

#include "console/display.h"
#include "decode/decode.h"
#include "link/diagnostics.h"
#include "link/link.h"
#include "serial/port.h"

namespace tavcom {

namespace {

// The register needs this long after a selection before it listens.
constexpr uint32_t SelectionSettleMs = 1000;

// Shows what is about to go out, sends it, then shows the answer whatever it was.
ErrorCode CallUpWith(int length) {
    ShowText(TxBuffer);
    const ErrorCode result = LinkSendAwait(length, ACK);
    ShowChar(static_cast<char>(AnswerByte));
    return result;
}

}  // namespace

void SetFrameText(const char* text) {
    FrameText[0] = '0';
    std::snprintf(FrameText + 1, sizeof FrameText - 5, "%s", text);
}

ErrorCode SWITCH_KASA() {
    if (Settings.KasaNo == '0') return 0;
    TxBuffer[0] = static_cast<char>(ETX);
    TxBuffer[1] = '0';
    TxBuffer[2] = Settings.KasaNo;
    TxBuffer[3] = '\0';
    if (const ErrorCode ready = LinkReady(); ready != 0) return ready;
    LinkSendBuffer(3);

    const uint32_t start = MsClock();
    const ClockWait wait(SelectionSettleMs);
    uint32_t now = start;
    long reads = 0;
    while ((now = MsClock()) - start < SelectionSettleMs) ++reads;
    if (Diagnostics) {
        std::printf("SWITCH_KASA=%c, %10ld=>%10ld,%10ld\n", Settings.KasaNo, reads,
                    static_cast<long>(start + SelectionSettleMs), static_cast<long>(now));
        linkdiag::WaitForKey();
    }
    return 0;
}

ErrorCode LinkCallUp() {
    TxBuffer[0] = TxBuffer[1] = TxBuffer[2] = static_cast<char>(EOT);
    std::memcpy(TxBuffer + 3, Settings.KasaKodu, 6);
    TxBuffer[9] = static_cast<char>(ENQ);
    TxBuffer[10] = '\0';
    return CallUpWith(10);
}

ErrorCode LinkEnquire() {
    TxBuffer[0] = static_cast<char>(ENQ);
    TxBuffer[1] = '\0';
    return CallUpWith(1);
}

ErrorCode LinkHandOver() {
    TxBuffer[0] = static_cast<char>(EOT);
    TxBuffer[1] = '\0';
    const ErrorCode result = LinkSendAwait(1, ENQ);
    if (result == 0) LinkSendAck();
    return result;
}

ErrorCode SendParPack(const char* packet, Entry entry) {
    if (Diagnostics) {
        std::printf("1==>\n");
        std::printf("%c", 7);
        std::printf("Parametre Packet : %s\n", packet);
    }
    RecordCount = 0;

    if (Diagnostics) std::printf("2==>\n");
    ErrorCode result = (entry == Entry::ShortCallUp) ? LinkEnquire() : LinkCallUp();
    if (result != 0) return result;

    if (Diagnostics) std::printf("3==>\n");
    SetFrameText(packet);
    ShowText(FrameText);

    if (Diagnostics) std::printf("4==>\n");
    result = LinkSendFrame();
    if (result != 0) return result;
    ShowChar(static_cast<char>(AnswerByte));
    return 0;
}

}  // namespace tavcom
