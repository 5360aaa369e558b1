// ScreenModel: an 80 x 25 text screen with attributes behind the BIOS video
// seam, for tests of the progress display.
//
//   auto screen = std::make_shared<tavcom::test::ScreenModel>();
//   tavcom::platform::SetVideoBackend(screen);
//   ...
//   screen->text(10, 5, 14)      // characters of row 10, columns 5..14
//   screen->at(5, 10).attribute  // one cell
//   screen->cursorColumn()       // where the cursor was left
//   screen->writes()             // characters drawn so far
//   screen->drawn()              // and those characters in order
//
// Cells never written read as ScreenModel::Unwritten ('.'). A character drawn
// with the cursor off the screen is not stored but counted in offScreenWrites().
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "machine/machine.h"

namespace tavcom::test {

class ScreenModel : public platform::VideoBackend {
public:
    static constexpr int Columns = 80;
    static constexpr int Rows = 25;
    static constexpr char Unwritten = '.';

    struct Cell {
        uint8_t character = Unwritten;
        uint8_t attribute = 0;
        bool written = false;
    };

    void setCursor(int column, int row) override {
        column_ = column;
        row_ = row;
    }
    void writeChar(uint8_t character, uint8_t attribute) override {
        ++writes_;
        drawn_ += static_cast<char>(character);
        if (column_ < 1 || column_ > Columns || row_ < 1 || row_ > Rows) {
            ++offScreen_;
            return;
        }
        cells_[static_cast<size_t>(row_ - 1)][static_cast<size_t>(column_ - 1)] = {character, attribute, true};
    }

    const Cell& at(int column, int row) const {
        return cells_[static_cast<size_t>(row - 1)][static_cast<size_t>(column - 1)];
    }
    // Characters of one row from column `from` to column `to`, both included.
    std::string text(int row, int from = 1, int to = Columns) const {
        std::string s;
        for (int c = from; c <= to; ++c) s += static_cast<char>(at(c, row).character);
        return s;
    }
    int cursorColumn() const { return column_; }
    int cursorRow() const { return row_; }
    int writes() const { return writes_; }
    // Every character drawn, in order.
    const std::string& drawn() const { return drawn_; }
    int offScreenWrites() const { return offScreen_; }
    void clear() { *this = ScreenModel(); }

private:
    std::array<std::array<Cell, Columns>, Rows> cells_{};
    int column_ = 1, row_ = 1;
    int writes_ = 0, offScreen_ = 0;
    std::string drawn_;
};

}  // namespace tavcom::test
