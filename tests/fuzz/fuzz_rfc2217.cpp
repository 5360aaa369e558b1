// What a device server sends to the RFC 2217 client: Telnet option
// negotiation, subnegotiations, COM-PORT-OPTION answers and notifications,
// line data with doubled IACs, cut into reads at any byte, with the driver's
// own calls (a look at the modem lines, reads, settings, outputs, writes)
// between the reads. The client's answers go to the other end of a socket
// pair and are checked there.
//
// Input: byte 0, bit 0: the lines are local (DSR, CTS and DCD on while
// connected). Then steps, each starting with one byte s:
//   s < 0x80    the next s + 1 bytes, as one read from the socket
//   s >= 0x80   a driver call, by s & 7: 0 and 7 a look at the modem lines,
//               1 read what the UART may take, 2 configure (two more bytes:
//               rate, then the frame), 3 setOutputs (DTR bit 3, RTS bit 4),
//               4 write (one byte n, then n bytes), 5 waitEvent(0), 6 ask
//               whether the option was agreed or refused
//
// Properties beyond "no crash, no bad memory access", measured against a
// decoder of the stream's own (RFC 854, 855, 2217):
//  - the UART gets the stream's line data exactly: every byte outside a Telnet
//    command, IAC IAC as one 0xFF, the NUL after a CR dropped while the server
//    has not said WILL BINARY, in order, nothing lost, nothing invented;
//  - once the UART has looked often enough, the modem lines read as the last
//    state the server notified (on when local, or when none came);
//  - the option counts as agreed exactly while the server's last word on it
//    was DO, and as refused once it said DONT;
//  - what the client sends is well-formed Telnet: WILL and DO only for the
//    options it uses, COM-PORT-OPTION commands (client commands, values with
//    0xFF doubled) only once the server has agreed, and the driver's data
//    with every 0xFF doubled;
//  - no negotiation loop: besides its five opening requests the client sends
//    at most one option command per option command it received.
#include <fcntl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/rfc2217_line.h"
#include "tests/fuzz/fuzz_register.h"

using namespace tavcom;
using platform::LineSettings;
using platform::ModemInputs;
using platform::Parity;
using platform::Rfc2217Line;
using platform::UniqueFd;
using fuzz::Fail;

namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t kComPort = 44, kBinary = 0, kSga = 3;
constexpr uint8_t kNotifyModemState = 107;
// The longest subnegotiation the client keeps; a longer one is dropped whole.
constexpr size_t kSubnegotiationLimit = 64;
// Looks after which every reported state has reached the UART.
constexpr int kSettleLooks = 32;
constexpr int kOpeningRequests = 5;

// The server's stream as it should be read.
class ServerStream {
public:
    void take(uint8_t b) {
        switch (state_) {
        case State::Data:
            if (b == IAC) {
                state_ = State::Iac;
            } else {
                // Not binary, the server's CR travels as CR NUL: the NUL is padding.
                const bool padding = crBeforeNul_ && b == 0;
                crBeforeNul_ = b == '\r' && !serverBinary_;
                if (!padding) data.push_back(b);
            }
            return;
        case State::Iac:
            command(b);
            return;
        case State::Verb:
            ++optionCommands;
            if (b == kComPort && verb_ == DO) comPortOn = true, sawDo = true;
            if (b == kComPort && verb_ == DONT) comPortOn = false, refused = true;
            if (b == kBinary && (verb_ == WILL || verb_ == WONT)) serverBinary_ = verb_ == WILL;
            state_ = State::Data;
            return;
        case State::Sb:
            if (b == IAC) {
                state_ = State::SbIac;
            } else {
                keep(b);
            }
            return;
        case State::SbIac:
            if (b == IAC) {
                keep(IAC);
                state_ = State::Sb;
            } else if (b == SE) {
                finish();
                state_ = State::Data;
            } else {
                // IAC and anything else ends the subnegotiation unfinished;
                // the pair is the command it starts.
                command(b);
            }
            return;
        }
    }

    std::vector<uint8_t> data;
    std::optional<uint8_t> lastModem;
    int optionCommands = 0;
    bool comPortOn = false;
    bool refused = false;
    bool sawDo = false;  // a DO for the option since the flag was last cleared

private:
    enum class State { Data, Iac, Verb, Sb, SbIac };
    void command(uint8_t b) {
        state_ = State::Data;
        if (b == IAC) {
            crBeforeNul_ = false;
            data.push_back(IAC);
        } else if (b == SB) {
            sb_.clear();
            overlong_ = false;
            state_ = State::Sb;
        } else if (b >= WILL) {
            verb_ = b;
            state_ = State::Verb;
        }
    }
    void keep(uint8_t b) {
        if (sb_.size() < kSubnegotiationLimit) {
            sb_.push_back(b);
        } else {
            overlong_ = true;
        }
    }
    void finish() {
        if (overlong_ || sb_.size() < 3 || sb_[0] != kComPort) return;
        if (sb_[1] == kNotifyModemState) lastModem = sb_[2];
    }

    State state_ = State::Data;
    bool serverBinary_ = false;  // the server has said WILL BINARY, not WONT since
    bool crBeforeNul_ = false;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sb_;
    bool overlong_ = false;
};

// What the client sends, read as the server would.
class ClientOutput {
public:
    void take(uint8_t b, bool comPortAllowed) {
        switch (state_) {
        case State::Data:
            if (b == IAC) {
                state_ = State::Iac;
            } else {
                data.push_back(b);
            }
            return;
        case State::Iac:
            if (b == IAC) {
                data.push_back(IAC);
                state_ = State::Data;
            } else if (b == SB) {
                if (!comPortAllowed) Fail("a COM-PORT-OPTION command before the server agreed");
                sb_.clear();
                state_ = State::Sb;
            } else if (b >= WILL) {
                verb_ = b;
                state_ = State::Verb;
            } else {
                Fail("the client sent IAC and a command it has no use for");
            }
            return;
        case State::Verb:
            ++optionCommands;
            if ((verb_ == WILL || verb_ == DO) && b != kComPort && b != kBinary && b != kSga)
                Fail("the client asked for an option it does not use");
            state_ = State::Data;
            return;
        case State::Sb:
            if (b == IAC) {
                state_ = State::SbIac;
            } else {
                sb_.push_back(b);
            }
            return;
        case State::SbIac:
            if (b == IAC) {
                sb_.push_back(IAC);
                state_ = State::Sb;
            } else if (b == SE) {
                if (sb_.size() < 2 || sb_[0] != kComPort || sb_[1] < 1 || sb_[1] > 12)
                    Fail("a subnegotiation that is no client COM-PORT-OPTION command");
                state_ = State::Data;
            } else {
                Fail("an IAC inside a subnegotiation value that is not doubled");
            }
            return;
        }
    }
    bool betweenCommands() const { return state_ == State::Data; }

    std::vector<uint8_t> data;
    int optionCommands = 0;

private:
    enum class State { Data, Iac, Verb, Sb, SbIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sb_;
};

class Run {
public:
    Run(UniqueFd peer, std::unique_ptr<Rfc2217Line> line, bool local)
        : peer_(std::move(peer)), line_(std::move(line)), local_(local) {}
    ~Run() {
        line_.reset();  // before the peer: its last bytes find the socket open
    }

    void feed(std::span<const uint8_t> raw) {
        stream_.sawDo = false;
        const bool before = stream_.comPortOn;
        for (uint8_t b : raw) stream_.take(b);
        line_->feedReceived(raw);
        drain(before || stream_.sawDo);
    }

    void call(uint8_t step, std::span<const uint8_t>& rest) {
        switch (step & 7) {
        case 1: readData(); break;
        case 2: {
            static constexpr int32_t kRates[] = {0, 300, 1200, 9600, 19200, 115200, 255, 0x7FFFFFFF};
            const uint8_t rate = take(rest), frame = take(rest);
            LineSettings s;
            s.baud = kRates[rate % std::size(kRates)];
            s.dataBits = 5 + (frame & 3);
            s.parity = static_cast<Parity>((frame >> 2) % 5);
            s.stopBits = 1 + ((frame >> 5) & 1);
            s.breakOn = (frame >> 6) & 1;
            line_->configure(s);
            break;
        }
        case 3: line_->setOutputs(step & 0x08, step & 0x10); break;
        case 4: {
            const size_t n = std::min<size_t>(take(rest), rest.size());
            line_->write(rest.first(n));
            written_.insert(written_.end(), rest.begin(), rest.begin() + ptrdiff_t(n));
            rest = rest.subspan(n);
            break;
        }
        case 5: (void)line_->waitEvent(0); break;
        case 6:
            if (line_->comPortAgreed() != stream_.comPortOn) Fail("agreement is not the server's last word");
            if (line_->comPortRefused() != stream_.refused) Fail("a refusal lost or invented");
            break;
        default: (void)line_->inputs(); break;
        }
        drain(stream_.comPortOn);
    }

    void finish() {
        readData();
        if (got_ != stream_.data) Fail("the line data differs from the stream's");
        ModemInputs in{};
        for (int i = 0; i < kSettleLooks; ++i) in = line_->inputs();
        ModemInputs want{true, true, false, true};
        if (!local_ && stream_.lastModem) {
            const uint8_t msr = *stream_.lastModem;
            want = ModemInputs{(msr & 0x10) != 0, (msr & 0x20) != 0, (msr & 0x40) != 0, (msr & 0x80) != 0};
        }
        if (in.cts != want.cts || in.dsr != want.dsr || in.ri != want.ri || in.dcd != want.dcd)
            Fail("the modem lines do not settle at the last state notified");
        if (line_->comPortAgreed() != stream_.comPortOn) Fail("agreement is not the server's last word");
        drain(stream_.comPortOn);
        if (!out_.betweenCommands()) Fail("the client stopped in the middle of a command");
        if (out_.data != written_) Fail("the data written differs from what the server reads");
        if (out_.optionCommands > kOpeningRequests + stream_.optionCommands) Fail("a negotiation loop");
    }

private:
    static uint8_t take(std::span<const uint8_t>& rest) {
        if (rest.empty()) return 0;
        const uint8_t b = rest.front();
        rest = rest.subspan(1);
        return b;
    }
    void readData() {
        uint8_t buf[256];
        while (size_t n = line_->read(buf)) {
            got_.insert(got_.end(), buf, buf + n);
            if (got_.size() > stream_.data.size()) Fail("more line data than the stream holds");
        }
    }
    void drain(bool comPortAllowed) {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            for (ssize_t i = 0; i < n; ++i) out_.take(buf[i], comPortAllowed);
        }
    }

    UniqueFd peer_;
    std::unique_ptr<Rfc2217Line> line_;
    const bool local_;
    ServerStream stream_;
    ClientOutput out_;
    std::vector<uint8_t> got_;
    std::vector<uint8_t> written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Fail("no socket pair");
    UniqueFd ours(sv[0]), peer(sv[1]);
    const bool local = data[0] & 1;
    auto line = Rfc2217Line::adopt(std::move(ours), local);
    Run run(std::move(peer), std::move(line), local);
    run.feed({});  // the opening requests

    std::span<const uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const uint8_t step = rest.front();
        rest = rest.subspan(1);
        if (step < 0x80) {
            const size_t n = std::min<size_t>(size_t(step) + 1, rest.size());
            run.feed(rest.first(n));
            rest = rest.subspan(n);
        } else {
            run.call(step, rest);
        }
    }
    run.finish();
    return 0;
}
