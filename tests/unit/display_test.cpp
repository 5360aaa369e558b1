// The progress and counter lines against an 80 x 25 screen model, and the
// terminal backend's escape output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/display.h"
#include "serial/platform/platform.h"
#include "serial/platform/posix/video_terminal.h"
#include "shell/state/run_settings.h"
#include "tests/support/run_state.h"
#include "tests/support/screen_model.h"

namespace tavcom {
namespace {

using test::ScreenModel;

struct Place {
    int16_t x = 0, y = 0, r = 0, l = 0;
};

struct DisplayCase {
    const char* name;
    Place show;                      // ShowX, ShowY, ShowR, ShowL (MaxX = ShowX + ShowL)
    Place rhow;                      // RhowX, RhowY, RhowR
    std::function<void()> draw;
    int row;                         // row to look at (0: only count the writes)
    int from, to;                    // columns to look at
    std::string expected;            // '.' for a cell never written
    int writes;
    int cursorColumn = 0;            // 0: not checked
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayScreen : public ::testing::TestWithParam<DisplayCase> {
protected:
    void SetUp() override {
        screen = std::make_shared<ScreenModel>();
        platform::SetVideoBackend(screen);
        test::ResetRunState();
    }
    void TearDown() override { platform::SetVideoBackend(nullptr); }
    std::shared_ptr<ScreenModel> screen;
};

TEST_P(DisplayScreen, Draws) {
    const DisplayCase& c = GetParam();
    Settings.ShowX = c.show.x;
    Settings.ShowY = c.show.y;
    Settings.ShowR = c.show.r;
    Settings.ShowL = c.show.l;
    Settings.MaxX = static_cast<int16_t>(c.show.x + c.show.l);
    Settings.RhowX = c.rhow.x;
    Settings.RhowY = c.rhow.y;
    Settings.RhowR = c.rhow.r;
    c.draw();
    if (c.row > 0) {
        EXPECT_EQ(screen->text(c.row, c.from, c.to), c.expected);
    }
    EXPECT_EQ(screen->writes(), c.writes);
    EXPECT_EQ(screen->offScreenWrites(), 0);
    if (c.cursorColumn > 0) {
        EXPECT_EQ(screen->cursorColumn(), c.cursorColumn);
    }
}

void WriteAt(int16_t column, int16_t row, const char* text, int16_t limit) {
    ScreenWriteAt(column, row, text, 7, limit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayScreen,
    ::testing::Values(
        DisplayCase{"NoProgressArgumentDrawsNothing", {}, {},
                    [] {
                        ShowText("ABC");
                        ShowChar('x');
                        ShowLine(7, "XYZ");
                        int16_t column = Settings.ShowX;
                        ScreenWriteAt(column, Settings.ShowY, "FIELD", Settings.ShowR, Settings.MaxX);
                    },
                    0, 0, 0, "", 0},
        DisplayCase{"RowZeroSwitchesTheLineOff", {5, 0, 7, 10}, {}, [] { ShowText("ABC"); }, 0, 0, 0, "", 0},
        DisplayCase{"ShortTextPaddedToWidth", {5, 10, 7, 10}, {}, [] { ShowText("ABC"); }, 10, 4, 15,
                    ".ABC       .", 10, 14},
        DisplayCase{"LongTextCutToWidth", {5, 10, 7, 10}, {}, [] { ShowText("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"); },
                    10, 4, 15, ".ABCDEFGHIJ.", 10},
        DisplayCase{"PaddingWipesALongerText", {5, 10, 7, 10}, {},
                    [] {
                        ShowText("LONGER TEXT");
                        ShowText("AB");
                    },
                    10, 5, 14, "AB        ", 20},
        DisplayCase{"CharIsAOneCharacterText", {1, 2, 7, 4}, {}, [] { ShowChar('\x06'); }, 2, 1, 5, "\x06   .", 4},
        DisplayCase{"NulCharShowsBlanks", {1, 2, 7, 3}, {}, [] { ShowChar('\0'); }, 2, 1, 3, "   ", 3},
        DisplayCase{"LineNumberAndText", {1, 4, 7, 20}, {}, [] { ShowLine(7, "XYZ"); }, 4, 1, 21,
                    "    7 XYZ           .", 20},
        DisplayCase{"SixDigitLineNumberInFull", {1, 4, 7, 20}, {}, [] { ShowLine(123456, "XYZ"); }, 4, 1, 21,
                    "123456 XYZ          .", 20},
        DisplayCase{"StopsAfterColumn80", {75, 1, 7, 20}, {}, [] { ShowText("ABCDEFGHIJ"); }, 1, 74, 80,
                    ".ABCDEF", 6},
        DisplayCase{"DefaultWidthFromColumn39ShowsNothing", {40, 1, 15, -2}, {}, [] { ShowText("ABC"); }, 0, 0, 0,
                    "", 0},
        DisplayCase{"CounterNeverWritesColumn80", {}, {78, 2, 0x4F}, [] { ShowCount(12345); }, 2, 77, 80, ".12.", 2},
        DisplayCase{"CounterOffAtColumnZero", {}, {0, 2, 7}, [] { ShowCount(12345); }, 0, 0, 0, "", 0},
        DisplayCase{"CounterIsNeverPadded", {}, {1, 25, 7},
                    [] {
                        ShowCount(12345);
                        ShowCount(7);
                    },
                    25, 1, 6, "72345.", 6},
        DisplayCase{"CounterShowsAll32Bits", {}, {1, 3, 7}, [] { ShowCount(2147483647); }, 3, 1, 11, "2147483647.",
                    10},
        DisplayCase{"Row26WritesNothing", {}, {}, [] { WriteAt(1, 26, "ABC", 80); }, 0, 0, 0, "", 0},
        DisplayCase{"ColumnZeroWritesNothing", {}, {}, [] { WriteAt(0, 5, "ABC", 80); }, 0, 0, 0, "", 0},
        DisplayCase{"ConsecutiveWritesContinue", {}, {},
                    [] {
                        int16_t column = 5;
                        ScreenWriteAt(column, 6, "AB", 7, 80);
                        ++column;  // the decoder skips a column between fields
                        ScreenWriteAt(column, 6, "CD", 7, 80);
                        EXPECT_EQ(column, 10);
                    },
                    6, 4, 10, ".AB.CD.", 4}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

TEST(DisplayAttributes, EachCellCarriesItsLinesAttribute) {
    auto screen = std::make_shared<ScreenModel>();
    platform::SetVideoBackend(screen);
    test::ResetRunState();
    Settings.ShowX = 1;
    Settings.ShowY = 1;
    Settings.ShowR = 0x1E;
    Settings.ShowL = 3;
    Settings.MaxX = 4;
    Settings.RhowX = 10;
    Settings.RhowY = 2;
    Settings.RhowR = 0x70;
    ShowText("A");
    ShowCount(5);
    EXPECT_EQ(screen->at(1, 1).attribute, 0x1E);
    EXPECT_EQ(screen->at(3, 1).attribute, 0x1E);
    EXPECT_EQ(screen->at(10, 2).attribute, 0x70);
    platform::SetVideoBackend(nullptr);
}

TEST(DisplayTerminalColours, PcColoursToSgr) {
    struct Case {
        uint8_t attribute;
        const char* sgr;
    } cases[] = {
        {0x07, "\x1b[0;37;40m"}, {0x0F, "\x1b[0;97;40m"}, {0x70, "\x1b[0;30;47m"}, {0x1E, "\x1b[0;93;44m"},
        {0x4E, "\x1b[0;93;41m"}, {0x2A, "\x1b[0;92;42m"}, {0x9F, "\x1b[0;97;44m"}, {0x31, "\x1b[0;34;46m"},
        {0x5C, "\x1b[0;91;45m"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::AttributeSequence(c.attribute), c.sgr) << int(c.attribute);
}

class DisplayTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetRunState();
        ASSERT_EQ(::pipe(fds), 0);
    }
    void TearDown() override {
        platform::SetVideoBackend(nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string output() {
        ::close(fds[1]);
        fds[1] = ::dup(fds[0]);  // keep TearDown's close harmless
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
            if (n < static_cast<ssize_t>(sizeof buffer)) break;
        }
        return out;
    }
    int fds[2] = {-1, -1};
};

TEST_F(DisplayTerminal, CellsAreDrawnInPlaceAsCp857Glyphs) {
    platform::TerminalVideo video(fds[1]);
    video.setCursor(5, 10);
    video.writeChar('A', 0x1E);
    video.setCursor(6, 10);
    video.writeChar(0x04, 0x07);  // EOT of a call-up: the diamond glyph
    video.writeChar(0x87, 0x07);  // cp857 c-cedilla
    video.restoreColours();
    EXPECT_EQ(output(),
              "\x1b[10;5H"
              "\x1b[10;5H\x1b[0;93;44mA\x1b[10;5H"
              "\x1b[10;6H"
              "\x1b[10;6H\x1b[0;37;40m\xE2\x99\xA6\x1b[10;6H"
              "\x1b[10;6H\x1b[0;37;40m\xC3\xA7\x1b[10;6H"
              "\x1b[0m");
}

TEST_F(DisplayTerminal, ProgressLineThroughTheBiosServices) {
    platform::SetVideoBackend(std::make_shared<platform::TerminalVideo>(fds[1]));
    Settings.ShowX = 2;
    Settings.ShowY = 3;
    Settings.ShowR = 0x07;
    Settings.ShowL = 2;
    Settings.MaxX = 4;
    ShowText("\x01");
    EXPECT_EQ(output(),
              "\x1b[3;2H\x1b[3;2H\x1b[0;37;40m\xE2\x98\xBA\x1b[3;2H"
              "\x1b[3;3H\x1b[3;3H\x1b[0;37;40m \x1b[3;3H");
}

// At the end of the run the cursor goes to the line below the lowest row
// drawn, whichever row was drawn last, so the shell's prompt comes out below
// the display; a display that drew nothing leaves the terminal alone.
TEST_F(DisplayTerminal, LeavingPutsTheCursorBelowTheLowestRowDrawn) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> cells;  // column, row drawn in this order
        std::string ending;                      // what leave() writes
    } cases[] = {
        {"counter below the progress line", {{5, 10}, {5, 12}, {6, 10}}, "\x1b[0m\x1b[12;1H\n"},
        {"one row", {{3, 7}}, "\x1b[0m\x1b[7;1H\n"},
        {"the last row: the line feed scrolls", {{1, 25}}, "\x1b[0m\x1b[25;1H\n"},
        {"nothing drawn", {}, ""},
    };
    for (const Case& c : cases) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        {
            platform::TerminalVideo video(pipeFds[1]);
            std::string drawn;
            for (const auto& [column, row] : c.cells) {
                video.setCursor(column, row);
                video.writeChar('7', 0x07);
            }
            video.setCursor(40, 20);  // a cursor move alone draws nothing
            video.leave();
            video.leave();            // once only
        }
        ::close(pipeFds[1]);
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
        const std::string tail = "\x1b[20;40H" + c.ending;
        ASSERT_GE(out.size(), tail.size()) << c.name;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.name;
    }
}

}  // namespace
}  // namespace tavcom
