// A lean register for the fuzz targets: the program's real driver, link and
// jobs on the virtual PC, with an in-memory line behind COM1 and a clock that
// moves one BIOS tick (55 ms) per reading, so that every time-out of the link
// passes in a few hundred readings and no iteration ever sleeps.
//
// The register answers inside the clock readings, on the main line's thread:
// the first reading after the PC has written bytes ends the PC's transmission,
// the register answers it and waits until the answer sits in the receive
// queue, so a byte due at a moment is there for the PC's next poll.
//
//   call-up, short call-up (ends with ENQ)   ACK
//   a data frame (ends with CR)              ACK
//   hand-over (one EOT)                      ENQ, then records on each ACK
//   selection, three EOTs                    nothing
//
// After the hand-over each ACK of the PC brings the next piece of the stream
// the target gave (up to and including its next CR); when the stream is spent
// the register falls silent, and the PC's record wait ends the job.
//
// The port is opened once per process (as the shell does) and kept; each
// iteration resets the run's state with BeginIteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavcom::fuzz {

// Crashes the process (a finding) when a property the program promises fails.
[[noreturn]] void Fail(const char* what);

class FuzzRegister {
public:
    // The process-wide instance; the first call opens the port.
    static FuzzRegister& Get();

    // Settings, link state, decoding state and the clock back to a fresh run;
    // stream is what the register sends after the hand-over.
    void BeginIteration(std::string_view stream);

    // Every data frame the PC sent since BeginIteration (bytes between STX and CR).
    const std::vector<std::string>& frames() const { return frames_; }
    int handOvers() const { return handOvers_; }

    // A scratch directory of this process, created once.
    const std::string& scratchDir() const { return scratch_; }

    // --- used by the clock and the line ---
    uint32_t tick();
    void byteSent(uint8_t byte);

private:
    FuzzRegister();
    void answer();
    void put(std::string_view bytes);

    std::string scratch_;
    std::string pending_;  // the PC's bytes since the last clock reading
    std::string stream_;
    size_t streamAt_ = 0;
    bool sendingRecords_ = false;
    bool inRegister_ = false;
    uint32_t ticks_ = 0;
    std::vector<std::string> frames_;
    int handOvers_ = 0;
};

// Checks one frame the PC sent: STX, sequence digit, printable text, the two
// uppercase checksum digits that make the sum 0, CR, and no more than the
// 260-byte transmit buffer can hold.
void CheckPcFrame(std::string_view betweenStxAndCr);

}  // namespace tavcom::fuzz
