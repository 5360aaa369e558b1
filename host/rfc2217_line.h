// A serial line behind a device server that speaks Telnet with the
// COM-PORT-OPTION (rfc2217:HOST:PORT): the line settings, DTR, RTS and break
// the driver programs go to the server's port, and the server's notifications
// of CTS, DSR, RI and DCD come back into the UART's MSR.
#pragma once

#include <array>
#include <optional>

#include "host/net_line.h"

namespace tavcom::platform {

namespace telnet {
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSga = 3, kComPort = 44;
}  // namespace telnet

namespace comport {
// Client to server; the server answers with the same command plus 100.
constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5;
constexpr uint8_t kNotifyLineState = 6, kNotifyModemState = 7;
constexpr uint8_t kSetLineStateMask = 10, kSetModemStateMask = 11, kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;

constexpr uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
constexpr uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
constexpr uint8_t kNoFlowControl = 1, kBreakOn = 5, kBreakOff = 6, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11,
                  kRtsOff = 12;
// PURGE-DATA: the access server's receive buffer (what the device received
// and the server has not yet sent us).
constexpr uint8_t kPurgeReceive = 1;

// NOTIFY-MODEMSTATE: the MSR's own layout.
constexpr uint8_t kDeltaCts = 0x01, kDeltaDsr = 0x02, kTrailingRi = 0x04, kDeltaDcd = 0x08;
constexpr uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80;
}  // namespace comport

// IAC SB COM-PORT-OPTION command value IAC SE, with every 0xFF of the value doubled.
std::vector<uint8_t> ComPortCommand(uint8_t command, std::span<const uint8_t> value);

class Rfc2217Line : public NetLine {
public:
    // As NetLine::open; then waits briefly for the server to answer the
    // option and report its modem lines, so that the driver's first look at
    // DSR and CTS sees the server's word.
    static std::unique_ptr<Rfc2217Line> open(const std::string& name, const std::string& address, bool local,
                                             std::string& error);
    // Over a socket already connected; sends the opening negotiation, waits
    // for nothing (tests).
    static std::unique_ptr<Rfc2217Line> adopt(UniqueFd socket, bool local);

    void configure(const LineSettings& settings) override;
    void setOutputs(bool dtr, bool rts) override;
    std::string serverName() override { return local_ ? std::string() : name_; }
    bool reportsModemLines() override { return !local_; }

    // The server has agreed to the option / refused it.
    bool comPortAgreed();
    bool comPortRefused();

protected:
    void receiveRaw(std::span<const uint8_t> raw) override;
    void sendData(std::span<const uint8_t> bytes) override;
    ModemInputs remoteInputs() override;
    bool eventPending() const override;

private:
    Rfc2217Line(UniqueFd socket, bool local);
    void start();  // the opening requests

    // Telnet option negotiation, one side of one option.
    struct Side {
        bool wanted = false;     // we would have it on
        bool requested = false;  // asked, no answer yet
        bool on = false;
    };
    void negotiate(uint8_t verb, uint8_t option);
    void sendOption(uint8_t verb, uint8_t option);
    void subnegotiation();
    void modemState(uint8_t msr);
    // Sends whatever of the wanted settings, outputs and break the server has
    // not been told yet (once the option is agreed).
    void sendControlState();
    void sendCommand(uint8_t command, std::span<const uint8_t> value);

    enum class Parse { Data, Iac, Verb, Sb, SbIac };
    Parse parse_ = Parse::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sb_;
    bool sbOverflow_ = false;
    // The last data byte was a CR that came while the server's direction was
    // not binary: a NUL next is its padding (commands in between do not count).
    bool crBeforeNul_ = false;

    std::array<Side, 256> us_{};    // options on our side (WILL / DO from the server)
    std::array<Side, 256> them_{};  // options on the server's side (DO / WILL from the server)
    bool comRefused_ = false;
    bool preambleSent_ = false;

    std::optional<LineSettings> wantedSettings_;
    std::optional<LineSettings> sentSettings_;
    std::optional<bool> wantedDtr_, wantedRts_, sentDtr_, sentRts_;
    std::optional<bool> sentBreak_;

    // Modem states reported but not yet seen by the UART, oldest first: a
    // line that changed and changed back between two looks still shows both
    // edges (the delta bits of the notification say it happened).
    mutable std::deque<uint8_t> modemQueue_;
    mutable int unheeded_ = 0;  // looks asked for that did not take a state
    std::optional<uint8_t> modem_;  // the state the UART saw last
};

}  // namespace tavcom::platform
