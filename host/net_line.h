// A serial line carried over TCP to a device server: the raw byte stream of a
// port in raw mode (tcp:HOST:PORT). Rfc2217Line builds Telnet's COM-PORT-OPTION
// on top of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_line.h"
#include "host/unique_fd.h"

namespace tavcom::platform {

// "HOST:PORT" or "[V6ADDR]:PORT"; false when either part is missing.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

// A TCP port number written as decimal digits alone, 1 to 65535 (leading
// zeros allowed); false for anything else: empty, 0, too big, a sign, a
// blank, a service name, trailing characters.
bool ReadPortNumber(std::string_view text, uint16_t& port);

// A connected TCP socket (non-blocking, no Nagle delay) within timeoutMs;
// empty with reason ("Connection refused") when no address of the host answers.
UniqueFd ConnectTcp(const std::string& host, const std::string& port, int timeoutMs, std::string& reason);

// How long opening a network line waits for the connection: long enough for a
// device server across a LAN, short enough that a dead host ends the run soon.
constexpr int kConnectTimeoutMs = 3000;

// The connection behind a line named `name` ("tcp:host:4001") at `address`
// ("host:4001"); empty with error ("tcp:host:4001: Connection refused"), and
// without trying to connect when the port is not one ReadPortNumber takes.
UniqueFd ConnectLine(const std::string& name, const std::string& address, std::string& error);

class NetLine : public HostLine {
public:
    // name is the value that selected the line ("tcp:127.0.0.1:4001"), used in
    // messages. local: DSR, CTS and DCD read on while connected. Null with
    // error = "<name>: <reason>" when the connection cannot be made.
    static std::unique_ptr<NetLine> open(const std::string& name, const std::string& address, bool local,
                                         std::string& error);
    // Over a socket already connected (tests).
    static std::unique_ptr<NetLine> adopt(UniqueFd socket, bool local);
    ~NetLine() override;

    void configure(const LineSettings& settings) override;
    void setOutputs(bool dtr, bool rts) override;
    ModemInputs inputs() override;
    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> buffer) override;
    bool waitEvent(int64_t timeoutUs) override;
    void wake() override;
    size_t outputPending() override;
    void restore() override;
    std::string goneReason() override;
    bool reportsModemLines() override { return false; }  // a raw stream has none

    // The far side closed the connection or it failed.
    bool down() const { return down_.load(); }

    // Bytes as if just taken off the socket, through the same decoding (the
    // fuzz target feeds the line's input this way).
    void feedReceived(std::span<const uint8_t> raw) {
        std::lock_guard lock(mutex_);
        receiveRaw(raw);
    }

protected:
    NetLine(UniqueFd socket, bool local);

    // --- for a protocol layered on the stream; called with mutex_ held ---
    // Bytes as they came off the socket. The raw stream is all line data.
    virtual void receiveRaw(std::span<const uint8_t> raw);
    // Puts line data on the stream in the protocol's encoding.
    virtual void sendData(std::span<const uint8_t> bytes);
    // The far side's modem lines while connected and not local: a raw stream
    // has none, so they read as on.
    virtual ModemInputs remoteInputs();
    // Something already taken off the socket waits to be handed on.
    virtual bool eventPending() const { return !received_.empty(); }

    // A data byte for the UART.
    void deliver(uint8_t byte) { received_.push_back(byte); }
    // The line data taken in and not yet read, as printable text (a device
    // server's words before it closes: "Port's device already in use").
    std::string receivedText();
    // Queues bytes for the socket and sends what it takes now.
    void sendRaw(std::span<const uint8_t> bytes);
    // Takes what the socket holds (bounded by what the receiver may buffer)
    // through receiveRaw; notices the far side closing.
    void pump();
    // Pumps until done() holds or the deadline passes (mutex_ not held).
    bool pumpUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
    bool connected() const { return fd_ && !restored_ && !down_.load(); }
    // The wake event could be made (the host may run out of descriptors):
    // without it the interrupt thread could not be woken to stop.
    bool wakeMade() const { return bool(wakeFd_); }

    std::mutex mutex_;
    const bool local_;
    std::string name_;  // what selected the line ("tcp:host:4001"); empty when adopted

private:
    void markDown();
    void flushPending();  // mutex_ held
    bool resting() const;  // mutex_ held: the socket is left unread after a flood (see pump)

    UniqueFd fd_;
    UniqueFd wakeFd_;
    std::deque<uint8_t> received_;
    std::vector<uint8_t> pendingOut_;  // taken by write() but not yet by the socket
    std::atomic<bool> down_{false};
    bool sendFailed_ = false;  // the socket refused our bytes for good; its input is still read
    bool restored_ = false;
    std::chrono::steady_clock::time_point floodRestEnd_{};
};

}  // namespace tavcom::platform
