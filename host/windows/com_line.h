// A Windows COM port (a UART, a USB adapter, or whatever Wine maps a COM name
// to) behind a virtual UART.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/host_line.h"
#include "host/windows/comm_calls.h"

namespace tavcom::platform {

// The port numbers Windows gives COM names.
constexpr int kFirstComNumber = 1;
constexpr int kLastComNumber = 255;

// The device path CreateFile needs for a COM name: "COM3", "com3", "COM03",
// "COM3:" and "\\.\COM3" all become "\\.\COM3" (the only form that reaches
// COM10 and up). Another name with a "\\.\" or "\\?\" prefix (a driver's own
// device name) is kept, as is a name that is no COM name at all. Empty for a
// COM name whose number is outside 1..255.
std::string ComDevicePath(const std::string& name);

// The LSR error bits for what ClearCommError reported.
uint8_t LineStatusErrors(DWORD commErrors);

// How long a write of a number of bytes may take at the line's settings: its
// time on the wire, half again, and a second for the device to start.
struct WriteLimit {
    DWORD perByteMs;
    DWORD constantMs;
    DWORD forBytes(size_t bytes) const;
};
WriteLimit WriteLimitFor(const LineSettings& settings);

// Which received bytes came with an error. Windows tells errors only as
// "since the last look" with the input queue's length; the byte they came with
// is taken to be the last one waiting then (or, with none waiting, the next to
// arrive), the nearest a program can place them.
class ReceiveErrorMarks {
public:
    void note(uint8_t lsrErrors, DWORD queued);
    // The status of the next bytes read (status.size() of them).
    void take(std::span<uint8_t> status);

private:
    struct Mark {
        uint64_t first, last;  // the bytes it covers, by position in the received stream
        uint8_t errors;
    };
    static constexpr size_t kMarks = 32;
    std::array<Mark, kMarks> marks_{};
    size_t count_ = 0;
    uint64_t taken_ = 0;  // bytes read so far
};

class ComPortLine : public HostLine {
public:
    // local: the port has no modem lines to trust; DSR, CTS and DCD read on
    // while it is open. A port whose modem lines cannot be read at all (Wine
    // over a pty) is treated the same way. Null with error = "<name>:
    // <reason>" on failure; a port another program holds gives "<name> is in
    // use by another program" (naming it where Windows can tell), one that
    // another run of this program holds "<name> is in use by process N
    // (tavcom.exe)", before the port is opened.
    static std::unique_ptr<ComPortLine> open(const std::string& name, bool local, std::string& error,
                                             const CommCalls& calls = SystemCommCalls());
    ~ComPortLine() override;

    void configure(const LineSettings& settings) override;
    void setOutputs(bool dtr, bool rts) override;
    ModemInputs inputs() override;
    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> buffer) override;
    size_t readWithStatus(std::span<uint8_t> buffer, std::span<uint8_t> status) override;
    bool waitEvent(int64_t timeoutUs) override;
    void wake() override;
    size_t outputPending() override;
    void restore() override;

    bool failed() const { return failed_.load(); }
    // Why the line stopped working, when that was not the port going away
    // (a setting the port refused); empty otherwise.
    std::string failure() const;
    // Overlapped operations that had not completed when the line had to move
    // on: their OVERLAPPED and buffer stay allocated for the system to write into.
    int abandonedIo() const { return abandoned_.load(); }
    // Bytes a write could not hand over in its time.
    uint64_t droppedBytes() const { return dropped_.load(); }

private:
    // One overlapped operation's OVERLAPPED, event and buffer, which the system
    // may write into until the operation completes.
    struct PendingIo {
        explicit PendingIo(const CommCalls& c) : calls(&c) {}
        ~PendingIo();
        PendingIo(const PendingIo&) = delete;
        PendingIo& operator=(const PendingIo&) = delete;
        const CommCalls* calls;
        OVERLAPPED overlapped{};
        HANDLE event = nullptr;  // manual-reset
        DWORD mask = 0;          // what WaitCommEvent saw
        std::vector<uint8_t> buffer;
        // Fresh for the next operation.
        void arm();
    };
    enum class IoEnd { Done, Failed, Abandoned };

    explicit ComPortLine(const CommCalls& calls) : calls_(calls) {}
    std::unique_ptr<PendingIo> newIo(std::string& error);
    // open's second half, on the port's handle: reads its settings, makes the
    // events, sets the port up. False with error set when any of it fails.
    bool start(bool local, std::string& error);
    // Waits up to limitMs for io to complete, then cancels it and waits a
    // little more; Abandoned when even that did not end it.
    IoEnd finish(PendingIo& io, DWORD limitMs, DWORD& transferred, DWORD& error);
    // Leaves io to the system and arms a fresh one in its place. The caller
    // holds mutex_.
    void abandon(std::unique_ptr<PendingIo>& io);
    void markFailed(DWORD error);
    // The caller holds mutex_ (from here on).
    void failWith(const std::string& reason);
    bool queryPort(COMSTAT& status);
    bool applyState(DWORD& error);
    bool settingsTook(const DCB& wanted);
    void drainOutput();
    void armModemWait();
    void finishModemWait();
    // Ends the pending WaitCommEvent before the port closes.
    void endModemWait();

    const CommCalls& calls_;
    std::string name_;
    // Lock order: writeMutex_, then mutex_. A write holds only writeMutex_
    // while it waits, so reads and the modem wait go on meanwhile; what
    // changes the port's settings or closes it takes both.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<PortClaim> claim_;  // let go once the port is put back and closed
    HANDLE wakeEvent_ = nullptr;  // auto-reset
    std::unique_ptr<PendingIo> writeIo_;
    std::unique_ptr<PendingIo> readIo_;
    std::unique_ptr<PendingIo> modemIo_;  // the pending WaitCommEvent
    bool modemPending_ = false;
    // WaitCommEvent tells received bytes and modem-line changes; where it does
    // not work (Wine over a pty fails it at once), the thread looks at the
    // port every kPollUs instead.
    bool commEvents_ = true;
    int commEventFailures_ = 0;
    ReceiveErrorMarks receiveErrors_;
    DCB original_{};
    LineSettings settings_{};
    WriteLimit writeLimit_{};
    bool dtr_ = false, rts_ = false;
    bool restored_ = false;
    bool local_ = false;
    bool modemLines_ = true;  // GetCommModemStatus answers
    std::string failure_;
    bool opened_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<int> abandoned_{0};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace tavcom::platform
