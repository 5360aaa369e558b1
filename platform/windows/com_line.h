// A Windows COM port (a UART, a USB adapter, or whatever Wine maps a COM name
// to) behind a virtual UART.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host_line.h"

namespace tavcom::platform {

// "COM3" and "com3" become "\\.\COM3" (the only form that reaches COM10 and
// up); a name that already has a "\\.\" or "\\?\" prefix is kept.
std::string ComDevicePath(const std::string& name);

class ComPortLine : public HostLine {
public:
    // local: the port has no modem lines to trust; DSR, CTS and DCD read on
    // while it is open. A port whose modem lines cannot be read at all (Wine
    // over a pty) is treated the same way. Null with error = "<name>:
    // <reason>" on failure; a port another program holds gives "Permission
    // denied", Windows COM handles being exclusive.
    static std::unique_ptr<ComPortLine> open(const std::string& name, bool local, std::string& error);
    ~ComPortLine() override;

    void configure(const LineSettings& settings) override;
    void setOutputs(bool dtr, bool rts) override;
    ModemInputs inputs() override;
    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> buffer) override;
    bool waitEvent(int64_t timeoutUs) override;
    void wake() override;
    size_t outputPending() override;
    void restore() override;

    bool failed() const { return failed_.load(); }

private:
    ComPortLine() = default;
    // The caller holds mutex_.
    void markFailed(DWORD error);
    void applyState();
    void drainOutput();
    void armModemWait();
    void finishModemWait();

    std::mutex mutex_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE wakeEvent_ = nullptr;   // auto-reset
    HANDLE writeEvent_ = nullptr;  // manual-reset, one write at a time
    HANDLE readEvent_ = nullptr;   // manual-reset, one read at a time
    HANDLE modemEvent_ = nullptr;  // manual-reset, the pending WaitCommEvent
    OVERLAPPED modemOverlapped_{};
    DWORD modemMask_ = 0;
    bool modemPending_ = false;
    // WaitCommEvent tells received bytes and modem-line changes; where it does
    // not work (Wine over a pty fails it at once), the thread looks at the
    // port every kPollUs instead.
    bool commEvents_ = true;
    int commEventFailures_ = 0;
    DCB original_{};
    LineSettings settings_{};
    bool dtr_ = false, rts_ = false;
    bool restored_ = false;
    bool local_ = false;
    bool modemLines_ = true;  // GetCommModemStatus answers
    std::atomic<bool> failed_{false};
};

}  // namespace tavcom::platform
