#include <gtest/gtest.h>

#include "sim/charset.h"
#include "sim/engine.h"
#include "sim/frame.h"
#include "sim/state.h"
#include "sim_test_util.h"

using namespace tavcom::sim;

namespace {

using simtest::kAck;
using simtest::kCallUp;
using simtest::kEnq;
using simtest::kEot;
using simtest::kNak;
using simtest::UploadHeader;

// An engine on a scripted line with its own clock.
class Rig {
public:
    explicit Rig(EngineConfig cfg = {}) {
        std::string err;
        EXPECT_TRUE(state.open(dir.path(), &err)) << err;
        engine = std::make_unique<Engine>(
            cfg, state, [this](std::string b, std::string) { out += b; }, nullptr,
            [this](const JobSummary& s) { ended.push_back(s); });
    }
    // Sends bytes as the PC and returns what the register answered.
    std::string pc(const std::string& bytes) {
        out.clear();
        engine->receive(bytes, now);
        return out;
    }
    std::string frame(const std::string& text) { return pc(BuildFrame(seq(), text)); }
    void wait(int ms) {
        now += ms;
        engine->tick(now);
    }
    // Call-up, the status request and the hand-over, each answered as the
    // register should: the next ACK brings the first record.
    bool startStatusDownload() { return pc(kCallUp) == kAck && frame("/99-00/") == kAck && pc(kEot) == kEnq; }
    // Hand-over and every record up to the register's EOT; record texts.
    std::vector<std::string> receiveAll() {
        std::vector<std::string> recs;
        EXPECT_EQ(pc(kEot), kEnq);
        for (int i = 0; i < 1000; ++i) {
            std::string r = pc(kAck);
            if (r == kEot) return recs;
            EXPECT_GE(r.size(), 5u);
            EXPECT_EQ(r.front(), '\x02');
            EXPECT_EQ(r.back(), '\r');
            auto f = CheckFrameBody(r.substr(1, r.size() - 2));
            EXPECT_TRUE(f.ok) << f.problem;
            recs.push_back(f.text);
        }
        ADD_FAILURE() << "no EOT";
        return recs;
    }
    char seq() {
        char s = seq_;
        seq_ = seq_ == '9' ? '0' : static_cast<char>(seq_ + 1);
        return s;
    }

    simtest::ScratchDir dir;
    RegisterState state;
    std::unique_ptr<Engine> engine;
    std::string out;
    std::vector<JobSummary> ended;
    int64_t now = 1000;

private:
    char seq_ = '0';
};

}  // namespace

TEST(SimEngine, SelectionAndCallUp) {
    EngineConfig cfg;
    cfg.number = '2';
    cfg.code = "123456";
    Rig r(cfg);
    EXPECT_EQ(r.pc("\x04\x04\x04" "000000\x05"), kNak);  // wrong code
    EXPECT_EQ(r.pc(kEnq), kNak);                           // not called up
    EXPECT_EQ(r.pc("\x04\x04\x04" "123456\x05"), kAck);
    EXPECT_EQ(r.pc(kEnq), kAck);                           // short call-up in the same job
    EXPECT_EQ(r.pc("\x03" "03"), "");                      // another register selected
    EXPECT_FALSE(r.engine->selected());
    EXPECT_EQ(r.pc("\x04\x04\x04" "123456\x05"), "");      // deaf while deselected
    EXPECT_EQ(r.pc("\x03" "02"), "");
    EXPECT_TRUE(r.engine->selected());
    EXPECT_EQ(r.pc("\x04\x04\x04" "123456\x05"), kAck);
    EXPECT_EQ(r.pc("\x04\x04" "123456\x05"), kNak);        // two EOTs are no call-up
}

TEST(SimEngine, FramesAreIgnoredBeforeCallUpAndRefusedWhenBroken) {
    Rig r;
    EXPECT_EQ(r.frame("/99-00/"), "");
    ASSERT_EQ(r.pc(kCallUp), kAck);
    EXPECT_EQ(r.pc("\x02" "0/99-00/74\r"), kNak);   // checksum off by one
    EXPECT_EQ(r.frame("/77-00/"), kNak);            // unknown job
    EXPECT_EQ(r.frame("/20-00/D7/"), kNak);          // a special table is not read with 20
    EXPECT_EQ(r.frame("/32-41/"), kNak);             // no such mode
    EXPECT_EQ(r.frame("/99-00/"), kAck);
}

TEST(SimEngine, StatusJobSendsRecordsOnePerAck) {
    Rig r;
    ASSERT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.frame("/99-00/"), kAck);
    auto recs = r.receiveAll();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].substr(0, 4), "0000");
    EXPECT_EQ(recs[1].substr(0, 4), "0100");
    r.wait(1000);
    EXPECT_TRUE(r.ended.empty());  // lingering: a short call-up may follow
    r.wait(600);
    ASSERT_EQ(r.ended.size(), 1u);
    EXPECT_TRUE(r.ended[0].completed);
}

TEST(SimEngine, ItemsDownloadFollowsTheVatRatesInOneJob) {
    Rig r;
    ASSERT_EQ(r.pc("\x03" "01"), "");
    r.wait(1000);
    ASSERT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.frame("/21-00/D7/"), kAck);
    auto vat = r.receiveAll();
    ASSERT_EQ(vat.size(), 1u);
    EXPECT_EQ(vat[0].substr(8), "040100080018002000");
    ASSERT_EQ(r.pc(kEnq), kAck);
    ASSERT_EQ(r.pc(BuildFrame('0', "/20-00/01/")), kAck);
    auto items = r.receiveAll();
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0].substr(0, 4), "/HDR");
    EXPECT_EQ(items[0].substr(10, 4), "000E");  // 14 items
    EXPECT_TRUE(r.ended.empty());
    r.wait(2000);
    EXPECT_EQ(r.ended.size(), 1u);
}

TEST(SimEngine, AnswerFaultsHitTheFirstTriesOfEachExchange) {
    struct Case {
        FaultAnswer kind;
        std::string answer;
    };
    for (const Case& c : {Case{FaultAnswer::Nak, kNak}, Case{FaultAnswer::Eot, kEot}, Case{FaultAnswer::Silent, ""}}) {
        SCOPED_TRACE(NameBytes(c.answer));
        EngineConfig cfg;
        cfg.faults.answer = c.kind;
        cfg.faults.tries = 2;
        Rig r(cfg);
        // Three tries as the PC makes them: the same bytes again once the
        // 3000 ms answer window is over.
        auto tries = [&r](const std::string& bytes) {
            std::vector<std::string> got;
            for (int i = 0; i < 3; ++i) {
                if (i > 0) r.wait(3000);
                got.push_back(r.pc(bytes));
            }
            return got;
        };
        using Answers = std::vector<std::string>;
        EXPECT_EQ(tries(kCallUp), (Answers{c.answer, c.answer, kAck}));
        EXPECT_EQ(tries(BuildFrame('0', "/99-00/")), (Answers{c.answer, c.answer, kAck}));
        // A lone EOT tried again is the hand-over again, not a run of EOTs.
        EXPECT_EQ(tries(kEot), (Answers{c.answer, c.answer, kEnq}));
        EXPECT_EQ(r.pc(kAck).substr(0, 1), "\x02") << "the first record";
    }
    EngineConfig only;
    only.faults.answer = FaultAnswer::Nak;
    only.faults.tries = 3;
    only.faults.exchange = 2;
    Rig r(only);
    EXPECT_EQ(r.pc(kCallUp), kAck);
    EXPECT_EQ(r.frame("/99-00/"), kNak);
}

TEST(SimEngine, RecordFaults) {
    EngineConfig bad;
    bad.faults.badChecksumRecord = 2;
    Rig r(bad);
    ASSERT_TRUE(r.startStatusDownload());
    std::string first = r.pc(kAck), second = r.pc(kAck);
    EXPECT_TRUE(CheckFrameBody(first.substr(1, first.size() - 2)).ok);
    EXPECT_FALSE(CheckFrameBody(second.substr(1, second.size() - 2)).ok);

    EngineConfig lower;
    lower.faults.lowercaseRecord = 1;
    Rig l(lower);
    ASSERT_TRUE(l.startStatusDownload());
    std::string rec = l.pc(kAck);
    std::string digits = rec.substr(rec.size() - 3, 2);
    EXPECT_NE(digits.find_first_of("abcdef"), std::string::npos) << digits;

    EngineConfig noise;
    noise.faults.noiseRecord = 1;
    Rig n(noise);
    ASSERT_TRUE(n.startStatusDownload());
    std::string noisy = n.pc(kAck);
    size_t stx = noisy.find('\x02');
    ASSERT_NE(stx, std::string::npos);
    EXPECT_GT(stx, 0u) << "noise before the STX";
    EXPECT_TRUE(CheckFrameBody(noisy.substr(stx + 1, noisy.size() - stx - 2)).ok) << "the record itself intact";

    EngineConfig cut;
    cut.faults.cutRecord = 1;
    Rig c(cut);
    ASSERT_TRUE(c.startStatusDownload());
    std::string half = c.pc(kAck);
    EXPECT_EQ(half.find('\r'), std::string::npos);
    EXPECT_EQ(c.pc(kAck), "");  // silent from then on

    EngineConfig stop;
    stop.faults.stopAfterFrames = 2;  // the packet and one record
    Rig s(stop);
    ASSERT_TRUE(s.startStatusDownload());
    EXPECT_NE(s.pc(kAck), "");
    EXPECT_EQ(s.pc(kAck), "");
}

TEST(SimEngine, UploadIsStoredWhenThePcEndsIt) {
    Rig r;
    ASSERT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.frame("/10-00/"), kAck);
    ASSERT_EQ(r.frame(UploadHeader("11", "010100040C" "0000000000")), kAck);
    std::string rec = "09" "01" "00000050" "415341" "202020202020202020";  // department 9, "ASA"
    std::string f = BuildFrame(r.seq(), "00000101" + rec);
    ASSERT_EQ(r.pc(f), kAck);
    EXPECT_EQ(r.pc(f), kAck);  // a repeat is acknowledged and not stored twice
    EXPECT_EQ(r.pc("\x04\x04\x04"), "");
    r.wait(200);
    auto t = r.state.table(0x11);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows.size(), 9u);  // the eight built-in departments and the new one
    EXPECT_EQ(t->rows[8][0], "09");
    EXPECT_EQ(t->rows[8][3], "ASA         ");
}

TEST(SimEngine, AbandonedUploadStoresNothing) {
    Rig r;
    const std::string before = simtest::ReadFile(r.state.path("11.txt"));
    ASSERT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.frame("/10-02/"), kAck);
    ASSERT_EQ(r.frame(UploadHeader("11", "0100000000" "0000000000")), kAck);
    ASSERT_EQ(r.frame("00000201" "0102"), kAck);  // delete departments 1 and 2 ...
    r.wait(2000);                                  // ... but the PC falls silent
    // The three EOTs of the next run's call-up do not end the old upload.
    EXPECT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.ended.size(), 1u);
    EXPECT_FALSE(r.ended[0].completed);
    EXPECT_EQ(simtest::ReadFile(r.state.path("11.txt")), before);
    // Nor does the idle time-out.
    ASSERT_EQ(r.frame("/10-02/"), kAck);
    ASSERT_EQ(r.frame(UploadHeader("11", "0100000000" "0000000000")), kAck);
    ASSERT_EQ(r.frame("00000201" "0304"), kAck);
    r.wait(5000);
    ASSERT_EQ(r.ended.size(), 2u);
    EXPECT_FALSE(r.ended[1].completed);
    EXPECT_EQ(simtest::ReadFile(r.state.path("11.txt")), before);
    // Said at once, the three EOTs store it.
    ASSERT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.frame("/10-02/"), kAck);
    ASSERT_EQ(r.frame(UploadHeader("11", "0100000000" "0000000000")), kAck);
    ASSERT_EQ(r.frame("00000201" "0102"), kAck);
    r.wait(100);
    r.pc("\x04\x04\x04");
    EXPECT_EQ(r.state.table(0x11)->rows.size(), 6u);
}

// A PC stopped in the middle of an upload frame (killed, unplugged) leaves
// the frame without its CR; the next run must find the register listening,
// and the old upload must not be stored.
TEST(SimEngine, UploadCutOffInsideAFrameIsAbandoned) {
    struct Case {
        const char* name;
        std::string selection;  // how the next run begins: a selection, or
        int pauseMs;            // (KasaNo 0) the call-up after a short pause
    };
    for (const Case& c : {Case{"selection", "\x03" "01", 500}, Case{"call-up", "", 200}}) {
        SCOPED_TRACE(c.name);
        Rig r;
        const std::string before = simtest::ReadFile(r.state.path("11.txt"));
        ASSERT_EQ(r.pc(kCallUp), kAck);
        ASSERT_EQ(r.frame("/10-02/"), kAck);
        ASSERT_EQ(r.frame(UploadHeader("11", "0100000000" "0000000000")), kAck);
        const std::string last = BuildFrame(r.seq(), "00000201" "0102");
        EXPECT_EQ(r.pc(last.substr(0, last.size() / 2)), "");
        r.wait(c.pauseMs);
        if (!c.selection.empty()) {
            EXPECT_EQ(r.pc(c.selection), "");
            r.wait(1000);
        }
        EXPECT_EQ(r.pc(kCallUp), kAck) << "the register is still reading the cut frame";
        ASSERT_EQ(r.ended.size(), 1u);
        EXPECT_FALSE(r.ended[0].completed) << r.ended[0].what;
        EXPECT_EQ(simtest::ReadFile(r.state.path("11.txt")), before);
        // The new run's job goes through.
        ASSERT_EQ(r.frame("/99-00/"), kAck);
        EXPECT_EQ(r.pc(kEot), kEnq);
    }
}

TEST(SimEngine, ControlJobsAreStoredInTheState) {
    Rig r;
    ASSERT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.frame("/32-21/"), kAck);
    r.pc("\x04\x04\x04");
    r.wait(200);
    r.wait(2000);
    EXPECT_EQ(simtest::ReadFile(r.state.path("status.txt")).substr(0, 4), "2100");

    ASSERT_EQ(r.pc(kCallUp), kAck);
    ASSERT_EQ(r.frame("/92-10/"), kAck);
    ASSERT_EQ(r.frame(PcTextToRegisterHex("\x80" "AY 5 TL")), kAck);
    ASSERT_EQ(r.frame("2020"), kAck);
    EXPECT_EQ(r.frame("4"), kNak);  // half a pair
    r.pc("\x04\x04\x04");
    r.wait(200);
    EXPECT_EQ(simtest::ReadFile(r.state.path("text10.txt")), "\x80" "AY 5 TL\r\n  \r\n");
}

TEST(SimState, FreshDirectoryHoldsTheBuiltInRegister) {
    simtest::ScratchDir dir;
    RegisterState s;
    std::string err;
    ASSERT_TRUE(s.open(dir.path(), &err)) << err;
    for (int t = 0; t < 256; ++t) {
        if (!IsLayoutTable(t) && !IsSpecialTable(t)) continue;
        SCOPED_TRACE(t);
        auto recs = s.downloadRecords(t);
        EXPECT_FALSE(recs.empty());
        for (const auto& rec : recs) {
            EXPECT_GE(rec.size(), 8u);
            EXPECT_LE(rec.size() + 3, 254u);
            for (char c : rec) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
        }
    }
    // The built-in files are well formed: every data line as long as the
    // format line says.
    for (const auto& [name, bytes] : DefaultRegisterFiles()) {
        if (bytes.empty() || bytes[0] != '(') continue;
        SCOPED_TRACE(name);
        auto t = ParseTableFile(bytes);
        ASSERT_TRUE(t);
        size_t width = 0;
        for (const auto& f : t->fields) width += static_cast<size_t>(f.length) + 1;
        size_t at = bytes.find("\r\n") + 2;
        while (at < bytes.size()) {
            size_t end = bytes.find("\r\n", at);
            EXPECT_EQ(end - at, width - 1) << bytes.substr(at, end - at);
            at = end + 2;
        }
    }
    auto items = s.table(0x01);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->rows[0][3].substr(0, 3), "\x80" "AY");
    // Edited files are what the next job answers.
    simtest::WriteFile(s.path("C0.txt"), "EDITED REGISTER\r\n");
    EXPECT_EQ(s.downloadRecords(0xC0).at(0).substr(8), "EDITED REGISTER");
    EXPECT_EQ(s.report80Records().size(), 5u);
    EXPECT_GE(s.report80Records()[0].size(), 114u);
    EXPECT_EQ(s.headerListRecords().size(), 19u);
}
