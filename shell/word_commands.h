// Command lines that are one word (--version, --help) instead of a job's
// arguments.
#pragma once

#include <optional>
#include <string_view>

namespace tavcom {

// When the word is the only argument and names one of these commands, runs it
// and returns the exit status; otherwise nothing, and the command line is a
// job's as always (a batch file's arguments never reach this table).
std::optional<int> RunWordCommand(int argc, char** argv);

// Whether the word names one of these commands.
bool IsWordCommand(std::string_view word);

}  // namespace tavcom
