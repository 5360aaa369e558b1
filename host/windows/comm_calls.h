// The Win32 calls a COM port line makes, as a table, so that tests can put a
// scripted port behind ComPortLine (a parity error, a refused setting, an
// overlapped read that completes late) that no Wine pty can show.
#pragma once

#include <windows.h>

#include <string>

#include "host/windows/port_claim.h"

namespace tavcom::platform {

struct CommCalls {
    decltype(&::CreateFileW) createFile;
    decltype(&::CloseHandle) closeHandle;
    decltype(&::GetCommState) getCommState;
    decltype(&::SetCommState) setCommState;
    decltype(&::SetCommTimeouts) setCommTimeouts;
    decltype(&::SetCommMask) setCommMask;
    decltype(&::GetCommModemStatus) getCommModemStatus;
    decltype(&::ClearCommError) clearCommError;
    decltype(&::PurgeComm) purgeComm;
    decltype(&::EscapeCommFunction) escapeCommFunction;
    decltype(&::SetCommBreak) setCommBreak;
    decltype(&::ClearCommBreak) clearCommBreak;
    decltype(&::WriteFile) writeFile;
    decltype(&::ReadFile) readFile;
    decltype(&::WaitCommEvent) waitCommEvent;
    decltype(&::GetOverlappedResult) getOverlappedResult;
    decltype(&::CancelIoEx) cancelIoEx;
    decltype(&::CreateEventW) createEvent;
    // Who holds the device at path open, as " by process 1234 (name.exe)", or
    // empty when Windows does not tell.
    std::string (*portHolder)(const std::wstring& path);
    // Takes the claim other runs of the program see (null: the port is no
    // port another run could open, as a scripted one).
    decltype(&PortClaim::take) takeClaim;
};

// The real ones.
const CommCalls& SystemCommCalls();

}  // namespace tavcom::platform
