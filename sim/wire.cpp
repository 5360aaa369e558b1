#include "sim/wire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace tavcom::sim {
namespace {

constexpr std::array<int, 7> kRegisterRates = {300, 600, 1200, 2400, 4800, 9600, 19200};

constexpr int kDataBits = 7;
constexpr int kFrameBits = 10;  // start, 7 data, parity, stop
constexpr int kParityBit = 1 + kDataBits;
constexpr int kStopBit = kParityBit + 1;

// One character's bits in line order, as a line level each (1 = mark/idle).
void AppendFrame(uint8_t byte, std::vector<uint8_t>& bits) {
    const uint8_t data = byte & 0x7F;
    bits.push_back(0);  // start
    for (int i = 0; i < kDataBits; ++i) bits.push_back((data >> i) & 1);
    // Odd parity: the data bits and the parity bit hold an odd number of ones.
    bits.push_back(std::popcount(data) % 2 == 0 ? 1 : 0);
    bits.push_back(1);  // stop
}

}  // namespace

bool IsRegisterRate(int baud) { return std::find(kRegisterRates.begin(), kRegisterRates.end(), baud) != kRegisterRates.end(); }

HeardBytes HearAtRate(std::string_view sent, int sentBaud, int heardBaud) {
    HeardBytes heard;
    if (sentBaud <= 0 || heardBaud <= 0 || sent.empty()) return heard;
    std::vector<uint8_t> bits;
    bits.reserve(sent.size() * kFrameBits);
    for (char c : sent) AppendFrame(static_cast<uint8_t>(c), bits);

    // Time in units of 1 / (2 * sentBaud * heardBaud) seconds, so that every
    // bit edge and every mid-bit sample instant is a whole number.
    const int64_t sentBit = 2LL * heardBaud;
    const int64_t heardBit = 2LL * sentBaud;
    const int64_t end = sentBit * static_cast<int64_t>(bits.size());
    auto level = [&](int64_t t) -> int { return t < 0 || t >= end ? 1 : bits[static_cast<size_t>(t / sentBit)]; };
    // The first instant at or after t at which the line is low; end if none.
    auto nextLow = [&](int64_t t) {
        if (t >= end) return end;
        for (int64_t i = std::max<int64_t>(0, t / sentBit); i < static_cast<int64_t>(bits.size()); ++i) {
            if (bits[static_cast<size_t>(i)] == 0) return std::max(t, i * sentBit);
        }
        return end;
    };

    int64_t t = nextLow(0);
    while (t < end) {
        const int64_t middle = t + heardBit / 2;
        if (level(middle) != 0) {
            t = nextLow(middle);  // a glitch, not a start bit
            continue;
        }
        uint8_t data = 0;
        for (int i = 0; i < kDataBits; ++i) data |= static_cast<uint8_t>(level(middle + (1 + i) * heardBit) << i);
        const int parity = level(middle + kParityBit * heardBit);
        const int64_t stopAt = middle + kStopBit * heardBit;
        const bool framingError = level(stopAt) == 0;
        const bool parityError = (std::popcount(data) + parity) % 2 == 0;
        heard.bytes += static_cast<char>(data);
        if (framingError || parityError) {
            ++heard.lineErrors;
        } else {
            heard.clean += static_cast<char>(data);
        }
        t = nextLow(stopAt);
    }
    return heard;
}

}  // namespace tavcom::sim
