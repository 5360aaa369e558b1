// Register selection, call-up, hand-over, parameter packets and the upload's
// field-descriptor header, as bytes on the line and their timing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "link/link.h"
#include "tests/support/link_fixture.h"
#include "upload/table_file.h"
#include "upload/upload.h"

namespace tavcom {
namespace {

using test::Bytes;
using test::Message;
namespace r = test::replies;

class LinkSelection : public test::LinkFixture {};

TEST_F(LinkSelection, KasaNoZeroSendsNothingTestsNothingAndDoesNotWait) {
    Settings.KasaNo = '0';
    line().setDsr(false);
    const uint32_t begin = nowMs();
    EXPECT_EQ(SWITCH_KASA(), 0);
    EXPECT_TRUE(line().sent().empty());
    EXPECT_EQ(nowMs(), begin);
}

TEST_F(LinkSelection, SendsEtxZeroKasaNoThenWaitsOneSecond) {
    Settings.KasaNo = '2';
    EXPECT_EQ(SWITCH_KASA(), 0);
    EXPECT_EQ(Bytes(line().sent()), "\x03" "02");
    std::vector<Message> m = reg().messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].kind, Message::Selection);
    EXPECT_GE(nowMs() - m[0].atMs, 1000u);
    EXPECT_LT(nowMs() - m[0].atMs, 1000u + 2 * 55u);
}

TEST_F(LinkSelection, NotReadyShowsHata11AndSendsNothing) {
    Settings.KasaNo = '3';
    line().setCts(false);
    EXPECT_EQ(SWITCH_KASA(), 10);
    line().setCts(true);
    line().setDsr(false);
    EXPECT_EQ(SWITCH_KASA(), 10);
    EXPECT_TRUE(line().sent().empty());
}

TEST_F(LinkSelection, SelectionThenCallUpAtLeastOneSecondLater) {
    Settings.KasaNo = '3';
    std::strcpy(Settings.KasaKodu, "004711");
    ASSERT_EQ(SWITCH_KASA(), 0);
    ASSERT_EQ(LinkCallUp(), 0);
    EXPECT_EQ(Bytes(line().sent()), "\x03" "03" "\x04\x04\x04" "004711" "\x05");
    std::vector<Message> m = reg().messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].kind, Message::CallUp);
    EXPECT_EQ(m[1].text, "004711");
    EXPECT_GE(m[1].atMs - m[0].atMs, 1000u);
}

class LinkCallUpDisplay : public test::LinkFixture {
protected:
    void SetUp() override {
        test::LinkFixture::SetUp();
        Settings.ShowX = 1;
        Settings.ShowY = 3;
        Settings.ShowR = 0x1E;
        Settings.ShowL = 12;
        Settings.MaxX = 13;
        std::strcpy(Settings.KasaKodu, "000123");
    }
};

TEST_F(LinkCallUpDisplay, ShowsTheBytesThenTheAnswer) {
    ASSERT_EQ(LinkCallUp(), 0);
    EXPECT_EQ(screen().drawn(), std::string("\x04\x04\x04" "000123" "\x05  ") + "\x06           ");
    EXPECT_EQ(screen().at(1, 3).attribute, 0x1E);
}

TEST_F(LinkCallUpDisplay, FailedCallUpShowsTheLastByteOrNothing) {
    reg().failTries(3, r::Nak());
    EXPECT_EQ(LinkCallUp(), 11);
    EXPECT_EQ(screen().text(3, 1, 12), "\x15           ");

    reg().failTries(3, r::Silence());
    EXPECT_EQ(LinkCallUp(), 9);
    EXPECT_EQ(AnswerByte, 0);
    EXPECT_EQ(screen().text(3, 1, 12), "            ");
}

TEST_F(LinkCallUpDisplay, EnquireIsEnqAloneWithTheSameDisplays) {
    ASSERT_EQ(LinkEnquire(), 0);
    EXPECT_EQ(Bytes(line().sent()), "\x05");
    EXPECT_EQ(screen().drawn(), std::string("\x05           ") + "\x06           ");
}

class LinkHandOverTest : public test::LinkFixture {};

TEST_F(LinkHandOverTest, AcksOnlyAfterEnq) {
    EXPECT_EQ(LinkHandOver(), 0);
    EXPECT_EQ(Bytes(line().sent()), "\x04\x06");
}

TEST_F(LinkHandOverTest, AckInPlaceOfEnqIsIgnoredAndShowsHata10) {
    reg().failTries(3, r::Ack());
    EXPECT_EQ(LinkHandOver(), 9);
    EXPECT_EQ(Bytes(line().sent()), "\x04\x04\x04");
    EXPECT_EQ(reg().count(Message::HandOver), 3);
}

class LinkParPack : public test::LinkFixture {};

TEST_F(LinkParPack, CallUpThenPacketFrameAndRecordCountReset) {
    RecordCount = 42;
    std::strcpy(Settings.KasaKodu, "000007");
    EXPECT_EQ(SendParPack("/50-00/", Entry::CallUp), 0);
    EXPECT_EQ(RecordCount, 0);
    EXPECT_EQ(Bytes(line().sent()), "\x04\x04\x04" "000007" "\x05" "\x02" "0/50-00/80\r");
}

TEST_F(LinkParPack, ShortCallUpEntersWithEnqAlone) {
    EXPECT_EQ(SendParPack("/20-00/01/", Entry::ShortCallUp), 0);
    std::vector<Message> m = reg().messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].kind, Message::ShortCallUp);
    EXPECT_EQ(reg().packets(), std::vector<std::string>{"/20-00/01/"});
}

TEST_F(LinkParPack, FailuresAreHandedUpAndStopTheSteps) {
    reg().failTries(3, r::Eot());
    EXPECT_EQ(SendParPack("/50-00/", Entry::CallUp), 13);
    EXPECT_TRUE(reg().frames().empty());

    reg().script({r::Ack()});
    reg().failTries(3, r::Nak());
    EXPECT_EQ(SendParPack("/50-00/", Entry::CallUp), 11);
    EXPECT_EQ(reg().frames().size(), 3u);
}

TEST_F(LinkParPack, PacketFrameShownThenTheAnswer) {
    Settings.ShowX = 2;
    Settings.ShowY = 1;
    Settings.ShowR = 7;
    Settings.ShowL = 10;
    Settings.MaxX = 12;
    ASSERT_EQ(SendParPack("/50-00/", Entry::CallUp), 0);
    // call-up and its answer, then the frame text (placeholder digit) and its answer
    const std::string drawn = screen().drawn();
    ASSERT_EQ(drawn.size(), 40u);
    EXPECT_EQ(drawn.substr(20), std::string("0/50-00/  ") + "\x06         ");
}

struct UploadCase {
    int16_t isTuru;
    const char* packet;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << "IsTuru " << c.isTuru << " -> " << c.packet; }

class LinkUploadParameters : public test::LinkFixture, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(LinkUploadParameters, PacketThenHeader) {
    Settings.IsTuru = GetParam().isTuru;
    Settings.Table_No = 0x11;
    std::strcpy(Settings.TableText, "11");
    std::strcpy(FORMAT_STR, "0A0B0C0D000000000000");
    EXPECT_EQ(SendUploadParameters(), 0);
    std::vector<std::string> p = reg().packets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], GetParam().packet);
    EXPECT_EQ(p[1].substr(0, 6), "/HDR1/");
}

INSTANTIATE_TEST_SUITE_P(JobTypes, LinkUploadParameters,
                         ::testing::Values(UploadCase{0, "/10-00/"}, UploadCase{1, "/10-00/"}, UploadCase{2, "/10-02/"}),
                         [](const ::testing::TestParamInfo<UploadCase>& info) {
                             return "IsTuru" + std::to_string(info.param.isTuru);
                         });

TEST_F(LinkParPack, UploadPacketRefusedSendsNoHeader) {
    reg().script({r::Ack()});
    reg().failTries(3, r::Nak());
    EXPECT_EQ(SendUploadParameters(), 11);
    EXPECT_EQ(reg().frames().size(), 3u);  // the packet's three tries only
}

struct HeaderCase {
    const char* name;
    int16_t table;
    const char* tableText;
    const char* format;
    std::string text;  // after the sequence digit
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class LinkFdsHeader : public test::LinkFixture, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(LinkFdsHeader, Text) {
    const HeaderCase& c = GetParam();
    Settings.Table_No = c.table;
    std::strcpy(Settings.TableText, c.tableText);
    std::strcpy(FORMAT_STR, c.format);
    EXPECT_EQ(SendFdsHeader(), 0);
    ASSERT_EQ(reg().packets().size(), 1u);
    EXPECT_EQ(reg().packets()[0], c.text);
    EXPECT_EQ(std::strlen(FrameText), 1 + c.text.size());
}

const char* const Format20 = "0A140C08020000000000";
const char* const Format40 = "0102030405060708091011121314151617181920";

INSTANTIATE_TEST_SUITE_P(
    Tables, LinkFdsHeader,
    ::testing::Values(
        HeaderCase{"Table01", 0x01, "01", Format20,
                   std::string("/HDR1/01") + "0000000000000100" + Format20 + std::string(76, '0')},
        HeaderCase{"TableA4", 0xA4, "A4", Format20,
                   std::string("/HDR1/A4") + "0000000000000100" + Format20 + std::string(76, '0')},
        HeaderCase{"TextBlockD2", 0xD2, "D2", "", std::string("/HDR1/00D2") + std::string(110, '0')},
        HeaderCase{"OtherTableHasNoTablePart", 0x21, "21", Format20,
                   std::string("/HDR1/") + Format20 + std::string(94, '0')},
        // The longest descriptor the layout can hold is sent whole.
        HeaderCase{"LongDescriptorKept", 0x13, "13", Format40,
                   std::string("/HDR1/13") + "0000000000000100" + Format40 + std::string(56, '0')}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavcom
