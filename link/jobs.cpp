// The download and control jobs. Each is one exchange with the register: a
// parameter packet naming the job, then either the register's records (taken by
// the receive loop and written by report decoding) or the PC's own frames and
// three EOTs.
#include "link/jobs.h"

#include <cstdio>
#include <cstring>

#include "console/charset.h"
#include "decode/decode.h"
#include "link/link.h"
#include "link/receive.h"
#include "state/run_events.h"

namespace tavcom {

namespace {

// Packets are short: "/20-tt/TT/" plus a Paramet1 of at most 61 characters and
// its closing slash. FrameText (260 bytes) takes any of them.
constexpr std::size_t kPacketSize = 96;

// The field a table download sends when job type 1 or 2 comes without one.
constexpr const char* kDefaultReadParameter = "///010000000000";

// A line of the text-file job carries at most this many characters.
constexpr int kTextLineMax = 30;

bool ParamPresent() { return HasParamet1() != 0; }

// Hand-over, then the register's records until its EOT.
ErrorCode HandOverAndReceive(DecodeFlag decodeFlag) {
    if (ErrorCode rc = LinkHandOver(); rc != 0) return rc;
    return ReceiveRecords(decodeFlag);
}

// A fixed packet answered with records.
ErrorCode RequestRecords(const char* packet) {
    if (ErrorCode rc = SendParPack(packet, Entry::CallUp); rc != 0) return rc;
    return HandOverAndReceive(DecodeFlag::KeepVatLine);
}

// One line of the text-file job as a frame: the register's hexadecimal form of
// its characters, an empty line standing as two spaces.
ErrorCode SendTextLine(const char* line, int length) {
    if (length == 0) {
        line = "  ";
        length = 2;
    }
    PcToRegisterHex(FrameText + 1, line, 0, length);
    return LinkSendFrame();
}

}  // namespace

ErrorCode JobReadSpecialTable(DecodeFlag decodeFlag, const char* tableText) {
    char packet[kPacketSize];
    std::snprintf(packet, sizeof packet, "/21-00/%s/", tableText);
    if (ErrorCode rc = SendParPack(packet, Entry::CallUp); rc != 0) return rc;
    return HandOverAndReceive(decodeFlag);
}

ErrorCode JobReadTable() {
    const bool vatRatesFirst = Settings.Table_No == 0x01;
    if (vatRatesFirst) {
        // Table 01 comes with the VAT rates of table D7; the decoders follow
        // Table_No, so the preliminary records are decoded as table D7 and the
        // rate line waits for the table 01 format line.
        Settings.Table_No = 0xD7;
        std::snprintf(Settings.TableText, sizeof Settings.TableText, "D7");
        if (ErrorCode rc = JobReadSpecialTable(DecodeFlag::KeepVatLine, "D7"); rc != 0) return rc;
        Settings.Table_No = 0x01;
        std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X",
                      static_cast<unsigned>(Settings.Table_No));
    }

    FrameSeq = '0';

    if (Settings.IsTuru > 0 && !ParamPresent()) {
        std::snprintf(Settings.Paramet1, sizeof Settings.Paramet1, "%s", kDefaultReadParameter);
    }

    char packet[kPacketSize];
    std::snprintf(packet, sizeof packet, "/20-%s/%s/", Settings.IsTuruText, Settings.TableText);
    if (Diagnostics) std::printf("PAR_PACK:%s\n", packet);
    if (Settings.IsTuru != 0) AppendParamet1(packet);
    if (Diagnostics) std::printf("PAR_PACK:%s\n", packet);

    // The register is still called up from the D7 exchange: ENQ alone enters.
    const Entry entry = vatRatesFirst ? Entry::ShortCallUp : Entry::CallUp;
    if (ErrorCode rc = SendParPack(packet, entry); rc != 0) return rc;

    // The first header of this download sets the layout afresh.
    RecordLayout.recordLength = 0;
    return HandOverAndReceive(DecodeFlag::KeepVatLine);
}

ErrorCode JobSetRjeMode() {
    char packet[kPacketSize];
    std::snprintf(packet, sizeof packet, "/32-%s/", Settings.TableText);
    AppendParamet1(packet);
    if (Diagnostics) std::printf("PAR_PACK=%s\n", packet);
    if (ErrorCode rc = SendParPack(packet, Entry::CallUp); rc != 0) return rc;
    LinkSendEot3();
    return 0;
}

ErrorCode JobRequest50() { return RequestRecords("/50-00/"); }

ErrorCode JobRequest80() {
    if (!ParamPresent()) Settings.IsTuru = 0;

    // The register knows two forms: without parameter (00, and 01 with one) and
    // with it; job type 0 never sends the parameter.
    int16_t mapped = 0;
    switch (Settings.IsTuru) {
        case 0:
            mapped = 0;
            Settings.Paramet1[0] = '\0';
            break;
        case 1: mapped = 0; break;
        case 2: mapped = 1; break;
        default: mapped = 0; break;
    }
    Settings.IsTuru = mapped;
    std::snprintf(Settings.IsTuruText, sizeof Settings.IsTuruText, "%02d", mapped);

    char packet[kPacketSize];
    if (Settings.Paramet1[0] != '\0') {
        std::snprintf(packet, sizeof packet, "/80-%s///%s/", Settings.IsTuruText, Settings.Paramet1);
    } else {
        std::snprintf(packet, sizeof packet, "/80-%s/", Settings.IsTuruText);
    }
    return RequestRecords(packet);
}

ErrorCode JobRequest90() { return RequestRecords("/90-00/"); }

ErrorCode JobCommand91() {
    if (ErrorCode rc = SendParPack("/91-00/", Entry::CallUp); rc != 0) return rc;
    LinkSendEot3();
    return 0;
}

ErrorCode JobSendText() {
    const char* packet = "/92-00/";
    if (ParamPresent()) {
        if (Settings.Paramet1[0] == 'J') packet = "/92-20/";
        else if (Settings.Paramet1[0] == 'R') packet = "/92-10/";
    }
    if (ErrorCode rc = SendParPack(packet, Entry::CallUp); rc != 0) return rc;

    // The byte count is what the stream really consumed (two bytes for CR LF,
    // one for a bare LF), so a file with bare LF line ends is sent whole rather
    // than cut short by one byte per line.
    MsgFile.rewind();
    char line[kTextLineMax + 1];
    int length = 0;
    int32_t sent = 0;
    Events.setWork("lines", -1);
    while (static_cast<int64_t>(MsgFile.consumed()) < static_cast<int64_t>(MsgFileLength)) {
        const int c = MsgFile.getc();
        // A read that failed has cut the line short: neither it nor the end
        // of the text goes out.
        if (c == EOF && MsgFile.readFailed()) return Err::FileOpen;
        if (c == EOF) break;
        if (c == '\n') {
            line[length] = '\0';
            if (ErrorCode rc = SendTextLine(line, length); rc != 0) return rc;
            Events.progress(++sent);
            length = 0;
        } else if (length < kTextLineMax) {
            line[length++] = static_cast<char>(c);
        }
    }
    if (length > 0) {
        line[length] = '\0';
        if (ErrorCode rc = SendTextLine(line, length); rc != 0) return rc;
        Events.progress(++sent);
    }

    LinkSendEot3();
    return 0;
}

ErrorCode JobStatus() { return RequestRecords("/99-00/"); }

}  // namespace tavcom
