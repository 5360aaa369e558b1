// The doctor's command line: PORT and its options, each checked before the
// line is touched, and its usage text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavcom::doctor {

struct Options {
    std::vector<int> coms;  // 1, 2
    std::string line;       // PORT named as a line: it stands for COM1
    char code[7] = "000000";
    char number = '0';
    int32_t rate = 0;  // 0: none given
    std::string report;
    std::string tables;
    int16_t roundTrip = -1;
};

// What a refused command line is told after its error.
extern const char kUsage[];

// The options of argv[2] on; nothing, with error saying why, for a command
// line the doctor does not take.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

// What a path that is not what an option wants is instead ("a FIFO").
std::string KindOfFile(const std::filesystem::file_status& st);

}  // namespace tavcom::doctor
