// NetLine: the raw byte stream of a port on a device server, whatever the
// host's sockets (net_socket.h).
#include "host/net_line.h"

#include <algorithm>
#include <array>

#include "host/net_socket.h"

namespace tavcom::platform {

namespace {

// What the receiver may hold before the socket is left unread: the UART
// takes bytes only as the driver reads them, and the rest should wait in the
// kernel (and so in the device server), not here.
constexpr size_t kReceiveLimit = 4096;
// What write() keeps for a socket that takes nothing; past it, bytes are
// dropped as a real line drops what it cannot send.
constexpr size_t kPendingLimit = 64 * 1024;
// How long the socket is left unread after a read that had to stop at its
// bound (see pump). A read's bound in this time is more than a port at
// 115200 baud carries even with every byte an IAC (doubled), so no line's
// traffic is held back.
constexpr auto kFloodRest = std::chrono::milliseconds(100);

}  // namespace

std::unique_ptr<NetLine> NetLine::open(const std::string& name, const std::string& address, bool local,
                                       std::string& error) {
    UniqueFd fd = ConnectLine(name, address, error);
    if (!fd) return nullptr;
    std::unique_ptr<NetLine> line = adopt(std::move(fd), local);
    if (!line->wakeMade()) {
        error = name + ": cannot make the line's wake event";
        return nullptr;
    }
    line->name_ = name;
    return line;
}

std::unique_ptr<NetLine> NetLine::adopt(UniqueFd socket, bool local) {
    return std::unique_ptr<NetLine>(new NetLine(std::move(socket), local));
}

NetLine::NetLine(UniqueFd socket, bool local) : local_(local), fd_(std::move(socket)), wakeFd_(net::MakeWake()) {
    if (fd_) net::SetNonBlocking(fd_.get());
}

NetLine::~NetLine() { restore(); }

void NetLine::restore() {
    std::lock_guard lock(mutex_);
    if (restored_ || !fd_) return;
    restored_ = true;
    for (int waited = 0; !pendingOut_.empty() && !down_.load() && waited < kReleaseDrainLimitMs; ++waited) {
        if (net::WaitWritable(fd_.get(), 1)) flushPending();
    }
    // Closing a socket with unread input makes the kernel reset the
    // connection, and a reset may cost the far side the last bytes sent. End
    // our direction first, then take what is left: what has arrived by now,
    // not what a far side that keeps sending adds while we read, or a flood
    // would keep the program from ending.
    net::ShutdownSend(fd_.get());
    std::array<uint8_t, 512> sink;
    for (size_t left = net::Available(fd_.get()); left > 0;) {
        const long n = net::Receive(fd_.get(), sink.data(), std::min(sink.size(), left));
        if (n <= 0) break;
        left -= size_t(n);
    }
    fd_.reset();
}

void NetLine::markDown() {
    // Final for this connection: the socket is no longer polled, or poll()
    // would report the closed end again at once and the interrupt thread
    // would spin.
    down_.store(true);
    pendingOut_.clear();
}

// A raw stream carries no settings: the device server's port keeps what it
// was set up with.
void NetLine::configure(const LineSettings&) {}
void NetLine::setOutputs(bool, bool) {}

ModemInputs NetLine::remoteInputs() { return ModemInputs{true, true, false, true}; }

void NetLine::receiveRaw(std::span<const uint8_t> raw) {
    for (uint8_t b : raw) deliver(b);
}

void NetLine::sendData(std::span<const uint8_t> bytes) { sendRaw(bytes); }

void NetLine::flushPending() {
    size_t done = 0;
    while (done < pendingOut_.size()) {
        const long n = net::Send(fd_.get(), pendingOut_.data() + done, pendingOut_.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n == net::kWouldBlock) break;
        // Reset or broken: nothing more goes out. What the far side sent
        // before it went may still wait in the socket, and is the line's
        // until it has been read: pump() ends the line once it has.
        sendFailed_ = true;
        pendingOut_.clear();
        return;
    }
    pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + ptrdiff_t(done));
}

void NetLine::sendRaw(std::span<const uint8_t> bytes) {
    if (!connected() || sendFailed_) return;
    if (pendingOut_.size() + bytes.size() > kPendingLimit) return;
    pendingOut_.insert(pendingOut_.end(), bytes.begin(), bytes.end());
    flushPending();
}

void NetLine::pump() {
    if (!connected()) return;
    std::array<uint8_t, 512> raw;
    // Bounded by what comes off the socket as well as by what it yields: a
    // protocol's commands (Telnet's) yield no line data, and a far side that
    // sends nothing else without pause would keep the caller here for as long
    // as it lasts, holding the line's lock and the UART behind it.
    // A read that stops at this bound found more than any line brings between
    // two looks: the far side is flooding, and the socket is left unread for a
    // while (kFloodRest), so the interrupt thread does not spend itself, and
    // the lock the main line needs, on the flood.
    size_t taken = 0;
    while (received_.size() < kReceiveLimit && taken < kReceiveLimit) {
        const long n = net::Receive(fd_.get(), raw.data(),
                                    std::min({raw.size(), kReceiveLimit - received_.size(), kReceiveLimit - taken}));
        if (n > 0) {
            taken += size_t(n);
            receiveRaw(std::span(raw.data(), size_t(n)));
            if (!connected()) return;
            continue;
        }
        if (n == net::kWouldBlock) {
            // A connection that can no longer carry our bytes has gone once
            // nothing it brought waits in the socket.
            if (sendFailed_) markDown();
            return;
        }
        markDown();  // 0: the far side closed; else the connection failed
        return;
    }
    if (taken >= kReceiveLimit) floodRestEnd_ = std::chrono::steady_clock::now() + kFloodRest;
}

bool NetLine::resting() const { return std::chrono::steady_clock::now() < floodRestEnd_; }

bool NetLine::pumpUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
        NativeFd fd;
        {
            std::lock_guard lock(mutex_);
            pump();
            if (done()) return true;
            if (!connected()) return false;
            fd = fd_.get();
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        net::WaitReadable(fd, int(left.count()));
    }
}

ModemInputs NetLine::inputs() {
    std::lock_guard lock(mutex_);
    // A notification of the far side's lines may wait unread behind data.
    if (!resting()) pump();
    if (!connected()) return ModemInputs{};
    if (local_) return ModemInputs{true, true, false, true};
    return remoteInputs();
}

void NetLine::write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (!connected()) return;
    sendData(bytes);
}

size_t NetLine::read(std::span<uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (!fd_ || restored_) return 0;
    // What arrived before the far side closed is still the line's.
    if (received_.empty() && !resting()) pump();
    size_t n = std::min(buffer.size(), received_.size());
    std::copy_n(received_.begin(), n, buffer.begin());
    received_.erase(received_.begin(), received_.begin() + ptrdiff_t(n));
    return n;
}

bool NetLine::waitEvent(int64_t timeoutUs) {
    NativeFd socket = kNoFd;
    bool wantRead = true;
    bool wantWrite = false;
    {
        std::lock_guard lock(mutex_);
        if (eventPending()) return true;
        if (connected()) {
            socket = fd_.get();
            wantWrite = !pendingOut_.empty();
            if (resting()) {
                // Input is not looked at until the rest is over; a hang-up
                // still shows.
                wantRead = false;
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    floodRestEnd_ - std::chrono::steady_clock::now());
                timeoutUs = std::min<int64_t>(timeoutUs, std::max<int64_t>(left.count(), 0));
            }
        }
    }
    net::Ready ready;
    if (!net::Wait(wakeFd_.get(), socket, wantRead, wantWrite, timeoutUs, ready)) return false;
    if (ready.writable || ready.hangUp) {
        std::lock_guard lock(mutex_);
        if (connected()) flushPending();
        // A closed or failed connection shows when it is read.
        if (ready.hangUp) pump();
    }
    return true;
}

void NetLine::wake() { net::SignalWake(wakeFd_.get()); }

std::string NetLine::receivedText() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (uint8_t b : received_) {
        if (b >= 0x20 && b < 0x7f) {
            text += char(b);
        } else if (!text.empty() && text.back() != ' ') {
            text += ' ';  // line ends and other control bytes part the words
        }
        if (text.size() >= 200) break;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string NetLine::goneReason() {
    std::lock_guard lock(mutex_);
    // What arrived before the end is still the line's until it has been read.
    if (!fd_ || restored_ || !down_.load() || !received_.empty()) return {};
    return (name_.empty() ? std::string("the network line") : name_) + ": the device server has closed the connection";
}

size_t NetLine::outputPending() {
    std::lock_guard lock(mutex_);
    // The network does not drain at the line's rate (the UART paces that);
    // only bytes the socket has refused mean the far side is behind.
    return pendingOut_.size();
}

}  // namespace tavcom::platform
