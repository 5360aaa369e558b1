// The BIOS text screen drawn on a terminal: cursor positioning and colour
// escape sequences, every byte drawn as its code page 857 glyph in UTF-8.
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine.h"

namespace tavcom::platform {

class TerminalVideo : public VideoBackend {
public:
    // Draws on fd, which stays the caller's (it is not closed).
    explicit TerminalVideo(int fd) : fd_(fd) {}
    void setCursor(int column, int row) override;
    // Draws the cell and puts the terminal cursor back on it, as the BIOS
    // service leaves the cursor where it was.
    void writeChar(uint8_t character, uint8_t attribute) override;
    // Plain colours again, if this backend ever changed them.
    void restoreColours();
    // At the end of the run: plain colours, and the cursor at the start of the
    // line below the lowest row drawn, so that what the shell writes next (its
    // prompt) does not land on the display. Nothing when nothing was drawn.
    void leave();

private:
    void put(const std::string& bytes);
    int fd_;
    int column_ = 1, row_ = 1;
    bool coloured_ = false;
    int lowestRow_ = 0;  // the lowest row a cell was drawn on; 0: none
};

// "\x1b[row;columnH" for a 1-based cell.
std::string CursorSequence(int column, int row);
// The SGR sequence of a BIOS attribute: foreground in the low nibble (bit 3
// bright), background in bits 4-6; bit 7 (blink) is not shown.
std::string AttributeSequence(uint8_t attribute);

}  // namespace tavcom::platform
