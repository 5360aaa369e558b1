// An in-memory peer for unit tests: the test plays the register.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "host/host_line.h"

namespace tavcom::platform {

class MemoryLine : public HostLine {
public:
    MemoryLine();  // DSR, CTS and DCD on

    // --- the test's side ---
    // Bytes from the peer to the PC; they reach the UART through the interrupt thread.
    void peerSend(std::span<const uint8_t> bytes);
    void peerSend(std::string_view bytes);
    // Everything the PC has put on the line so far / and forget it.
    std::vector<uint8_t> sent() const;
    std::vector<uint8_t> takeSent();
    // Called for each byte the PC writes (on the writer's thread, no lock held);
    // it may call peerSend to answer.
    void onByteSent(std::function<void(uint8_t)> callback);
    void setDsr(bool on);
    void setCts(bool on);
    void setDcd(bool on);
    void setRi(bool on);
    bool dtr() const;
    bool rts() const;
    LineSettings settings() const;
    // Whether the UART takes a character time per byte sent (off by default:
    // bytes leave at once).
    void setPacing(bool on);
    // Bytes sent by the peer that the UART has not taken yet.
    size_t pendingToPc() const;

    // --- HostLine ---
    void configure(const LineSettings& settings) override;
    void setOutputs(bool dtr, bool rts) override;
    ModemInputs inputs() override;
    void write(std::span<const uint8_t> bytes) override;
    size_t read(std::span<uint8_t> buffer) override;
    bool waitEvent(int64_t timeoutUs) override;
    void wake() override;
    bool paceTransmit() const override;

private:
    void setInput(bool ModemInputs::*line, bool on);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<uint8_t> toPc_;
    std::vector<uint8_t> sent_;
    std::function<void(uint8_t)> onSent_;
    ModemInputs inputs_{true, true, false, true};
    bool dtr_ = false, rts_ = false;
    bool woken_ = false;
    bool modemChanged_ = false;
    LineSettings settings_;
    bool pacing_ = false;
};

}  // namespace tavcom::platform
