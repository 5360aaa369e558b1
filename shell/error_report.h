// The run's one report: a numbered Turkish message into the error file, or on
// the screen when that file cannot be written.
#pragma once

#include <cstdint>
#include <string>

#include "state/run_settings.h"

namespace tavcom {

// Composes "Hata:%02d ==> %s " plus the code's detail and delivers it.
void ReportError(ErrorCode code, int32_t line);
// "Hata:%02d ==> %s" with the code's message (code page 857), no detail: what
// a job that failed so would begin its report with.
std::string ReportHead(ErrorCode code);
// The report's line as ReportError composes it (code page 857, no line end):
// ReportHead, a space, then ReportDetail.
std::string ComposeReport(ErrorCode code, int32_t line);
// What the report quotes after its message: an argument as it was typed (the
// message file's name, the register code...), or the refused line's number.
std::string ReportDetail(ErrorCode code, int32_t line);
// The message of a code as the error file has it (code page 857), what it
// means in English and what to check.
struct ErrorMeaning {
    const char* turkish;
    const char* english;
    const char* check;
};
ErrorMeaning MeaningOf(ErrorCode code);
// `tavcom --errors`: every code, its message in UTF-8, its meaning and what
// to check, in UTF-8.
std::string ErrorTableText();
// Writes BEL to standard output.
void Beep();

// Writes program bytes (code page 857) to standard output: converted to UTF-8
// when standard output is a terminal, unchanged otherwise.
void ScreenPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavcom
