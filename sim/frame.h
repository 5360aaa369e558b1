// The data frame and the control bytes as the register sees them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavcom::sim {

namespace ctl {
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;  // first byte of a selection message
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ENQ = 0x05;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t CR = 0x0D;
inline constexpr uint8_t NAK = 0x15;
}  // namespace ctl

// Two's complement of the byte sum of sequence digit and text.
uint8_t FrameChecksum(std::string_view seqAndText);
std::string ChecksumDigits(uint8_t sum, bool lowercase = false);

struct FrameFaults {
    bool badChecksum = false;  // checksum off by one
    bool lowercase = false;    // checksum digits in lowercase
};

// STX, seq, text, checksum, CR.
std::string BuildFrame(char seq, std::string_view text, FrameFaults faults = {});

// A received frame: the bytes between STX and CR.
struct ReceivedFrame {
    char seq = 0;
    std::string text;   // without sequence digit and checksum
    bool ok = false;
    std::string problem;  // why it is refused
};
ReceivedFrame CheckFrameBody(std::string_view body);

// Readable form of line bytes: control bytes as <EOT>, other non-printables
// as <xx>.
std::string NameBytes(std::string_view bytes);

}  // namespace tavcom::sim
