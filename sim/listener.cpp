/*
 * Opens a TCP socket on loopback and runs the server half of Telnet over bytes that the caller
 * moves; ComPortServer touches no socket itself. receive() takes the stream apart one byte at a
 * time, returns the line data, and passes option requests to negotiate() and finished COM-PORT
 * blocks to subnegotiation(). Both queue their answers in replies_, so the caller has to send what
 * takeReplies() returns after each receive(). greeting() belongs before the first receive(),
 * because it marks our requests as pending and the PC's answers are judged by those marks.
 */
#include "sim/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavcom::sim {
namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSga = 3, kComPort = 44;
// An answer carries the client's command number plus 100: command 1 comes back as 101, and the
// modem state goes out as 107.
constexpr uint8_t kServerOffset = 100;
// Bytes past this limit are dropped, so a block that never ends cannot grow sb_ without bound.
constexpr size_t kSubnegotiationLimit = 64;

// kComPort is missing on purpose: negotiate() accepts it when the PC offers it (WILL) but refuses
// to take that role itself (DO).
bool Supported(uint8_t option) { return option == kBinary || option == kSga; }

std::string ParityName(uint8_t code) {
    switch (code) {
    case 1: return "none";
    case 2: return "odd";
    case 3: return "even";
    case 4: return "mark";
    case 5: return "space";
    default: return "query";
    }
}

std::string ControlName(uint8_t code) {
    switch (code) {
    case 1: return "no flow control";
    case 5: return "break on";
    case 6: return "break off";
    case 8: return "DTR on";
    case 9: return "DTR off";
    case 11: return "RTS on";
    case 12: return "RTS off";
    default: return "control " + std::to_string(code);
    }
}

}  // namespace

// On false, *where may already be partly changed. PORT must be one to five digits, which keeps
// atoi within int; "tcp:70000" passes the digit test and fails only at the last comparison.
bool ParseListen(std::string_view text, ListenAddress* where) {
    std::string_view port;
    if (text.starts_with("tcp:")) {
        where->telnet = false;
        port = text.substr(4);
    } else if (text.starts_with("rfc2217:")) {
        where->telnet = true;
        port = text.substr(8);
    } else {
        return false;
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    where->port = std::atoi(std::string(port).c_str());
    return where->port <= 65535;
}

int ListenLoopback(int port, int* boundPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a restarted simulator bind the same port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // tests and demonstrations only: never the network
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    // getsockname overwrites the address with the real one, which is how the port the system
    // picked for port 0 becomes known.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // close() may change errno, and the caller is promised the errno of the call that failed.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    *boundPort = ntohs(a.sin_port);
    return fd;
}

ComPortServer::ComPortServer(std::function<void(const std::string&)> note, ModemLines lines)
    : note_(std::move(note)), lines_(lines) {}

// Only FollowPc looks at dtr_ and rts_: DTR on with RTS off gives 0x20.
uint8_t ComPortServer::modemState() const {
    switch (lines_) {
    case ModemLines::On: return kDsr | kCts;
    case ModemLines::Off: return 0;
    case ModemLines::FollowPc: return static_cast<uint8_t>((dtr_ ? kDsr : 0) | (rts_ ? kCts : 0));
    }
    return 0;
}

void ComPortServer::notifyModemState(uint8_t deltas) {
    reply(kServerOffset + 7, std::string(1, static_cast<char>((modemState() | deltas) & modemMask_)));
}

void ComPortServer::option(uint8_t verb, uint8_t opt) {
    replies_ += static_cast<char>(kIac);
    replies_ += static_cast<char>(verb);
    replies_ += static_cast<char>(opt);
}

std::string ComPortServer::greeting() {
    // The PC is asked to be the option's client; binary both ways, so that CR
    // and 0xFF cross unchanged.
    option(kDo, kComPort);
    // With the mark set, negotiate() takes the PC's WILL or DO as the answer to this request and
    // sends nothing back.
    theyAsked_[kComPort] = true;
    for (uint8_t o : {kBinary, kSga}) {
        option(kWill, o);
        weAsked_[o] = true;
        option(kDo, o);
        theyAsked_[o] = true;
    }
    return takeReplies();
}

std::string ComPortServer::escape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        out += c;
        if (static_cast<uint8_t>(c) == kIac) out += c;
    }
    return out;
}

std::string ComPortServer::takeReplies() {
    std::string out;
    out.swap(replies_);
    return out;
}

// Only the value is escaped: a 0xFF in it would otherwise read as the start of the closing IAC SE.
void ComPortServer::reply(uint8_t command, std::string_view value) {
    replies_ += static_cast<char>(kIac);
    replies_ += static_cast<char>(kSb);
    replies_ += static_cast<char>(kComPort);
    replies_ += static_cast<char>(command);
    replies_ += escape(value);
    replies_ += static_cast<char>(kIac);
    replies_ += static_cast<char>(kSe);
}

// No answer to what is already in force or to the refusal of our own
// request, so that two sides never answer each other for ever.
void ComPortServer::negotiate(uint8_t verb, uint8_t opt) {
    if (verb == kWill) {
        if (Supported(opt) || opt == kComPort) {
            if (!theyOn_[opt] && !theyAsked_[opt]) option(kDo, opt);
            theyOn_[opt] = true;
            // notified_ stays set, so a repeated WILL does not send the state again.
            if (opt == kComPort && !notified_) {
                // The PC learns the register's lines as soon as it is a client.
                notified_ = true;
                notifyModemState();
            }
        } else {
            option(kDont, opt);
        }
        theyAsked_[opt] = false;
    } else if (verb == kWont) {
        // A WONT for an option that was not on only clears the pending mark; it is the refusal
        // that must stay unanswered.
        if (theyOn_[opt]) option(kDont, opt);
        theyOn_[opt] = theyAsked_[opt] = false;
    } else if (verb == kDo) {
        if (Supported(opt)) {
            if (!weOn_[opt] && !weAsked_[opt]) option(kWill, opt);
            weOn_[opt] = true;
        } else {
            option(kWont, opt);
        }
        weAsked_[opt] = false;
    } else if (verb == kDont) {
        if (weOn_[opt]) option(kWont, opt);
        weOn_[opt] = weAsked_[opt] = false;
    }
}

void ComPortServer::subnegotiation() {
    // The first byte is the option and the second the command, so anything shorter has nothing to
    // act on.
    if (sb_.size() < 2 || static_cast<uint8_t>(sb_[0]) != kComPort) return;
    const uint8_t command = static_cast<uint8_t>(sb_[1]);
    const std::string value = sb_.substr(2);
    const uint8_t v = value.empty() ? 0 : static_cast<uint8_t>(value[0]);
    // Taken before the switch changes dtr_ or rts_, so that the lines that moved can be found
    // afterwards.
    const uint8_t before = modemState();
    char text[64];
    switch (command) {
    case 1: {  // SET-BAUDRATE: four bytes, network order
        if (value.size() < 4) return;
        uint32_t baud = 0;
        // The cast stops a byte of 0x80 or more from being sign-extended over the higher bits. 00
        // 00 25 80 gives 0x2580, which is 9600.
        for (int i = 0; i < 4; ++i) baud = baud << 8 | static_cast<uint8_t>(value[i]);
        std::snprintf(text, sizeof text, "NET SET-BAUDRATE %u", baud);
        if (baud != 0) baud_ = baud;  // 0 only asks what the rate is
        break;
    }
    case 2: std::snprintf(text, sizeof text, "NET SET-DATASIZE %u", v); break;
    case 3: std::snprintf(text, sizeof text, "NET SET-PARITY %s", ParityName(v).c_str()); break;
    case 4: std::snprintf(text, sizeof text, "NET SET-STOPSIZE %s", v == 3 ? "1.5" : std::to_string(v).c_str()); break;
    case 5:
        if (v == 8 || v == 9) dtr_ = v == 8;
        if (v == 11 || v == 12) rts_ = v == 11;
        std::snprintf(text, sizeof text, "NET SET-CONTROL %s", ControlName(v).c_str());
        break;
    case 7:  // a client asking for the modem state
        // The notification is itself the answer, so neither an acknowledgement nor a trace line
        // follows.
        notifyModemState();
        return;
    case 10: std::snprintf(text, sizeof text, "NET SET-LINESTATE-MASK %02X", v); break;
    case 11:
        modemMask_ = v;
        std::snprintf(text, sizeof text, "NET SET-MODEMSTATE-MASK %02X", v);
        break;
    case 12: std::snprintf(text, sizeof text, "NET PURGE-DATA %u", v); break;
    default: return;
    }
    // The answer repeats what was set: this register's line takes anything.
    reply(static_cast<uint8_t>(kServerOffset + command), value);
    // Sent after the acknowledgement and already filtered by the new mask.
    if (command == 11) notifyModemState();
    const uint8_t now = modemState();
    // Only FollowPc can get here with a difference. DTR going on takes the state from 0 to 0x20,
    // so the PC receives 0x20 | 0x02 = 0x22.
    if (command == 5 && now != before) {
        // On a loopback plug the PC's own DTR and RTS come back as DSR and CTS.
        notifyModemState(static_cast<uint8_t>(((now ^ before) & kDsr ? kDeltaDsr : 0) |
                                              ((now ^ before) & kCts ? kDeltaCts : 0)));
    }
    // Calling an empty std::function throws, and the default constructor argument is an empty one.
    if (note_) note_(text);
}

// parse_, verb_ and sb_ outlive the call, so a command split between two reads is still
// recognized. 41 FF FF 42 returns 41 FF 42.
std::string ComPortServer::receive(std::string_view raw) {
    std::string data;
    for (char ch : raw) {
        const uint8_t b = static_cast<uint8_t>(ch);
        switch (parse_) {
        case Parse::Data:
            if (b == kIac) {
                parse_ = Parse::Iac;
            } else {
                data += ch;
            }
            break;
        case Parse::Iac:
            // Back to data unless a branch below says otherwise; this drops two-byte commands such
            // as NOP.
            parse_ = Parse::Data;
            if (b == kIac) {
                data += ch;
            } else if (b == kSb) {
                sb_.clear();
                parse_ = Parse::Sb;
            } else if (b >= kWill && b <= kDont) {
                verb_ = b;
                parse_ = Parse::Verb;
            }
            break;
        case Parse::Verb:
            negotiate(verb_, b);
            parse_ = Parse::Data;
            break;
        case Parse::Sb:
            if (b == kIac) {
                parse_ = Parse::SbIac;
            } else if (sb_.size() < kSubnegotiationLimit) {
                sb_ += ch;
            }
            break;
        case Parse::SbIac:
            if (b == kIac) {
                if (sb_.size() < kSubnegotiationLimit) sb_ += ch;
                parse_ = Parse::Sb;
            } else {
                // Any byte but SE or a doubled IAC abandons the block unread.
                if (b == kSe) subnegotiation();
                parse_ = Parse::Data;
            }
            break;
        }
    }
    return data;
}

}  // namespace tavcom::sim
