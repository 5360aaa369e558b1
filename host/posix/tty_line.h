// A host serial device (a UART, a USB adapter or a pty) behind a virtual UART.
#pragma once

#include <termios.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "host/host_line.h"
#include "host/posix/port_lock.h"
#include "host/unique_fd.h"

namespace tavcom::platform {

// Turns the in-band error marks of PARMRK back into bytes with LSR bits:
// 0xFF 0x00 0x00 a break, 0xFF 0x00 c a byte c with a parity or framing
// error, 0xFF 0xFF a data byte 0xFF. A mark split over two reads is joined.
class ParmrkDecoder {
public:
    // Decodes raw into bytes/status (each at least raw.size() long); returns
    // how many bytes came out. Never writes past the output: a byte that
    // does not fit (an unmarked 0xFF of the last call and the byte after it
    // both come out of one raw byte) is held, and comes out first next time.
    size_t decode(std::span<const uint8_t> raw, std::span<uint8_t> bytes, std::span<uint8_t> status);
    // A decoded byte waits for the next call (with no raw bytes, if need be).
    bool holdsByte() const { return held_; }

private:
    int state_ = 0;  // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
    bool held_ = false;
    uint8_t heldByte_ = 0;
    uint8_t heldStatus_ = 0;
};

class TtyLine : public HostLine {
public:
    // local: the device has no modem lines to trust; DSR, CTS and DCD read on
    // while it is open. Takes the device's UUCP lock file (port_lock.h) before
    // opening it. Null on failure, with error "<path>: <reason>" or "<path> is
    // in use by process N (name)", and on further lines what a person can do
    // about it (serial_ports.h). A program found with the device open and no
    // lock (socat, a script) is told on standard error and kept in
    // openBeside(); exclusive refuses the device then.
    static std::unique_ptr<TtyLine> open(const std::string& path, bool local, std::string& error,
                                         bool exclusive = false);
    // Over a terminal descriptor already open (tests: a pty's master, which
    // no path opens), without a lock file; otherwise as open().
    static std::unique_ptr<TtyLine> adopt(UniqueFd fd, const std::string& path, std::string& error);
    ~TtyLine() override;

    void configure(const LineSettings& settings) override;
    void setOutputs(bool dtr, bool rts) override;
    ModemInputs inputs() override;
    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> buffer) override;
    size_t readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) override;
    bool waitEvent(int64_t timeoutUs) override;
    void wake() override;
    size_t outputPending() override;
    bool pacesOutput() const override { return modemIoctls_; }
    void restore() override;

    bool hungUp() const { return hungUp_.load(); }
    std::string goneReason() override;
    bool reportsModemLines() override { return modemIoctls_ && !local_; }
    std::string outputLost() override;
    // The device itself, or -1 once the line is closed or hung up.
    int pollFd() override;
    void pollHungUp() override;
    std::string openBeside() override { return openBeside_; }
    long openBesidePid() override { return openBesidePid_; }

private:
    TtyLine() = default;
    // The rest of opening, on a descriptor this process has to itself.
    // exclusive: set the device's exclusive mark (taken off at restore).
    static std::unique_ptr<TtyLine> setUp(UniqueFd fd, const std::string& path, bool local, bool exclusive,
                                          PortLock lock, std::string& error);
    void markHungUp();
    // The device reported a hang-up: marked once nothing it sent before it
    // waits (caller holds mutex_).
    void hangUpSeen();
    // Looks for a hang-up without waiting (caller holds mutex_).
    void checkHangUp();
    void drainOutput();  // caller holds mutex_

    std::mutex mutex_;  // the descriptor's settings and the decoder
    UniqueFd fd_;
    UniqueFd wakeFd_;
    std::string path_;
    PortLock lock_;  // released after the descriptor is closed
    termios original_{};
    bool restored_ = false;
    bool lowLatencySet_ = false;  // switched on by open(), off again at restore
    bool exclusiveSet_ = false;   // the exclusive mark set by open(), off again at restore
    bool local_ = false;
    bool modemIoctls_ = true;  // false on a pty: no modem lines, reads as on while the far side is there
    bool breakOn_ = false;
    std::atomic<bool> hungUp_{false};
    std::atomic<int> writeError_{0};  // the errno that ended the line's output, 0 for a hang-up
    ParmrkDecoder decoder_;
    std::string openBeside_;  // set once at open
    long openBesidePid_ = 0;
};

}  // namespace tavcom::platform
