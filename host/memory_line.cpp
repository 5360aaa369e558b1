#include "host/memory_line.h"

#include <chrono>

namespace tavcom::platform {

MemoryLine::MemoryLine() = default;

void MemoryLine::peerSend(std::span<const uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        toPc_.insert(toPc_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
}

void MemoryLine::peerSend(std::string_view bytes) {
    peerSend(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> MemoryLine::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<uint8_t> MemoryLine::takeSent() {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> out;
    out.swap(sent_);
    return out;
}

void MemoryLine::onByteSent(std::function<void(uint8_t)> callback) {
    std::lock_guard lock(mutex_);
    onSent_ = std::move(callback);
}

void MemoryLine::setInput(bool ModemInputs::*line, bool on) {
    {
        std::lock_guard lock(mutex_);
        if (inputs_.*line == on) return;
        inputs_.*line = on;
        modemChanged_ = true;
    }
    cv_.notify_all();
}

void MemoryLine::setDsr(bool on) { setInput(&ModemInputs::dsr, on); }
void MemoryLine::setCts(bool on) { setInput(&ModemInputs::cts, on); }
void MemoryLine::setDcd(bool on) { setInput(&ModemInputs::dcd, on); }
void MemoryLine::setRi(bool on) { setInput(&ModemInputs::ri, on); }

bool MemoryLine::dtr() const {
    std::lock_guard lock(mutex_);
    return dtr_;
}

bool MemoryLine::rts() const {
    std::lock_guard lock(mutex_);
    return rts_;
}

LineSettings MemoryLine::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void MemoryLine::setPacing(bool on) {
    std::lock_guard lock(mutex_);
    pacing_ = on;
}

size_t MemoryLine::pendingToPc() const {
    std::lock_guard lock(mutex_);
    return toPc_.size();
}

void MemoryLine::configure(const LineSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

void MemoryLine::setOutputs(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    dtr_ = dtr;
    rts_ = rts;
}

ModemInputs MemoryLine::inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
}

void MemoryLine::write(std::span<const uint8_t> bytes) {
    std::function<void(uint8_t)> callback;
    {
        std::lock_guard lock(mutex_);
        sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        callback = onSent_;
    }
    if (callback) {
        for (uint8_t b : bytes) callback(b);
    }
}

size_t MemoryLine::read(std::span<uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    while (n < buffer.size() && !toPc_.empty()) {
        buffer[n++] = toPc_.front();
        toPc_.pop_front();
    }
    return n;
}

bool MemoryLine::waitEvent(int64_t timeoutUs) {
    std::unique_lock lock(mutex_);
    bool happened = cv_.wait_for(lock, std::chrono::microseconds(timeoutUs),
                                 [&] { return !toPc_.empty() || woken_ || modemChanged_; });
    woken_ = false;
    modemChanged_ = false;
    return happened;
}

void MemoryLine::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool MemoryLine::paceTransmit() const {
    std::lock_guard lock(mutex_);
    return pacing_;
}

}  // namespace tavcom::platform
