// The register's byte stream into the receive loop and the report decoders:
// after a scripted call-up, packet and hand-over, whatever the register sends
// is taken record by record, for every job that receives and every table a
// download can ask for. Input: byte 0 picks the job and table, byte 1 the job
// type (bits 0-1), the decode path's extras (bit 2: a parameter given, bit 3:
// the progress display on); the rest is what the register sends.
//
// Properties beyond "no crash, no bad memory access": the job ends with one
// of the codes the link defines, on the fake clock within its time-outs.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "decode/decode_tables.h"
#include "link/jobs.h"
#include "link/link.h"
#include "state/run_settings.h"
#include "tests/fuzz/fuzz_register.h"

using namespace tavcom;

namespace {

struct Job {
    int16_t komut;
    int16_t table;
};

// Requests; 0x50 and 0x90 decode by the table given, a layout, a special and an unknown one.
constexpr Job kRequests[] = {
    {0x50, 0x01}, {0x50, 0x41}, {0x50, 0xD2}, {0x50, 0x00}, {0x80, 0x00}, {0x90, 0x01}, {0x90, 0x00},
    {0x99, 0x00},
};

// Every table download (the layout tables, then the special tables in
// ascending order), then the requests.
constexpr auto kJobs = [] {
    std::array<int16_t, SpecialTables.size()> special = SpecialTables;
    std::sort(special.begin(), special.end());
    std::array<Job, LayoutTables.size() + SpecialTables.size() + std::size(kRequests)> jobs{};
    size_t i = 0;
    for (int16_t table : LayoutTables) jobs[i++] = {0x20, table};
    for (int16_t table : special) jobs[i++] = {0x20, table};
    for (const Job& request : kRequests) jobs[i++] = request;
    return jobs;
}();

bool IsSpecial(int16_t table) { return FindSpecialRule(table) != nullptr; }

// The codes a receiving job may end with: success, and the link's failures.
bool KnownResult(ErrorCode code) {
    switch (code) {
    case 0:
    case Err::LineError:
    case Err::NotReady:
    case Err::RetryOver:
    case Err::ChecksumError:
    case Err::EotReceived:
    case Err::ReceiveTimeout: return true;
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
    case 0x20: result = IsSpecial(job.table) ? JobReadSpecialTable(DecodeFlag::WriteVatLine, Settings.TableText) : JobReadTable(); break;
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
