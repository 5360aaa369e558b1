// Keys from an impatient operator during a driver wait: Esc ends the wait at
// once and is taken from the keyboard buffer; any other key is left alone and
// does not end the wait; an Esc behind another key cannot abort until that key
// has been read. The virtual clock lets the 20-second waits pass instantly.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"
#include "serial/port.h"
#include "serial/serial_port.h"
#include "state/run_settings.h"
#include "tests/support/link_fixture.h"

namespace tavcom::test {
namespace {

constexpr uint16_t kEsc = 0x011B;
constexpr uint16_t kLetterA = 0x1E61;
constexpr uint32_t kLongWaitMs = 20000;

struct KeyCase {
    const char* name;
    std::vector<uint16_t> keys;  // in the keyboard buffer before the wait
    int16_t result;              // of PortWaitByte
    int16_t leftFirst;           // BiosKeyboard(1) afterwards: the key now first, 0 for none
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class HostileKeys : public LinkFixture, public testing::WithParamInterface<KeyCase> {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        platform::UseTerminalKeyboard(false);
    }
};

TEST_P(HostileKeys, OnlyEscAbortsADriverWait) {
    const KeyCase& c = GetParam();
    for (uint16_t key : c.keys) platform::InjectKey(key);
    EXPECT_EQ(PortWaitByte(-1, kLongWaitMs, Port), c.result);
    EXPECT_EQ(platform::BiosKeyboard(1), c.leftFirst);
    while (platform::BiosKeyboard(1) != 0) platform::BiosKeyboard(0);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileKeys,
    testing::Values(KeyCase{"EscAborts", {kEsc}, kPortAborted, 0},
                    KeyCase{"OtherKeyWaitsOut", {kLetterA}, -1, static_cast<int16_t>(kLetterA)},
                    KeyCase{"EscBehindAnotherKeyWaitsOut", {kLetterA, kEsc}, -1, static_cast<int16_t>(kLetterA)}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavcom::test
