#include "host/rfc2217_line.h"

namespace tavcom::platform {

namespace {

using namespace telnet;

// How long opening waits for the server's answer to the option and its first
// report of the modem lines. Servers answer within milliseconds; one that
// never does (a raw port named rfc2217: by mistake) costs this once per run.
constexpr int kSettleMs = 1000;
// Reported modem states kept for the UART; more means it is not looking.
constexpr size_t kModemQueueLimit = 8;
constexpr size_t kSubnegotiationLimit = 64;

uint8_t ParityCode(Parity p) {
    switch (p) {
        case Parity::Odd: return comport::kParityOdd;
        case Parity::Even: return comport::kParityEven;
        case Parity::Mark: return comport::kParityMark;
        case Parity::Space: return comport::kParitySpace;
        case Parity::None: break;
    }
    return comport::kParityNone;
}

uint8_t StopCode(const LineSettings& s) {
    // The 8250's "two" stop bits are one and a half with five data bits.
    if (s.stopBits == 2) return s.dataBits == 5 ? comport::kStopOneAndHalf : comport::kStopTwo;
    return comport::kStopOne;
}

}  // namespace

std::vector<uint8_t> ComPortCommand(uint8_t command, std::span<const uint8_t> value) {
    std::vector<uint8_t> out{kIac, kSb, kComPort, command};
    for (uint8_t b : value) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

std::unique_ptr<Rfc2217Line> Rfc2217Line::open(const std::string& name, const std::string& address, bool local,
                                               std::string& error) {
    UniqueFd fd = ConnectLine(name, address, error);
    if (!fd) return nullptr;
    std::unique_ptr<Rfc2217Line> line = adopt(std::move(fd), local);
    if (!line->wakeMade()) {
        error = name + ": cannot make the line's wake event";
        return nullptr;
    }
    line->name_ = name;
    Rfc2217Line* l = line.get();
    // Settled when the server has refused the option, or agreed and (unless
    // the lines are local anyway) said what its modem lines are. A server
    // that stays silent gets the line as it is: a plain Telnet stream.
    l->pumpUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs), [l, local] {
        return l->comRefused_ || (l->us_[kComPort].on && (local || l->modem_ || !l->modemQueue_.empty()));
    });
    if (l->down()) {
        // ser2net, for one, closes at once when its port is taken or its
        // device will not open, and says which first.
        const std::string said = l->receivedText();
        error = name + ": the server closed the connection" + (said.empty() ? "" : ", saying \"" + said + "\"");
        return nullptr;
    }
    return line;
}

std::unique_ptr<Rfc2217Line> Rfc2217Line::adopt(UniqueFd socket, bool local) {
    std::unique_ptr<Rfc2217Line> line(new Rfc2217Line(std::move(socket), local));
    std::lock_guard lock(line->mutex_);
    line->start();
    return line;
}

Rfc2217Line::Rfc2217Line(UniqueFd socket, bool local) : NetLine(std::move(socket), local) {}

void Rfc2217Line::start() {
    // BINARY both ways, so that no side treats CR (the end of every frame) or
    // 0xFF as text; SGA, as every serial-over-Telnet server expects; the
    // COM-PORT-OPTION on our side, which is what makes us the client.
    for (uint8_t option : {kComPort, kBinary, kSga}) {
        us_[option].wanted = true;
        us_[option].requested = true;
        sendOption(kWill, option);
    }
    for (uint8_t option : {kBinary, kSga}) {
        them_[option].wanted = true;
        them_[option].requested = true;
        sendOption(kDo, option);
    }
    // Some servers offer the option from their side as well; taking the offer
    // costs nothing.
    them_[kComPort].wanted = true;
}

bool Rfc2217Line::comPortAgreed() {
    std::lock_guard lock(mutex_);
    return us_[kComPort].on;
}

bool Rfc2217Line::comPortRefused() {
    std::lock_guard lock(mutex_);
    return comRefused_;
}

void Rfc2217Line::sendOption(uint8_t verb, uint8_t option) {
    const uint8_t bytes[] = {kIac, verb, option};
    sendRaw(bytes);
}

void Rfc2217Line::sendCommand(uint8_t command, std::span<const uint8_t> value) {
    sendRaw(ComPortCommand(command, value));
}

// One side of one option, after RFC 1143 without the queue bits: a request
// that is already in force is not answered (no loops), a refusal of our own
// request is not answered, and whatever we do not know is refused.
void Rfc2217Line::negotiate(uint8_t verb, uint8_t option) {
    switch (verb) {
        case kDo:
        case kDont: {
            Side& s = us_[option];
            if (verb == kDo && s.wanted) {
                if (!s.on && !s.requested) sendOption(kWill, option);
                s.on = true;
            } else if (verb == kDo) {
                sendOption(kWont, option);
            } else {
                if (s.on) sendOption(kWont, option);
                s.on = false;
                if (option == kComPort) comRefused_ = true;
            }
            s.requested = false;
            if (option == kComPort && s.on) sendControlState();
            break;
        }
        case kWill:
        case kWont: {
            Side& s = them_[option];
            if (verb == kWill && s.wanted) {
                if (!s.on && !s.requested) sendOption(kDo, option);
                s.on = true;
            } else if (verb == kWill) {
                sendOption(kDont, option);
            } else {
                if (s.on) sendOption(kDont, option);
                s.on = false;
            }
            s.requested = false;
            break;
        }
        default: break;
    }
}

void Rfc2217Line::receiveRaw(std::span<const uint8_t> raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        const uint8_t b = raw[i];
        switch (parse_) {
            case Parse::Data:
                if (b == kIac) {
                    parse_ = Parse::Iac;
                } else {
                    // Without BINARY the server's direction is Telnet's NVT,
                    // where a bare CR travels as CR NUL: that NUL is padding.
                    const bool padding = crBeforeNul_ && b == 0;
                    crBeforeNul_ = b == '\r' && !them_[kBinary].on;
                    if (!padding) deliver(b);
                }
                break;
            case Parse::Iac:
                parse_ = Parse::Data;
                if (b == kIac) {
                    crBeforeNul_ = false;
                    deliver(b);
                } else if (b == kSb) {
                    sb_.clear();
                    sbOverflow_ = false;
                    parse_ = Parse::Sb;
                } else if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    parse_ = Parse::Verb;
                }
                // NOP, GA, a stray SE and the rest carry nothing for a serial line.
                break;
            case Parse::Verb:
                negotiate(verb_, b);
                parse_ = Parse::Data;
                break;
            case Parse::Sb:
                if (b == kIac) {
                    parse_ = Parse::SbIac;
                } else if (sb_.size() < kSubnegotiationLimit) {
                    sb_.push_back(b);
                } else {
                    sbOverflow_ = true;
                }
                break;
            case Parse::SbIac:
                if (b == kIac) {
                    if (sb_.size() < kSubnegotiationLimit) {
                        sb_.push_back(b);
                    } else {
                        sbOverflow_ = true;
                    }
                    parse_ = Parse::Sb;
                } else if (b == kSe) {
                    if (!sbOverflow_) subnegotiation();
                    parse_ = Parse::Data;
                } else {
                    // A server that forgot IAC SE: drop the subnegotiation and
                    // read the byte as the command it starts.
                    parse_ = Parse::Iac;
                    --i;
                }
                break;
        }
    }
}

void Rfc2217Line::subnegotiation() {
    if (sb_.size() < 3 || sb_[0] != kComPort) return;
    // The answers to our settings (101 to 105) tell what the server's port
    // took; the UART keeps pacing at what the driver programmed either way,
    // so they change nothing here.
    if (sb_[1] == comport::kServerOffset + comport::kNotifyModemState) modemState(sb_[2]);
}

void Rfc2217Line::modemState(uint8_t msr) {
    const uint8_t now = msr & 0xF0;
    if (modem_ || !modemQueue_.empty()) {
        // A delta bit for a line that reads as it did before: it changed and
        // changed back; the UART sees the pulse as two states.
        uint8_t last = modemQueue_.empty() ? *modem_ : modemQueue_.back();
        uint8_t between = now;
        constexpr std::array<std::pair<uint8_t, uint8_t>, 3> kDeltas = {
            {{comport::kDeltaCts, comport::kCts}, {comport::kDeltaDsr, comport::kDsr}, {comport::kDeltaDcd, comport::kDcd}}};
        for (auto [delta, line] : kDeltas) {
            if ((msr & delta) && (last & line) == (now & line)) between ^= line;
        }
        // The trailing-edge bit: RI went from on to off.
        if ((msr & comport::kTrailingRi) && !(now & comport::kRi) && !(last & comport::kRi)) between |= comport::kRi;
        if (between != now) modemQueue_.push_back(between);
    }
    modemQueue_.push_back(now);
    while (modemQueue_.size() > kModemQueueLimit) modemQueue_.pop_front();
}

ModemInputs Rfc2217Line::remoteInputs() {
    if (!modemQueue_.empty()) {
        modem_ = modemQueue_.front();
        modemQueue_.pop_front();
    }
    // Nothing reported (the server refused the option or never notifies):
    // such a server has no lines to offer, as a pty has none, and the line
    // reads as on.
    if (!modem_) return ModemInputs{true, true, false, true};
    ModemInputs in;
    in.cts = *modem_ & comport::kCts;
    in.dsr = *modem_ & comport::kDsr;
    in.ri = *modem_ & comport::kRi;
    in.dcd = *modem_ & comport::kDcd;
    return in;
}

bool Rfc2217Line::eventPending() const {
    if (NetLine::eventPending()) return true;
    if (modemQueue_.size() <= 1) {
        unheeded_ = 0;
        return false;
    }
    // A state waiting behind another: the UART should look again at once.
    // In loopback it does not look at the line at all; then only the latest
    // state is kept, rather than waking for ever.
    if (++unheeded_ > 3) {
        modemQueue_.erase(modemQueue_.begin(), modemQueue_.end() - 1);
        unheeded_ = 0;
        return false;
    }
    return true;
}

void Rfc2217Line::sendData(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() + 4);
    for (uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    sendRaw(out);
}

void Rfc2217Line::configure(const LineSettings& settings) {
    std::lock_guard lock(mutex_);
    wantedSettings_ = settings;
    sendControlState();
}

void Rfc2217Line::setOutputs(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    wantedDtr_ = dtr;
    wantedRts_ = rts;
    sendControlState();
}

void Rfc2217Line::sendControlState() {
    using namespace comport;
    // Commands before the server's DO would be data to a server that never
    // agrees; they wait until it does.
    if (!us_[kComPort].on || !connected()) return;
    if (!preambleSent_) {
        preambleSent_ = true;
        // What the server's port received before this run is not for us.
        // Its transmit buffer is left alone: what it holds is the end of the
        // run before this one (the closing EOTs of an upload, say), still on
        // its way to the register, and discarding it would lose that run's
        // result although the run reported success.
        const uint8_t purge[] = {kPurgeReceive};
        sendCommand(kPurgeData, purge);
        // The driver does its own flow control by DSR and CTS.
        const uint8_t noFlow[] = {kNoFlowControl};
        sendCommand(kSetControl, noFlow);
        // Line-state notifications come apart from the bytes they belong to,
        // so they could not mark the right byte; modem states fill the MSR.
        const uint8_t noLineState[] = {0};
        sendCommand(kSetLineStateMask, noLineState);
        const uint8_t allModem[] = {0xFF};
        sendCommand(kSetModemStateMask, allModem);
    }
    if (wantedSettings_) {
        const LineSettings& w = *wantedSettings_;
        const LineSettings* s = sentSettings_ ? &*sentSettings_ : nullptr;
        // Baud 0 would ask the server for its rate instead of setting one.
        if (w.baud > 0 && (!s || s->baud != w.baud)) {
            const uint32_t b = uint32_t(w.baud);
            const uint8_t value[] = {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
            sendCommand(kSetBaudRate, value);
        }
        if (!s || s->dataBits != w.dataBits) {
            const uint8_t value[] = {uint8_t(w.dataBits)};
            sendCommand(kSetDataSize, value);
        }
        if (!s || s->parity != w.parity) {
            const uint8_t value[] = {ParityCode(w.parity)};
            sendCommand(kSetParity, value);
        }
        if (!s || StopCode(*s) != StopCode(w)) {
            const uint8_t value[] = {StopCode(w)};
            sendCommand(kSetStopSize, value);
        }
        if (sentBreak_.value_or(false) != w.breakOn) {
            const uint8_t value[] = {w.breakOn ? kBreakOn : kBreakOff};
            sendCommand(kSetControl, value);
        }
        sentBreak_ = w.breakOn;
        sentSettings_ = w;
    }
    if (wantedDtr_ && sentDtr_ != wantedDtr_) {
        const uint8_t value[] = {*wantedDtr_ ? kDtrOn : kDtrOff};
        sendCommand(kSetControl, value);
        sentDtr_ = wantedDtr_;
    }
    if (wantedRts_ && sentRts_ != wantedRts_) {
        const uint8_t value[] = {*wantedRts_ ? kRtsOn : kRtsOff};
        sendCommand(kSetControl, value);
        sentRts_ = wantedRts_;
    }
}

}  // namespace tavcom::platform
