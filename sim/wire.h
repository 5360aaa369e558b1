// What a line does to bytes sent at one rate and received at another: the
// register fixed at its rate (--rate) and a PC set to a different one.
#pragma once

#include <string>
#include <string_view>

namespace tavcom::sim {

// The rates a register of this kind can be set to.
bool IsRegisterRate(int baud);

// What a receiver hears of bytes that a sender puts on the line back to back.
struct HeardBytes {
    std::string bytes;   // the 7 data bits of every character the receiver framed
    std::string clean;   // those of them framed without a line error
    int lineErrors = 0;  // how many had a bad stop bit or parity
};

// Both sides framed 7O1 (start bit, 7 data bits, odd parity, stop bit). The
// sender's waveform is sampled as a UART does: a start bit is a low line,
// checked again half a bit later; the data, parity and stop bits are sampled
// in the middle of their bit times; after a character the receiver looks for
// the next low line from its stop-bit sample on, so a line still low there
// starts the next character at once (how a 16550 resynchronises after a
// framing error). At equal rates the bytes arrive unchanged (7 bits).
// Deterministic: the same bytes and rates always give the same answer.
HeardBytes HearAtRate(std::string_view sent, int sentBaud, int heardBaud);

}  // namespace tavcom::sim
