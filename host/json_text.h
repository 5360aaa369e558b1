// JSON text for what the program tells another program: events and listings.
#pragma once

#include <string>
#include <string_view>

namespace tavcom::platform {

// A JSON string literal, quotes included, of UTF-8 text. Control characters,
// quotes and backslashes are escaped; a byte that is not part of a valid
// UTF-8 sequence (a file name in another encoding) becomes U+FFFD, so the
// line stays JSON whatever the name holds.
std::string JsonString(std::string_view utf8);

}  // namespace tavcom::platform
