// The error report: message texts, details, the error file and the screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "shell/error_report.h"
#include "state/run_settings.h"
#include "tests/support/run_state.h"
#include "tests/support/temp_path.h"

namespace tavcom {
namespace {

// The Turkish letters of the messages, written independently of the program's
// own tables so that a wrong byte in either shows up.
std::string ToCp857(const std::string& utf8) {
    // The keys are UTF-8 strings of more than one byte, which is why they are kept as strings and
    // matched by prefix, while each value is the single byte expected in code page 857.
    static const std::pair<const char*, char> letters[] = {
        {"ı", '\x8D'}, {"ş", '\x9F'}, {"ğ", '\xA7'}, {"İ", '\x98'}, {"Ş", '\x9E'}, {"Ç", '\x80'},
        {"ü", '\x81'}, {"ç", '\x87'}, {"ö", '\x94'}, {"Ö", '\x99'}, {"Ü", '\x9A'}, {"Ğ", '\xA6'},
    };
    std::string out;
    // The index moves by the whole length of a matched letter, so "ı" takes two bytes of input and
    // gives the one byte 8D; a plain character moves it by one.
    for (size_t i = 0; i < utf8.size();) {
        bool matched = false;
        for (const auto& [from, to] : letters) {
            const size_t n = std::strlen(from);
            if (utf8.compare(i, n, from) == 0) {
                out += to;
                i += n;
                matched = true;
                break;
            }
        }
        if (!matched) {
            // A letter absent from the list fails the test here without stopping it; its bytes are
            // still copied one at a time, so the loop always ends.
            EXPECT_LT(static_cast<unsigned char>(utf8[i]), 0x80u) << "letter missing from the test's list";
            out += utf8[i++];
        }
    }
    return out;
}

// The message of each code, the code its index.
const char* const kMessagesUtf8[] = {
    "Eksik Parametre",
    "Kasa Numarası, 0..8 arasında olmalıdır",
    "Kasa Kodu, 1..999999 arasında olmalıdır",
    "Yanlış Komut",
    "Yanlış Tablo Numarası",
    "iletişim portu COM-1 veya COM-2 olmalıdır",
    "Dosya Açılamadı",
    "Dosya format hatası,",
    "YAZAR KASANIZI OFF durumuna getirin !..",
    "YAZAR KASA, iletişim hatası !..",
    "YAZAR KASA hazır değil",
    "retry over error !..",
    "check sum error !..",
    "eot receive !..",
    "receive time out",
    "Yanlış RJE (X/Z Mode)",
    "Yanlış RJE (X/Z-Yazıcı Kontrol Modu)",
    "", "", "", "",
};

// Standard output redirected into a file for the length of a test, and a
// directory for the error file.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::MakeTempDir("tavcom_report");
        ASSERT_FALSE(dir_.empty());
        // Text buffered before the redirection has to leave now, or it would be flushed into the
        // capture file and counted as output of the test.
        std::fflush(stdout);
        // This duplicate is the only way back to the real standard output once dup2 has replaced
        // the descriptor. TearDown runs even when a later assertion here fails, and restores from
        // it.
        savedStdout_ = dup(STDOUT_FILENO);
        int flags = O_WRONLY | O_CREAT | O_TRUNC;
#ifdef O_BINARY
        flags |= O_BINARY;  // the bytes the program writes, untranslated
#endif
        const int capture = open((dir_ / "stdout").string().c_str(), flags, 0600);
        ASSERT_GE(capture, 0);
        dup2(capture, STDOUT_FILENO);
        ::close(capture);
        test::ResetRunState();
        // These values are set after the reset and reappear in quotes in the expected details: "9"
        // for code 1, "00012a" for code 2, "A0" for code 3, "2Q" for codes 4 and 15, "3" for code
        // 5 and "msg.txt" for code 6.
        Settings.KasaNo = '9';
        std::strcpy(Settings.KasaKodu, "00012a");
        std::strcpy(Settings.KomutText, "A0");
        std::strcpy(Settings.TableText, "2Q");
        Settings.ComPort = '3';
        Settings.Msg_Name = "msg.txt";
        Settings.Err_Name = ErrPath();
    }
    void TearDown() override {
        RestoreStdout();
        std::filesystem::remove_all(dir_);
    }
    void RestoreStdout() {
        if (savedStdout_ < 0) return;
        // The flush must precede dup2, so that output still buffered goes to the capture file and
        // not to the real output. Setting the saved descriptor to -1 afterwards makes a second
        // call harmless.
        std::fflush(stdout);
        dup2(savedStdout_, STDOUT_FILENO);
        ::close(savedStdout_);
        savedStdout_ = -1;
    }
    std::string Slurp(const std::filesystem::path& path) {
        // Screen() reads the capture file while this process is still writing to it, so buffered
        // output is pushed out first. A file that can't be opened reads as an empty string.
        std::fflush(stdout);
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Screen() { return Slurp(dir_ / "stdout"); }
    std::string ErrPath() const { return (dir_ / "err.txt").string(); }
    std::string ErrorFile() { return Slurp(ErrPath()); }

    std::filesystem::path dir_;
    // -1 means that nothing is redirected, which is also the state when SetUp stops before dup.
    int savedStdout_ = -1;
};

// Each report begins with the code's number and its message, in code page 857,
// and a blank; the detail (if any) follows.
TEST_F(ReportTest, MessagesAreCodePage857Bytes) {
    for (size_t code = 0; code < std::size(kMessagesUtf8); ++code) {
        ReportError(static_cast<ErrorCode>(code), 0);
        char head[16];
        std::snprintf(head, sizeof head, "Hata:%02zu ==> ", code + 1);
        // Codes count from 0 but are printed from 1, so code 20 with its empty text expects
        // "Hata:21 ==> " and one more blank. Only this beginning is compared; a shorter file fails
        // the comparison, since substr then returns what there is.
        const std::string expected = head + ToCp857(kMessagesUtf8[code]) + " ";
        EXPECT_EQ(ErrorFile().substr(0, expected.size()), expected) << code;
    }
}

// The line number is expected only for code 7, and the number in parentheses only when the detail
// is positive: 3 gives " (3)", 0 and -1 give nothing. Code 8 gets both values and shows neither.
// Literals are split after some escapes because a following "d" would be read as another hex
// digit.
TEST_F(ReportTest, ErrorFileHoldsOneLine) {
    struct Case {
        ErrorCode code;
        int32_t line;
        int16_t formatDetail;
        std::string expected;
    } cases[] = {
        {1, 0, 0, "Hata:02 ==> Kasa Numaras\x8D, 0..8 aras\x8D" "nda olmal\x8D" "d\x8Dr \"9\" !..\r\n"},
        {2, 0, 0, "Hata:03 ==> Kasa Kodu, 1..999999 aras\x8D" "nda olmal\x8D" "d\x8Dr \"00012a\" !..\r\n"},
        {3, 0, 0, "Hata:04 ==> Yanl\x8D\x9F Komut \"A0\" !..\r\n"},
        {4, 0, 0, "Hata:05 ==> Yanl\x8D\x9F Tablo Numaras\x8D \"2Q\" !..\r\n"},
        {5, 0, 0, "Hata:06 ==> ileti\x9Fim portu COM-1 veya COM-2 olmal\x8D" "d\x8Dr \"3\" !..\r\n"},
        {6, 0, 0, "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"msg.txt\" !..\r\n"},
        {7, 12, 3, "Hata:08 ==> Dosya format hatas\x8D, SATIR:12 !.. (3)\r\n"},
        {7, 12, 0, "Hata:08 ==> Dosya format hatas\x8D, SATIR:12 !..\r\n"},
        {7, 3, -1, "Hata:08 ==> Dosya format hatas\x8D, SATIR:3 !..\r\n"},
        // A line count past 16 bits is still the line's number, never a negative one.
        {7, 100000, 2, "Hata:08 ==> Dosya format hatas\x8D, SATIR:100000 !.. (2)\r\n"},
        {8, 5, 3, "Hata:09 ==> YAZAR KASANIZI OFF durumuna getirin !.. \r\n"},
        {9, 0, 0, "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n"},
        {10, 0, 0, "Hata:11 ==> YAZAR KASA haz\x8Dr de\xA7il \r\n"},
        {11, 0, 0, "Hata:12 ==> retry over error !.. \r\n"},
        {12, 0, 0, "Hata:13 ==> check sum error !.. \r\n"},
        {13, 0, 0, "Hata:14 ==> eot receive !.. \r\n"},
        {14, 0, 0, "Hata:15 ==> receive time out \r\n"},
        {15, 0, 0, "Hata:16 ==> Yanl\x8D\x9F RJE (X/Z Mode) \"2Q\" !..\r\n"},
        {16, 0, 0, "Hata:17 ==> Yanl\x8D\x9F RJE (X/Z-Yaz\x8D" "c\x8D Kontrol Modu) \r\n"},
        {20, 0, 0, "Hata:21 ==>  \r\n"},
    };
    for (const Case& c : cases) {
        // The detail travels in a global, not as an argument, so every case sets it before the
        // report, including those that expect none.
        FormatErrorDetail = c.formatDetail;
        ReportError(c.code, c.line);
        EXPECT_EQ(ErrorFile(), c.expected) << c.code;
    }
    // Nothing but the beeps on the screen.
    EXPECT_EQ(Screen(), std::string(std::size(cases), '\a'));
}

TEST_F(ReportTest, ReportReplacesAnOldErrorFile) {
    // The temporary stream closes at the end of the statement, so the old text is on disk before
    // the report. At 38 bytes against 30, its tail would remain if the file were overwritten
    // without being truncated.
    std::ofstream(ErrPath()) << "an older and much longer report line\r\n";
    ReportError(13, 0);
    EXPECT_EQ(ErrorFile(), "Hata:14 ==> eot receive !.. \r\n");
}

TEST_F(ReportTest, LongFileNameIsReportedWhole) {
    // The closing quote and " !.." are compared too, so a name cut at some buffer size would show,
    // as would a lost ending.
    Settings.Msg_Name = std::string(400, 'm');
    ReportError(6, 0);
    EXPECT_EQ(ErrorFile(), "Hata:07 ==> Dosya A\x87\x8Dlamad\x8D \"" + Settings.Msg_Name + "\" !..\r\n");
}

// The report falls back to the screen when the name is empty, when the file can't be opened, and
// when it opens but the write fails. There it starts with a beep and a new line and ends in a bare
// LF, where the file has CRLF; code 0 adds the usage text.
TEST_F(ReportTest, ScreenWhenThereIsNoErrorFile) {
    struct Case {
        std::string errName;
        ErrorCode code;
        std::string expected;
    } cases[] = {
        {"", 0,
         "\a\nHata:01 ==> Eksik Parametre "
         "\n\n>TAV-COM <KasaNo><KasaKodu><Komut><ComPort><DosyaIsmi><HataDosyaIsmi>\n\n"},
        {"", 5, "\a\nHata:06 ==> ileti\x9Fim portu COM-1 veya COM-2 olmal\x8D" "d\x8Dr \"3\" !..\n"},
        {(dir_ / "nodir" / "err.txt").string(), 9, "\a\nHata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \n"},
        {dir_.string(), 14, "\a\nHata:15 ==> receive time out \n"},  // a directory is no error file
#ifdef __linux__
        // Opens, but takes nothing (a full disk).
        {"/dev/full", 6, "\a\nHata:07 ==> Dosya A\x87\x8Dlamad\x8D \"msg.txt\" !..\n"},
#endif
    };
    // The capture file isn't emptied between cases, so the expected text grows along with it.
    std::string all;
    for (const Case& c : cases) {
        Settings.Err_Name = c.errName;
        ReportError(c.code, 0);
        all += c.expected;
        EXPECT_EQ(Screen(), all) << c.code;
    }
    EXPECT_FALSE(std::filesystem::exists(ErrPath()));
}

TEST_F(ReportTest, EmptyOneCharacterArgumentShowsEmptyQuotes) {
    // The expected string holds no zero byte, so the argument must vanish between the quotes and
    // not be written as a NUL character.
    Settings.ComPort = '\0';
    ReportError(5, 0);
    EXPECT_EQ(ErrorFile(), "Hata:06 ==> ileti\x9Fim portu COM-1 veya COM-2 olmal\x8D" "d\x8Dr \"\" !..\r\n");
}

}  // namespace
}  // namespace tavcom
