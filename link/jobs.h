// The download and control jobs, each one exchange with the register.
#pragma once

#include "decode/decode.h"
#include "state/run_settings.h"

namespace tavcom {

ErrorCode JobReadTable();
ErrorCode JobReadSpecialTable(DecodeFlag decodeFlag, const char* tableText);
ErrorCode JobSetRjeMode();
ErrorCode JobRequest50();
ErrorCode JobRequest80();
ErrorCode JobRequest90();
ErrorCode JobCommand91();
ErrorCode JobSendText();
ErrorCode JobStatus();

}  // namespace tavcom
