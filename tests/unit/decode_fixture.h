// A decoding bench: records placed into RxRecord the way the receive loop
// leaves them, the message file a temporary file, the screen a recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "decode/decode.h"
#include "link/link.h"
#include "link/receive.h"
#include "machine/machine.h"
#include "state/run_settings.h"
#include "tests/support/run_state.h"
#include "tests/support/temp_path.h"

namespace tavcom::decode_test {

// Cells drawn on the progress line, by (row, column).
class ScreenRecorder : public platform::VideoBackend {
public:
    void setCursor(int column, int row) override {
        column_ = column;
        row_ = row;
    }
    void writeChar(uint8_t character, uint8_t) override { cells[{row_, column_}] = static_cast<char>(character); }

    // The characters of one row from column first to last, '.' for an empty cell.
    std::string row(int row, int first, int last) const {
        std::string text;
        for (int c = first; c <= last; ++c) {
            const auto it = cells.find({row, c});
            text += it == cells.end() ? '.' : it->second;
        }
        return text;
    }

    std::map<std::pair<int, int>, char> cells;

private:
    int column_ = 0;
    int row_ = 0;
};

// Records as the receive loop leaves them in RxRecord, the sequence digit at 0.

// A header: "/HDR1/0000" at 1, the record count at 11, filler to 24, then the
// field-length pairs from 25.
inline std::string Header(const std::string& count, const std::string& pairs) {
    return "0/HDR1/0000" + count + "0000000000" + pairs;
}

// A layout data frame: records in this frame at 5, the records from 9.
inline std::string Data(const std::string& records, const std::string& body) {
    return "00000" + records + "01" + body;
}

// A special-table record: the table's data from 9.
inline std::string Special(const std::string& body) { return "000000001" + body; }

class DecodeBench : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetRunState();
        Settings.Komut = 0x20;

        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() /
                ("tavcom_decode_" + test::UniqueToken() + "_" + name + ".txt");
        ASSERT_TRUE(MsgFile.open(path_.string(), DosTextFile::Mode::WriteText));

        // What a long earlier record left behind: every decoder must stop at the
        // terminator of the record in hand, so a 'Z' in the output is a leak.
        std::memset(RxRecord, 'Z', sizeof RxRecord - 1);
        RxRecord[sizeof RxRecord - 1] = '\0';

        screen_ = std::make_shared<ScreenRecorder>();
        platform::SetVideoBackend(screen_);
    }

    void TearDown() override {
        platform::SetVideoBackend(nullptr);
        MsgFile.close();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    void Table(int16_t number) {
        Settings.Table_No = number;
        std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", static_cast<unsigned>(number));
    }

    // Places a record as the receive loop does: its bytes and a terminator,
    // whatever stood behind them left in place.
    static void Record(const std::string& text) {
        ASSERT_LT(text.size(), sizeof RxRecord);
        std::memcpy(RxRecord, text.data(), text.size());
        RxRecord[text.size()] = '\0';
    }

    void Head(const std::string& text) {
        Record(text);
        HeadDecode();
    }
    void Decode(const std::string& text, DecodeFlag decodeFlag = DecodeFlag::KeepVatLine) {
        Record(text);
        DataDecode(decodeFlag);
    }

    // The bytes of the message file as written.
    std::string RawOutput() {
        MsgFile.close();
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The message file with its CR LF line ends read back as '\n'.
    std::string Output() {
        const std::string raw = RawOutput();
        std::string text;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
            text += raw[i];
        }
        return text;
    }

    std::shared_ptr<ScreenRecorder> screen_;

private:
    std::filesystem::path path_;
};

}  // namespace tavcom::decode_test
