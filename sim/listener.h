// The simulator on the network: a 127.0.0.1 listener for one PC at a time,
// and the server side of Telnet's COM-PORT-OPTION (RFC 2217) for
// --listen rfc2217:PORT. The register's own line has no settings to change:
// what the PC asks for is acknowledged and noted in the trace; the rate the
// PC last asked for is kept, for a register fixed at one rate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavcom::sim {

// What --listen names: "tcp:PORT" or "rfc2217:PORT" (PORT 0: any free port).
struct ListenAddress {
    bool telnet = false;
    int port = 0;
};
bool ParseListen(std::string_view text, ListenAddress* where);

// A listening socket on 127.0.0.1; -1 and errno on failure. *port receives
// the port actually bound.
int ListenLoopback(int port, int* boundPort);

// What the server reports of the register's DSR and CTS.
enum class ModemLines {
    On,        // a register that is running
    Off,       // a register that is off, or a port that cannot see its lines (ser2net on a pty)
    FollowPc,  // a loopback plug: DTR wired to DSR, RTS to CTS
};

// The server's half of Telnet with the COM-PORT-OPTION. Feed it what comes
// off the socket; it hands back the line's data and queues its own answers
// for the socket.
class ComPortServer {
public:
    // note: one readable line per setting the PC programs, for the trace.
    explicit ComPortServer(std::function<void(const std::string&)> note = {},
                           ModemLines lines = ModemLines::On);

    // What the server says first, on a new connection.
    std::string greeting();
    // Takes raw bytes from the socket; returns the line data among them.
    std::string receive(std::string_view raw);
    // Line data for the socket (0xFF doubled).
    static std::string escape(std::string_view data);
    // Answers and notifications waiting for the socket; taken once.
    std::string takeReplies();

    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    // The rate of the PC's last SET-BAUDRATE; 0 before it sent one.
    uint32_t baud() const { return baud_; }
    // NOTIFY-MODEMSTATE's lines: DSR and CTS (carrier and ring stay off).
    static constexpr uint8_t kDsr = 0x20;
    static constexpr uint8_t kCts = 0x10;
    static constexpr uint8_t kDeltaDsr = 0x02;
    static constexpr uint8_t kDeltaCts = 0x01;
    // The lines as the PC reads them now.
    uint8_t modemState() const;

private:
    void negotiate(uint8_t verb, uint8_t option);
    void subnegotiation();
    void reply(uint8_t command, std::string_view value);
    void option(uint8_t verb, uint8_t option);
    void notifyModemState(uint8_t deltas = 0);

    std::function<void(const std::string&)> note_;
    std::string replies_;
    enum class Parse { Data, Iac, Verb, Sb, SbIac } parse_ = Parse::Data;
    uint8_t verb_ = 0;
    std::string sb_;
    std::array<bool, 256> weOn_{}, theyOn_{}, weAsked_{}, theyAsked_{};
    bool notified_ = false;
    uint8_t modemMask_ = 0xFF;
    bool dtr_ = false, rts_ = false;
    uint32_t baud_ = 0;
    ModemLines lines_ = ModemLines::On;
};

}  // namespace tavcom::sim
