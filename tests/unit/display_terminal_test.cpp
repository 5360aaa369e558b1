// The POSIX backend's terminal display: the escape output of the BIOS video
// services, drawn through a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/display.h"
#include "machine/machine.h"
#include "machine/posix/video_terminal.h"
#include "state/run_settings.h"
#include "tests/support/run_state.h"

namespace tavcom {
namespace {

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
