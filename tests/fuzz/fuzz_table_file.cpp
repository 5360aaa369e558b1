// Table files into the upload: the checking pass on any file, and the sending
// pass of every file it accepts, against a register that acknowledges every
// frame. Input: byte 0 picks the table, byte 1 the job type (bits 0-1) and
// whether the progress display is on (bit 2); the rest is the file.
//
// Properties beyond "no crash, no bad memory access":
//  - a refused file names its line (from 1) and sends nothing;
//  - an accepted file is sent whole to a willing register (result 0), every
//    frame well formed and within the transmit buffer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "link/link.h"
#include "state/run_settings.h"
#include "tests/fuzz/fuzz_register.h"
#include "upload/table_file.h"
#include "upload/table_profile.h"
#include "upload/upload.h"

using namespace tavcom;

namespace {

// Every table an upload sends: the profiles' tables, then the text block.
constexpr auto kTables = [] {
    std::array<int16_t, UploadTables.size() + 1> tables{};
    std::copy(UploadTables.begin(), UploadTables.end(), tables.begin());
    tables.back() = TextBlockTable;
    return tables;
}();

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) fuzz::Fail("cannot write the table file");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fuzz::Fail("short write of the table file");
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz::FuzzRegister& reg = fuzz::FuzzRegister::Get();
    reg.BeginIteration({});

    const int16_t table = kTables[data[0] % std::size(kTables)];
    Settings.Komut = 0x10;
    Settings.Table_No = table;
    std::snprintf(Settings.TableText, sizeof Settings.TableText, "%02X", static_cast<unsigned>(table));
    Settings.IsTuru = static_cast<int16_t>(data[1] & 3) == 3 ? 0 : static_cast<int16_t>(data[1] & 3);
    std::snprintf(Settings.IsTuruText, sizeof Settings.IsTuruText, "%02d", Settings.IsTuru);
    if (data[1] & 4) {
        Settings.ShowX = 1, Settings.ShowY = 1, Settings.ShowR = 15, Settings.ShowL = 78, Settings.MaxX = 79;
        Settings.RhowX = 1, Settings.RhowY = 2, Settings.RhowR = 15;
    }

    const std::string path = reg.scratchDir() + "/table.txt";
    WriteFile(path, data + 2, size - 2);
    if (!MsgFile.open(path, DosTextFile::Mode::ReadText)) fuzz::Fail("cannot open the table file");
    MsgFileLength = MsgFile.length();

    if (table == TextBlockTable) {
        SWITCH_KASA();
        if (SendTextBlock() != 0) fuzz::Fail("text block not sent to a willing register");
        if (reg.frames().size() != 4) fuzz::Fail("text block not in packet, header and two frames");
    } else {
        int32_t records = 0;
        const int refused = CheckTableFile(&records);
        if (refused < 0) fuzz::Fail("a file in memory taken for one that cannot be read");
        if (refused > 0) {
            if (FormatErrorDetail <= 0) fuzz::Fail("refused file without a detail");
            if (!reg.frames().empty()) fuzz::Fail("refused file partly sent");
        } else {
            if (FORMAT_LEN > MaxRecordText) fuzz::Fail("accepted a layout no frame can carry");
            SWITCH_KASA();
            if (SendTableFile(records) != 0) fuzz::Fail("accepted file not sent to a willing register");
            if (reg.frames().size() < 2) fuzz::Fail("no packet and header");
        }
    }
    MsgFile.close();
    return 0;
}
