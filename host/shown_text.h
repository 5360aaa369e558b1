// Text the program did not write itself (another process's name, a path
// found on disk) as it may go on a terminal or into one line of a message.
#pragma once

#include <string>
#include <string_view>

namespace tavcom::platform {

// text with its control bytes written out: a newline as \n, a tab as \t,
// any other C0 byte, DEL and the C1 controls (U+0080..U+009F, as UTF-8) as
// \xNN for each byte. A terminal shown the result is never retitled, moved
// or cleared by it, and the text stays on one line.
std::string ShownText(std::string_view text);

}  // namespace tavcom::platform
