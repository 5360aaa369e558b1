// The register's byte stream into the receive loop and the report decoders:
// after a scripted call-up, packet and hand-over, whatever the register sends
// is taken record by record, for every job that receives and every table a
// download can ask for. Input: byte 0 picks the job and table, byte 1 the job
// type (bits 0-1), the decode path's extras (bit 2: a parameter given, bit 3:
// the progress display on); the rest is what the register sends.
//
// Properties beyond "no crash, no bad memory access": the job ends with one
// of the codes the link defines, on the fake clock within its time-outs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "link/jobs.h"
#include "link/link.h"
#include "shell/state/run_settings.h"
#include "tests/fuzz/fuzz_register.h"

using namespace tavcom;

namespace {

struct Job {
    int16_t komut;
    int16_t table;
};

constexpr Job kJobs[] = {
    // Layout tables.
    {0x20, 0x01}, {0x20, 0x11}, {0x20, 0x12}, {0x20, 0x13}, {0x20, 0x21}, {0x20, 0x31}, {0x20, 0x32},
    {0x20, 0x33}, {0x20, 0x34}, {0x20, 0x35}, {0x20, 0x41}, {0x20, 0x42}, {0x20, 0x43}, {0x20, 0x44},
    {0x20, 0x61}, {0x20, 0x81}, {0x20, 0x84}, {0x20, 0x91}, {0x20, 0xA4},
    // Special tables.
    {0x20, 0xC0}, {0x20, 0xC1}, {0x20, 0xC2}, {0x20, 0xC3}, {0x20, 0xC4}, {0x20, 0xC8}, {0x20, 0xC9},
    {0x20, 0xD0}, {0x20, 0xD1}, {0x20, 0xD2}, {0x20, 0xD3}, {0x20, 0xD4}, {0x20, 0xD5}, {0x20, 0xD7},
    {0x20, 0xD8}, {0x20, 0xDD}, {0x20, 0xE0}, {0x20, 0xE8}, {0x20, 0xF1},
    // Requests; 0x50 and 0x90 decode by the table given, a layout, a special and an unknown one.
    {0x50, 0x01}, {0x50, 0x41}, {0x50, 0xD2}, {0x50, 0x00}, {0x80, 0x00}, {0x90, 0x01}, {0x90, 0x00},
    {0x99, 0x00},
};

bool IsSpecial(int16_t table) { return table >= 0xC0; }

// The codes a receiving job may end with: success, and the link's failures.
bool KnownResult(ErrorCode code) {
    switch (code) {
    case 0: case 9: case 10: case 11: case 12: case 13: case 14: return true;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz::FuzzRegister& reg = fuzz::FuzzRegister::Get();
    reg.BeginIteration(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

    const Job job = kJobs[data[0] % std::size(kJobs)];
    Settings.Komut = job.komut;
    Settings.Table_No = job.table;
    std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", static_cast<unsigned>(job.table));
    Settings.IsTuru = static_cast<int16_t>(data[1] & 3) == 3 ? 0 : static_cast<int16_t>(data[1] & 3);
    std::snprintf(Settings.IsTuruText, sizeof Settings.IsTuruText, "%02d", Settings.IsTuru);
    if (data[1] & 4) std::strcpy(Settings.Paramet1, "///0100000000");
    if (data[1] & 8) {
        Settings.ShowX = 1, Settings.ShowY = 1, Settings.ShowR = 15, Settings.ShowL = 78, Settings.MaxX = 79;
        Settings.RhowX = 1, Settings.RhowY = 2, Settings.RhowR = 15;
    }

    const std::string path = reg.scratchDir() + "/received.txt";
    if (!MsgFile.open(path, DosTextFile::Mode::WriteText)) fuzz::Fail("cannot create the message file");

    ErrorCode result = 0;
    switch (job.komut) {
    case 0x20: result = IsSpecial(job.table) ? JobReadSpecialTable(1, Settings.TableText) : JobReadTable(); break;
    case 0x50: result = JobRequest50(); break;
    case 0x80: result = JobRequest80(); break;
    case 0x90: result = JobRequest90(); break;
    case 0x99: result = JobStatus(); break;
    default: break;
    }
    MsgFile.close();

    if (!KnownResult(result)) fuzz::Fail("receiving job ended with a code the link does not define");
    if (reg.handOvers() == 0) fuzz::Fail("job never handed the line over");
    return 0;
}
