// Small helpers shared by the simulator's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace simtest {

// A scratch directory removed when the test ends.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/tavcom-simtest-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Bytes in hexadecimal, for readable failure messages.
inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The PC's and the register's control bytes, and the PC's call-up of the
// register with the code 000000.
inline const std::string kAck = "\x06", kNak = "\x15", kEot = "\x04", kEnq = "\x05";
inline const std::string kCallUp = "\x04\x04\x04" "000000\x05";

// A table's upload header as the program sends it, with the format string
// formatStr, padded to its 120 characters.
inline std::string UploadHeader(const std::string& table, const std::string& formatStr) {
    std::string h = "/HDR1/" + table + "0000000000000100" + formatStr;
    h.resize(120, '0');
    return h;
}

// Telnet's command bytes, and an RFC 2217 subnegotiation (COM-PORT-OPTION 44)
// of command with value.
constexpr char IAC = '\xFF', SB = '\xFA', SE = '\xF0', WILL = '\xFB', WONT = '\xFC', DO = '\xFD', DONT = '\xFE';
inline std::string Sb(int command, const std::string& value) {
    return std::string{IAC, SB, 44, static_cast<char>(command)} + value + std::string{IAC, SE};
}

}  // namespace simtest
