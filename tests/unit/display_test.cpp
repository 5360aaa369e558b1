// The progress and counter lines against an 80 x 25 screen model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/display.h"
#include "machine/machine.h"
#include "state/run_settings.h"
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

}  // namespace
}  // namespace tavcom
