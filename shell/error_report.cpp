// The numbered Turkish messages and their delivery.
#include "shell/error_report.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/file_info.h"
#include "machine/cp857.h"
#include "state/dos_text.h"

namespace tavcom {

namespace {

// What follows a message in the report.
enum class Detail { None, KasaNo, KasaKodu, KomutText, TableText, ComPort, MsgName, FormatLine };

struct MessageEntry {
    const char* text = "";  // code page 857; split literals keep hex escapes from eating letters
    Detail detail = Detail::None;
    const char* english = "not used";  // what the message means, for the caller and the manual
    const char* check = "";            // what to look at when it comes
};

// Indexed by the code; codes 17 to 20 keep the empty message. The Turkish
// texts are the program's own and go out byte for byte; the English and the
// advice are written here once, for --errors, the events and the manual.
constexpr std::array<MessageEntry, Err::Last + 1> kMessages = [] {
    std::array<MessageEntry, Err::Last + 1> m{};
    m[Err::MissingArguments] = {"Eksik Parametre", Detail::None, "fewer than eight arguments",
                                "give all eight: KasaNo KasaKodu Komut IsTuru Table_No ComPort DosyaIsmi "
                                "HataDosyaIsmi (the usage line shown leaves out IsTuru and Table_No)"};
    m[Err::BadKasaNo] = {"Kasa Numaras\x8D, 0..8 aras\x8D" "nda olmal\x8D" "d\x8Dr", Detail::KasaNo,
                         "the register number must be 0 to 8", "never given: KasaNo is taken as it is"};
    m[Err::BadKasaKodu] = {"Kasa Kodu, 1..999999 aras\x8D" "nda olmal\x8D" "d\x8Dr", Detail::KasaKodu,
                           "the register code is not a number of up to six digits",
                           "KasaKodu: digits only; 000000 is valid despite the message"};
    m[Err::BadKomut] = {"Yanl\x8D\x9F Komut", Detail::KomutText, "no such job",
                        "Komut: 10 20 21 30 32 50 80 90 91 92 93 or 99"};
    m[Err::BadTable] = {"Yanl\x8D\x9F Tablo Numaras\x8D", Detail::TableText, "the job does not take this table",
                        "Table_No: job 10 sends 01 11 12 13 31-35 41 A4 D2; job 20 reads the tables "
                        "in docs/jobs-and-files.md"};
    m[Err::BadComPort] = {"ileti\x9Fim portu COM-1 veya COM-2 olmal\x8D" "d\x8Dr", Detail::ComPort,
                          "the port must be COM1 or COM2", "ComPort: 1 or 2 (TAVCOM_COM1/2 say which line)"};
    m[Err::FileOpen] = {"Dosya A\x87\x8Dlamad\x8D", Detail::MsgName,
                        "the message file cannot be opened, or did not take what was written",
                        "the file's name, its directory and permissions, free disk space; standard "
                        "error gives the reason"};
    m[Err::FileFormat] = {"Dosya format hatas\x8D,", Detail::FormatLine,
                          "a line of the table file is refused (SATIR: its number; in brackets, which check)",
                          "that line against the format line (the checks are in docs/jobs-and-files.md)"};
    m[Err::RegisterNotOff] = {"YAZAR KASANIZI OFF durumuna getirin !..", Detail::None,
                              "switch the register to OFF", "never given by this program"};
    m[Err::LineError] = {"YAZAR KASA, ileti\x9Fim hatas\x8D !..", Detail::None,
                         "the line cannot be opened, DSR or CTS is off at the start, or the register did "
                         "not answer",
                         "standard error (and the events' end) gives the reason: the device "
                         "(TAVCOM_COM1), its permissions, the cable, the rate, KasaNo; tavcom --doctor "
                         "finds which"};
    m[Err::NotReady] = {"YAZAR KASA haz\x8Dr de\xA7il", Detail::None,
                        "the register is not ready: DSR or CTS off before a transmission",
                        "the register is on and its cable carries DSR and CTS (a three-wire cable "
                        "needs ,local); tavcom --doctor reads the lines"};
    m[Err::RetryOver] = {"retry over error !..", Detail::None, "the register refused (NAK) every try",
                         "usually a wrong KasaKodu (tavcom --doctor --code KasaKodu tries one); then "
                         "Komut, Table_No and Paramet1"};
    m[Err::ChecksumError] = {"check sum error !..", Detail::None,
                             "a record from the register was too short, failed its checksum or never ended",
                             "line noise, the rate, the cable (tavcom --doctor measures the line); "
                             "TAVCOM_TRACE shows the record"};
    m[Err::EotReceived] = {"eot receive !..", Detail::None,
                           "the register answered EOT instead of ACK to every try",
                           "what the register was doing; TAVCOM_TRACE shows the exchange"};
    m[Err::ReceiveTimeout] = {"receive time out", Detail::None,
                              "the register stopped sending: no record for 10 s, or silence inside one",
                              "the register and the cable; the message file keeps the lines already written"};
    m[Err::BadRjeMode] = {"Yanl\x8D\x9F RJE (X/Z Mode)", Detail::TableText,
                          "job 32: the second character of the mode pair is not 0, X, 1 or Z",
                          "Table_No of job 32: 0..3, then 0/X or 1/Z"};
    m[Err::BadRjeControl] = {"Yanl\x8D\x9F RJE (X/Z-Yaz\x8D" "c\x8D Kontrol Modu)", Detail::None,
                             "job 32: the first character of the mode pair is not 0 to 3",
                             "Table_No of job 32: 0..3, then 0/X or 1/Z"};
    return m;
}();

const MessageEntry& EntryOf(ErrorCode code) {
    static const MessageEntry kUnknown{"", Detail::None, "not used", ""};
    if (code < 0 || code > Err::Last) return kUnknown;
    return kMessages[static_cast<size_t>(code)];
}

constexpr const char* kUsage =
    "\n\n>TAV-COM <KasaNo><KasaKodu><Komut><ComPort><DosyaIsmi><HataDosyaIsmi>\n";

std::string VFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
std::string VFormat(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(again);
    return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    return text;
}

// A one-character argument that was empty shows as nothing between the quotes
// rather than as a zero byte in the middle of the report.
std::string QuotedChar(char c) {
    return c == '\0' ? std::string("\"\" !..") : Format("\"%c\" !..", c);
}

std::string DetailText(Detail detail, int32_t line) {
    switch (detail) {
    case Detail::None: return {};
    case Detail::KasaNo: return QuotedChar(Settings.KasaNo);
    case Detail::KasaKodu: return Format("\"%s\" !..", Settings.KasaKodu);
    case Detail::KomutText: return Format("\"%s\" !..", Settings.KomutText);
    case Detail::TableText: return Format("\"%s\" !..", Settings.TableText);
    case Detail::ComPort: return QuotedChar(Settings.ComPort);
    case Detail::MsgName: return Format("\"%s\" !..", Settings.Msg_Name.c_str());
    case Detail::FormatLine: {
        std::string text = Format("SATIR:%d !..", line);
        if (FormatErrorDetail > 0) text += Format(" (%d)", FormatErrorDetail);
        return text;
    }
    }
    return {};
}

void ScreenWrite(std::string_view bytes) {
    if (platform::IsTerminal(stdout)) {
        const std::string utf8 = Cp857TextToUtf8(bytes);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    } else {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
}

}  // namespace

void Beep() { std::printf("%c", 7); }

void ScreenPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    if (!text.empty()) ScreenWrite(text);
}

std::string ReportHead(ErrorCode code) { return Format("Hata:%02d ==> %s", ShownNumber(code), EntryOf(code).text); }

std::string ComposeReport(ErrorCode code, int32_t line) {
    // Composed whole: a long message-file name must not be cut or overrun the report.
    return ReportHead(code) + " " + ReportDetail(code, line);
}

std::string ReportDetail(ErrorCode code, int32_t line) { return DetailText(EntryOf(code).detail, line); }

void ReportError(ErrorCode code, int32_t line) {
    Beep();
    const std::string report = ComposeReport(code, line);

    if (!Settings.Err_Name.empty()) {
        DosTextFile file;
        if (file.open(Settings.Err_Name, DosTextFile::Mode::WriteText)) {
            file.write(report);
            file.write("\n");
            // An error file that opened but did not take the report (a full
            // disk) stays as it is, still telling the caller that the run
            // failed; the report itself goes to the screen.
            if (file.close()) return;
        }
    }
    ScreenWrite("\n");
    ScreenWrite(report);
    if (code == Err::MissingArguments) ScreenWrite(kUsage);
    ScreenWrite("\n");
    std::fflush(stdout);
}

}  // namespace tavcom

namespace tavcom {

ErrorMeaning MeaningOf(ErrorCode code) {
    const MessageEntry& entry = EntryOf(code);
    return {entry.text, entry.english, entry.check};
}

std::string ErrorTableText() {
    std::string text;
    for (ErrorCode code = 0; code <= Err::Last; ++code) {
        const ErrorMeaning meaning = MeaningOf(code);
        text += Format("%02d  %s\n", ShownNumber(code), Cp857TextToUtf8(meaning.turkish).c_str());
        text += Format("    %s\n", meaning.english);
        if (*meaning.check != '\0') text += Format("    check: %s\n", meaning.check);
    }
    return text;
}

}  // namespace tavcom
