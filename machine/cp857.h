// Code page 857 glyphs in UTF-8, for showing program text on a terminal: the
// character ROM of the video adapter, which draws every cell from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavcom {

// UTF-8 text of one code page 857 byte. Control bytes 0x00..0x1F and 0x7F give
// the glyphs a PC screen draws for them when asGlyphs is true, else the byte itself.
std::string_view Cp857ToUtf8(uint8_t byte, bool asGlyphs);
// Whole text; line ends and other control bytes pass through unchanged.
std::string Cp857TextToUtf8(std::string_view text);

}  // namespace tavcom
