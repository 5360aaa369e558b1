// The numbered Turkish messages and their delivery.
#include "shell/error_report.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/cp857.h"
#include "platform/file_info.h"
#include "state/dos_text.h"

namespace tavcom {

namespace {

// What follows a message in the report.
enum class Detail { None, KasaNo, KasaKodu, KomutText, TableText, ComPort, MsgName, FormatLine };

struct MessageEntry {
    const char* text = "";  // code page 857; split literals keep hex escapes from eating letters
    Detail detail = Detail::None;
};

// Indexed by the code; codes 17 to 20 keep the empty message.
constexpr std::array<MessageEntry, Err::Last + 1> kMessages = [] {
    std::array<MessageEntry, Err::Last + 1> m{};
    m[Err::MissingArguments] = {"Eksik Parametre", Detail::None};
    m[Err::BadKasaNo] = {"Kasa Numaras\x8D, 0..8 aras\x8D" "nda olmal\x8D" "d\x8Dr", Detail::KasaNo};
    m[Err::BadKasaKodu] = {"Kasa Kodu, 1..999999 aras\x8D" "nda olmal\x8D" "d\x8Dr", Detail::KasaKodu};
    m[Err::BadKomut] = {"Yanl\x8D\x9F Komut", Detail::KomutText};
    m[Err::BadTable] = {"Yanl\x8D\x9F Tablo Numaras\x8D", Detail::TableText};
    m[Err::BadComPort] = {"ileti\x9Fim portu COM-1 veya COM-2 olmal\x8D" "d\x8Dr", Detail::ComPort};
    m[Err::FileOpen] = {"Dosya A\x87\x8Dlamad\x8D", Detail::MsgName};
    m[Err::FileFormat] = {"Dosya format hatas\x8D,", Detail::FormatLine};
    m[Err::RegisterNotOff] = {"YAZAR KASANIZI OFF durumuna getirin !..", Detail::None};
    m[Err::LineError] = {"YAZAR KASA, ileti\x9Fim hatas\x8D !..", Detail::None};
    m[Err::NotReady] = {"YAZAR KASA haz\x8Dr de\xA7il", Detail::None};
    m[Err::RetryOver] = {"retry over error !..", Detail::None};
    m[Err::ChecksumError] = {"check sum error !..", Detail::None};
    m[Err::EotReceived] = {"eot receive !..", Detail::None};
    m[Err::ReceiveTimeout] = {"receive time out", Detail::None};
    m[Err::BadRjeMode] = {"Yanl\x8D\x9F RJE (X/Z Mode)", Detail::TableText};
    m[Err::BadRjeControl] = {"Yanl\x8D\x9F RJE (X/Z-Yaz\x8D" "c\x8D Kontrol Modu)", Detail::None};
    return m;
}();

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

MessageEntry Entry(ErrorCode code) {
    // A code outside the table still gets a numbered line, with no text.
    const bool known = code >= 0 && code <= Err::Last;
    return known ? kMessages[static_cast<size_t>(code)] : MessageEntry{"", Detail::None};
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

std::string ReportHead(ErrorCode code) { return Format("Hata:%02d ==> %s", ShownNumber(code), Entry(code).text); }

void ReportError(ErrorCode code, int32_t line) {
    const MessageEntry entry = Entry(code);

    Beep();
    // Composed whole: a long message-file name must not be cut or overrun the report.
    std::string report = Format("Hata:%02d ==> %s ", ShownNumber(code), entry.text);
    report += DetailText(entry.detail, line);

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
