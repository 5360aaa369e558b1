// Table uploads end to end: tavcom sends the fixture tables to tavcom-sim,
// which must then hold the same records.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// Lines ended by LF, their CR dropped; the last one also without an end.
std::vector<std::string> TextLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : bytes) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// A table file read back into rows of field values, by field number.
struct TableRows {
    std::vector<std::pair<int, int>> fields;  // number, length, as laid out
    std::vector<std::map<int, std::string>> rows;
};

TableRows ParseTable(const std::string& bytes) {
    TableRows table;
    const auto lines = TextLines(bytes);
    size_t i = 0;
    while (i < lines.size() && lines[i].empty()) ++i;
    if (i == lines.size()) return table;
    const std::string& format = lines[i++];
    for (size_t p = 11; p + 4 < format.size(); p += 7)
        table.fields.emplace_back(std::stoi(format.substr(p, 2)), std::stoi(format.substr(p + 3, 2)));
    for (; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == '#' || line[0] == '(') continue;
        std::map<int, std::string> row;
        size_t at = 0;
        for (auto [number, length] : table.fields) {
            row[number] = at < line.size() ? line.substr(at, static_cast<size_t>(length)) : "";
            at += static_cast<size_t>(length) + 1;
        }
        table.rows.push_back(row);
    }
    return table;
}

struct UploadCase {
    const char* table;
    const char* fixture;
    std::vector<int> sentFields;
    char fill;  // what a short hex field is completed with (tables 0x12, 0x13)
};

TEST(UploadE2e, EveryTableIsStoredAsSent) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();

    const std::vector<UploadCase> cases = {
        {"01", "table01.txt", {1, 2, 4, 5}, 0},   {"11", "table11.txt", {1, 2, 4, 5}, 0},
        {"12", "table12.txt", {1, 2}, '0'},       {"13", "table13.txt", {1, 2}, '0'},
        {"31", "table31.txt", {1, 2, 3, 4, 5}, 0}, {"32", "table31.txt", {1, 2, 3, 4, 5}, 0},
        {"33", "table33.txt", {1}, 0},            {"34", "table33.txt", {1}, 0},
        {"35", "table33.txt", {1}, 0},            {"41", "table41.txt", {1, 2, 3, 5}, 0},
        {"A4", "tableA4.txt", {1, 2}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("table ") + c.table);
        const std::string sent = e2e::UploadFixture(c.fixture);
        const std::string name = std::string(c.table) + ".txt";
        const std::string before = e2e::ReadFileIfExists(reg.statePath(name)).value_or("");
        auto run = reg.run({"1", "000000", "10", "0", c.table, "1", "table.txt", "err.txt"}, {{"table.txt", sent}});
        ASSERT_TRUE(run.finished);
        EXPECT_FALSE(run.errorFile) << *run.errorFile;

        const TableRows stored = ParseTable(reg.storedAfter(name, before));
        TableRows expected = ParseTable(sent);
        if (std::string(c.table) == "41") {
            // Records numbered outside 1..15 are not sent.
            std::erase_if(expected.rows, [](const auto& row) {
                const int n = std::stoi(row.at(1));
                return n < 1 || n > 15;
            });
        }
        ASSERT_FALSE(expected.rows.empty());
        for (const auto& row : expected.rows) {
            const auto match = std::find_if(stored.rows.begin(), stored.rows.end(),
                                            [&](const auto& r) { return r.count(1) && r.at(1) == row.at(1); });
            ASSERT_NE(match, stored.rows.end()) << "record " << row.at(1) << " not stored";
            for (int field : c.sentFields) {
                std::string want = row.count(field) ? row.at(field) : "";
                if (c.fill) {
                    const auto layout = std::find_if(expected.fields.begin(), expected.fields.end(),
                                                   [&](auto f) { return f.first == field; });
                    want.resize(static_cast<size_t>(layout->second), c.fill);
                }
                const std::string got = match->count(field) ? match->at(field) : "";
                EXPECT_EQ(TrimRight(got), TrimRight(want)) << "record " << row.at(1) << " field " << field;
            }
        }
    }

    // The text block: six lines of 30 characters; the seventh is not sent.
    const std::string blockBefore = e2e::ReadFileIfExists(reg.statePath("D2.txt")).value_or("");
    auto run = reg.run({"1", "000000", "10", "0", "D2", "1", "block.txt", "err.txt"},
                       {{"block.txt", e2e::UploadFixture("tableD2.txt")}});
    ASSERT_TRUE(run.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    std::vector<std::string> stored;
    for (const auto& line : TextLines(reg.storedAfter("D2.txt", blockBefore))) stored.push_back(TrimRight(line));
    std::vector<std::string> expected;
    for (const auto& line : TextLines(e2e::UploadFixture("tableD2.txt"))) {
        if (line.empty()) continue;
        if (expected.size() < 6) expected.push_back(TrimRight(line.substr(0, 30)));
    }
    EXPECT_EQ(stored, expected);
}

TEST(UploadE2e, Table01RoundTripKeepsEveryBarcodeLength) {
    // The register's table 0x01 with barcodes of 8, 12 and 14 characters: a
    // download and the upload of what it wrote must give the register back
    // exactly the table it had, bit numbers and all.
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    struct Row {
        std::string barcode;
        const char* bit;
        const char* price;
        std::string name;  // code page 857
    };
    auto table = [](const std::vector<Row>& rows, size_t width) {
        char format[64];
        std::snprintf(format, sizeof format, "(01-%05zu, 01:%02zu, 02:02, 04:08, 05:20)\r\n", rows.size(), width);
        std::string file = format;
        for (const auto& r : rows) {
            std::string name = r.name;
            name.resize(20, ' ');
            file += r.barcode + " " + r.bit + " " + r.price + " " + name + "\r\n";
        }
        return file;
    };
    for (const size_t width : {8u, 12u, 14u}) {
        SCOPED_TRACE(testing::Message() << width << "-character barcodes");
        auto code = [&](const char* last) { return std::string(width - 2, '8').replace(0, 3, "869") + last; };
        const std::vector<Row> rows = {
            {code("11"), "01", "00000500", "\x80" "AY"},    // ÇAY
            {code("22"), "05", "00003250", "\x9E" "EKER"},  // ŞEKER
            {code("33"), "08", "00001875", "S\x9AT"},      // SÜT
        };
        const std::string original = table(rows, width);
        ASSERT_TRUE(std::ofstream(reg.statePath("01.txt"), std::ios::binary) << original);

        auto download = reg.run({"1", "000000", "20", "0", "01", "1", "table.txt", "err.txt"});
        ASSERT_TRUE(download.finished);
        ASSERT_FALSE(download.errorFile) << *download.errorFile;
        const std::string downloaded = download.messageFile.value_or("");

        // Meanwhile the register's records change (same keys): the upload must
        // bring back every field as it was.
        std::vector<Row> changed = rows;
        for (auto& r : changed) {
            r.bit = "02";
            r.price = "00000001";
        }
        const std::string before = table(changed, width);
        ASSERT_TRUE(std::ofstream(reg.statePath("01.txt"), std::ios::binary) << before);

        auto upload = reg.run({"1", "000000", "10", "0", "01", "1", "table.txt", "err.txt"}, {{"table.txt", downloaded}});
        ASSERT_TRUE(upload.finished);
        EXPECT_FALSE(upload.errorFile) << *upload.errorFile;
        EXPECT_EQ(reg.storedAfter("01.txt", before), original) << downloaded;

        auto again = reg.run({"1", "000000", "20", "0", "01", "1", "table.txt", "err.txt"});
        ASSERT_TRUE(again.finished);
        EXPECT_EQ(again.messageFile.value_or(""), downloaded);
    }
}

TEST(UploadE2e, RefusedFileNeverReachesTheRegister) {
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    struct Case {
        const char* table;
        std::string file;
        std::string report;  // code page 857, as the error file holds it
    };
    const std::vector<Case> cases = {
        {"31",
         "(31-00002, 01:04, 02:02, 03:04, 04:08, 05:16, 07:02)\r\n\r\n"
         "0001 01 0002 00012345 KASA 1           00\r\n"
         "0001 01 0002 0001234- KASA 1           00\r\n",
         "Hata:08 ==> Dosya format hatas\x8D, SATIR:3 !.. (5)\r\n"},
        {"11", "11-00001, 01:04)\r\n0001\r\n", "Hata:08 ==> Dosya format hatas\x8D, SATIR:1 !.. (1)\r\n"},
        // A record longer than any frame can carry.
        {"31", "(31-00001, 01:60, 02:60, 03:60, 04:60, 05:60)\r\n",
         "Hata:08 ==> Dosya format hatas\x8D, SATIR:1 !.. (12)\r\n"},
        // Files with no usable line: nothing a register could take.
        {"33", "", "Hata:08 ==> Dosya format hatas\x8D, SATIR:1 !.. (1)\r\n"},
        {"33", "(33-00002, 01:08)\r0000000A\r0000000B\r", "Hata:08 ==> Dosya format hatas\x8D, SATIR:1 !.. (1)\r\n"},
        {"33", std::string(8, '\0'), "Hata:08 ==> Dosya format hatas\x8D, SATIR:1 !.. (1)\r\n"},
        {"01", "(01-00000, 02:02, 04:06)\r\n", "Hata:08 ==> Dosya format hatas\x8D, SATIR:1 !.. (2)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const size_t mark = reg.mark();
        auto run = reg.run({"1", "000000", "10", "0", c.table, "1", "table.txt", "err.txt"}, {{"table.txt", c.file}});
        ASSERT_TRUE(run.finished);
        ASSERT_TRUE(run.errorFile);
        EXPECT_EQ(*run.errorFile, c.report);
        EXPECT_EQ(reg.pcBytesSince(mark), "") << "the register is not even selected";
    }
}

TEST(UploadE2e, RegisterStopsAnsweringMidUpload) {
    // Silent after the packet, the header and the first data frame.
    e2e::Register reg({"--fault", "stop:3"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    std::string file = "(33-00009, 01:60)\r\n";
    for (int i = 0; i < 9; ++i) file += std::string(59, 'C') + std::to_string(i) + "\r\n";
    auto run = reg.run({"1", "000000", "10", "0", "33", "1", "table.txt", "err.txt"}, {{"table.txt", file}});
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(run.errorFile);
    EXPECT_EQ(*run.errorFile, "Hata:10 ==> YAZAR KASA, ileti\x9Fim hatas\x8D !.. \r\n");

    const std::string pc = reg.pcBytes();
    // The call-up's three EOTs are the only ones: the upload is not closed.
    const std::string eot3 = "\x04\x04\x04";
    ASSERT_NE(pc.find(eot3 + "000000\x05"), std::string::npos) << e2e::Hex(pc);
    EXPECT_EQ(pc.find(eot3, pc.find(eot3) + 3), std::string::npos) << e2e::Hex(pc);
    // The second data frame was tried three times; the third never went out.
    size_t frames = 0;
    for (char b : pc) frames += b == '\x02';
    EXPECT_EQ(frames, 3u + 3u);
}

}  // namespace
