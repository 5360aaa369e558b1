// File names travel through the program as UTF-8 strings. std::filesystem
// reads a narrow string in the system's own narrow encoding, which on
// Windows is the ANSI code page: "Kullanıcı" or "Ürün.txt" would name
// another file. Every path handed to std::filesystem or a file stream, and
// every path taken back from it, goes through these two.
#pragma once

#include <filesystem>
#include <string>

namespace tavcom::platform {

inline std::filesystem::path HostPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string PathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tavcom::platform
