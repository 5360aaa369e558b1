// Downloads and the record-answered jobs of the real program against the
// register simulator: what each writes, and download -> upload -> download.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

const std::vector<std::string> kLayoutTables = {"01", "11", "12", "13", "21", "31", "32", "33", "34", "35",
                                                "41", "42", "43", "44", "61", "81", "84", "91", "A4"};
const std::vector<std::string> kUploadableTables = {"01", "11", "12", "13", "31", "32",
                                                    "33", "34", "35", "41", "A4", "D2"};

std::vector<std::string> Args(const std::string& komut, const std::string& type, const std::string& table,
                              const std::string& file, const std::string& param = "") {
    std::vector<std::string> args = {"0", "000000", komut, type, table, "1", file, "err.txt"};
    if (!param.empty()) args.insert(args.end(), {"9600", param});
    return args;
}

std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(at));
            break;
        }
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// The VAT-rate line of the register's table D7 (kept as its record text from
// position 9): the rates at positions 11, 15, 19, ...
std::string VatLine(const std::string& d7File) {
    const std::string payload = Lines(d7File).at(0);
    std::string line = "#KDV ORAN";
    int k = 0;
    for (std::size_t offset = 2; offset < payload.size() && k < 10; offset += 4) {
        char entry[16];
        std::snprintf(entry, sizeof entry, ", %02d:%s", ++k, payload.substr(offset, 2).c_str());
        line += entry;
    }
    return line + "#\r\n";
}

class E2eDownload : public ::testing::Test {
protected:
    void SetUp() override {
        reg_ = std::make_unique<e2e::Register>();
        ASSERT_TRUE(reg_->ok()) << reg_->error();
    }

    // Runs one job that must succeed; returns its message file.
    std::string Run(const std::vector<std::string>& args, const e2e::Files& inputs = {}) {
        auto run = reg_->run(args, inputs);
        EXPECT_TRUE(run.finished);
        EXPECT_FALSE(run.errorFile) << args[2] << " " << args[4] << ": " << run.errorFile.value_or("");
        return run.messageFile.value_or("<none>");
    }
    std::string Stored(const std::string& name) { return e2e::ReadFile(reg_->statePath(name)); }

    std::unique_ptr<e2e::Register> reg_;
};

// Every layout table comes out as the register keeps it: the same format line
// and data lines an upload reads; table 01 with the VAT-rate line behind its
// format line.
TEST_F(E2eDownload, LayoutTablesComeOutInTheTableFileLayout) {
    for (const std::string& table : kLayoutTables) {
        SCOPED_TRACE("table " + table);
        std::string expected = Stored(table + ".txt");
        ASSERT_FALSE(expected.empty());
        if (table == "01") expected.insert(expected.find("\r\n") + 2, VatLine(Stored("D7.txt")));
        EXPECT_EQ(Run(Args("20", "0", table, "t.txt")), expected);
    }
}

// A register on a line that hands over each byte when it is due: the driver
// sleeps through a frame whose length it knows and takes it in one go; every
// record must still come whole, in order, and be answered.
TEST(E2eDownloadPaced, LayoutTablesComeOutWholeFromALineThatDeliversByteByByte) {
    e2e::Register reg({"--pace", "9600", "--pace-per-byte"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    for (const std::string table : {"01", "11", "A4"}) {
        SCOPED_TRACE("table " + table);
        std::string expected = e2e::ReadFile(reg.statePath(table + ".txt"));
        ASSERT_FALSE(expected.empty());
        if (table == "01") expected.insert(expected.find("\r\n") + 2, VatLine(e2e::ReadFile(reg.statePath("D7.txt"))));
        auto run = reg.run(Args("20", "0", table, "t.txt"));
        EXPECT_TRUE(run.finished);
        EXPECT_FALSE(run.errorFile) << run.errorFile.value_or("");
        EXPECT_EQ(run.messageFile.value_or("<none>"), expected);
    }
    // The register's records go out no faster than the line carries them:
    // n characters back to back span n - 1 character times of 10 bits from
    // the first to the last (to the microsecond the log is stamped in).
    const std::vector<e2e::LineByte> line = reg.line();
    const double character = 10.0 / 9600;
    size_t checked = 0;  // bytes in runs of two or more
    for (size_t first = 0; first < line.size();) {
        size_t last = first;
        while (last + 1 < line.size() && !line[last + 1].fromPc && !line[first].fromPc &&
               line[last + 1].seconds - line[last].seconds < 1.5 * character)
            ++last;
        const size_t n = last - first + 1;
        if (n > 1) {
            EXPECT_GE(line[last].seconds - line[first].seconds, (n - 1) * character - 2e-6) << n << " bytes";
            checked += n;
        }
        first = last + 1;
    }
    // The records were seen, whether or not a loaded machine made the
    // simulator fall behind and start its byte clock afresh inside one.
    EXPECT_GT(checked, 1000u);
}

TEST_F(E2eDownload, Table01AsksForTheVatRatesFirst) {
    const std::size_t mark = reg_->mark();
    Run(Args("20", "0", "1", "t.txt"));
    const std::string sent = reg_->pcBytesSince(mark);
    const std::size_t d7 = sent.find("/21-00/D7/");
    const std::size_t t01 = sent.find("\x05\x02" "0/20-00/01/");  // ENQ alone, then sequence '0'
    EXPECT_NE(d7, std::string::npos);
    ASSERT_NE(t01, std::string::npos) << e2e::Hex(sent);
    EXPECT_LT(d7, t01);
}

struct SpecialExpectation {
    const char* table;
    std::string (*expected)(const std::string& stored);
};

std::string AsStored(const std::string& stored) { return stored; }
std::string ItemsOf4(const std::string& stored) {
    std::string out;
    for (const std::string& payload : Lines(stored))
        for (std::size_t at = 0; at < payload.size(); at += 4) out += payload.substr(at, 4) + "\r\n";
    return out;
}
std::string TwoItemsALine(const std::string& stored) {
    std::string all;
    for (const std::string& payload : Lines(stored)) all += payload;
    std::string out;
    for (std::size_t at = 0; at < all.size(); at += 4) out += all.substr(at, 4) + (at + 4 <= all.size() ? "\r\n" : "");
    return out;
}

TEST_F(E2eDownload, SpecialTablesComeOutByTheirRules) {
    const std::vector<SpecialExpectation> cases = {
        {"C0", AsStored}, {"D8", AsStored}, {"D2", AsStored}, {"DD", AsStored}, {"C1", ItemsOf4}, {"C8", ItemsOf4},
        {"C3", TwoItemsALine},
        {"D7", [](const std::string& stored) { return VatLine(stored); }},
    };
    for (const SpecialExpectation& c : cases) {
        SCOPED_TRACE(std::string("table ") + c.table);
        const std::string stored = Stored(std::string(c.table) + ".txt");
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(Run(Args("20", "0", c.table, "t.txt")), c.expected(stored));
    }
}

TEST_F(E2eDownload, ClockComesOutAsDateAndTime) {
    const std::string out = Run(Args("20", "0", "D0", "t.txt"));
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d/\d\d/\d\d, \d\d:\d\d\r\n)"))) << out;
}

TEST_F(E2eDownload, EverySpecialTableDownloads) {
    for (const char* table : {"C2", "C4", "C9", "D1", "D3", "D4", "D5", "E0", "E8", "F1"}) {
        SCOPED_TRACE(std::string("table ") + table);
        const std::string out = Run(Args("20", "0", table, "t.txt"));
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(out.find("<none>"), std::string::npos);
    }
}

// Job 0x50 reads its records by the table given on the command line.
TEST_F(E2eDownload, Request50IsDecodedByTheTableGiven) {
    std::string expected = Stored("report50.txt");
    ASSERT_GT(expected.size(), 3u);
    expected.replace(1, 2, "11");
    EXPECT_EQ(Run(Args("50", "0", "11", "r.txt")), expected);
    EXPECT_EQ(Run(Args("50", "0", "77", "r.txt")), "") << "a table report decoding does not know";
}

TEST_F(E2eDownload, Request80WritesOneReportLinePerRecord) {
    // The register's records carry their payload from position 9; only records
    // longer than 60 characters make a report line.
    const std::vector<std::string> payloads = Lines(Stored("report80.txt"));
    const auto reportRecords = std::count_if(payloads.begin(), payloads.end(),
                                             [](const std::string& p) { return 9 + p.size() > 60; });
    ASSERT_GT(reportRecords, 0);
    const std::vector<std::string> lines = Lines(Run(Args("80", "1", "00", "r.txt", "P")));
    ASSERT_EQ(static_cast<long>(lines.size()), reportRecords);
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(.{4}->.{2}/.{2}/.{2} .{10} (%.{2}-.{10} ){6}.{10} .{4} )")))
            << line;
    }
}

TEST_F(E2eDownload, Request90ListsEveryHeader) {
    const std::vector<std::string> lines = Lines(Run(Args("90", "0", "00", "r.txt")));
    EXPECT_EQ(lines.size(), kLayoutTables.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("/HDR", 0), 0u) << line;
        EXPECT_GE(line.size(), 54u + 7 + 15) << "positions 1 to 54 and their separators";
    }
}

TEST_F(E2eDownload, TextFileReachesTheRegister) {
    const std::string text = "SATIR 1\r\n\r\n" + std::string(40, 'X') + "\r\nSON SATIR";
    Run(Args("92", "0", "00", "m.txt", "R"), {{"m.txt", text}});
    Run(Args("92", "0", "00", "n.txt", "J"), {{"n.txt", "A\nB\n"}});  // bare LF line ends
    reg_->stop();
    EXPECT_EQ(Lines(Stored("text10.txt")),
              (std::vector<std::string>{"SATIR 1", "  ", std::string(30, 'X'), "SON SATIR"}));
    EXPECT_EQ(Lines(Stored("text20.txt")), (std::vector<std::string>{"A", "B"}));
}

// Download, send the file back, download again: the same bytes, and the
// register keeps what it had.
TEST_F(E2eDownload, EveryUploadableTableSurvivesARoundTrip) {
    for (const std::string& table : kUploadableTables) {
        SCOPED_TRACE("table " + table);
        const std::string before = Stored(table + ".txt");
        const std::string first = Run(Args("20", "0", table, "t.txt"));
        ASSERT_FALSE(first.empty());
        Run(Args("10", "0", table, "t.txt"), {{"t.txt", first}});
        EXPECT_EQ(Run(Args("20", "0", table, "t.txt")), first);
        EXPECT_EQ(Stored(table + ".txt"), before);
    }
}

// An edited download sent back is what the next download shows.
TEST_F(E2eDownload, EditedTableIsSentBack) {
    std::string file = Run(Args("20", "0", "11", "t.txt"));
    const std::size_t at = file.find("GIDA        ");
    ASSERT_NE(at, std::string::npos) << file;
    file.replace(at, 12, "MANAV       ");
    Run(Args("10", "0", "11", "t.txt"), {{"t.txt", file}});
    EXPECT_EQ(Run(Args("20", "0", "11", "t.txt")), file);
}

}  // namespace
