// Which tavcom has a COM port. A Windows COM port is exclusive by itself, but
// not every driver keeps it so (Wine opens one as often as asked, some
// virtual port drivers do too), and two runs on one port garble each other's
// exchanges. Each run holds a named mutex per port for as long as it has the
// port, the Windows counterpart of the UUCP lock file, and a small named
// shared memory beside it tells the holder's process id.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace tavcom::platform {

// The names of a port's mutex and shared memory: the device path of the
// port ("\\.\COM5", "\\.\CNCA0") without its prefix, upper case, in the
// session's own namespace: L"Local\\tavcom-COM5", L"Local\\tavcom-COM5-pid".
std::wstring ClaimMutexName(const std::string& device);
std::wstring ClaimPidName(const std::string& device);

// Another tavcom's hold on a port, as far as Windows tells.
struct ClaimHolder {
    bool held = false;
    DWORD pid = 0;     // 0 when the holder has not written it (yet)
    std::string name;  // its program's file name, when it can be read
};

class PortClaim {
public:
    // Takes the port's claim. Null when another tavcom holds it (holder says
    // who), or when Windows gave no mutex (holder.held false, error says
    // why: the port is then used without a claim).
    static std::unique_ptr<PortClaim> take(const std::string& device, ClaimHolder& holder, std::string& error);
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

private:
    PortClaim() = default;
    HANDLE mutex_ = nullptr;
    HANDLE pid_ = nullptr;
};

// Whether another tavcom holds the port now (for --ports); this process's
// own claims do not count.
ClaimHolder FindClaimHolder(const std::string& device);

// " by process 1234 (tavcom.exe)", " by another tavcom" when it tells no pid.
std::string ClaimHolderText(const ClaimHolder& holder);

}  // namespace tavcom::platform
