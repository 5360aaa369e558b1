// The upload jobs: the checking pass and the sending pass of every table.
#pragma once

#include "shell/run_settings.h"

namespace tavcom {

// 0 when the file is accepted, else the refused line's number (FormatErrorDetail set).
int CheckTableFile();
ErrorCode SendTableFile();
ErrorCode SendTextBlock();

}  // namespace tavcom
