// The jobs, and the table sets they take: derived from the upload profiles and
// the download tables, never listed again here.
#include "shell/job_table.h"

#include <algorithm>
#include <array>

#include "decode/decode_tables.h"
#include "link/jobs.h"
#include "link/link.h"
#include "upload/table_profile.h"
#include "upload/upload.h"

namespace tavcom {

namespace {

constexpr auto kTextBlockTables = std::to_array<int16_t>({TextBlockTable});

constexpr bool Holds(std::span<const int16_t> set, int16_t table) {
    return std::find(set.begin(), set.end(), table) != set.end();
}

constexpr bool Disjoint(std::span<const int16_t> a, std::span<const int16_t> b) {
    return std::none_of(a.begin(), a.end(), [b](int16_t table) { return Holds(b, table); });
}

constexpr bool Subset(std::span<const int16_t> part, std::span<const int16_t> whole) {
    return std::all_of(part.begin(), part.end(), [whole](int16_t table) { return Holds(whole, table); });
}

// The two routes of an upload and of a download must not overlap, or the
// order of the routes would decide the job.
static_assert(Disjoint(UploadTables, kTextBlockTables));
static_assert(Disjoint(LayoutTables, SpecialTables));
// A table that can be sent comes back from a download in the layout that
// sending reads, so that it can be edited and sent again.
static_assert(Subset(UploadTables, LayoutTables));
static_assert(Subset(kTextBlockTables, SpecialTables));

// The table file is checked whole before the register is even selected.
JobOutcome RunUploadPair() {
    int32_t records = 0;
    const int refused = CheckTableFile(&records);
    if (refused == CheckReadFailed) return {Err::FileOpen};
    if (refused != 0) return {Err::FileFormat, refused};
    SWITCH_KASA();
    return {SendTableFile(records)};
}

JobOutcome RunTextBlock() {
    SWITCH_KASA();
    return {SendTextBlock()};
}

JobOutcome RunReadSpecialTable() { return {JobReadSpecialTable(DecodeFlag::WriteVatLine, Settings.TableText)}; }

// A job of the link layer, which knows no line number.
template <ErrorCode (*LinkJob)()>
JobOutcome Run() {
    return {LinkJob()};
}

// Register's mode pair for Komut 0x32: first character 0..3, second X/0 or Z/1.
ErrorCode CheckRjeMode() {
    char* text = Settings.TableText;
    if (text[0] < '0' || text[0] > '3') return Err::BadRjeControl;
    switch (text[1]) {
    case '0':
    case 'X': text[1] = '0'; break;
    case '1':
    case 'Z': text[1] = '1'; break;
    default: return Err::BadRjeMode;
    }
    return 0;
}

using Routes = std::array<TableRoute, 2>;
using Job = JobOutcome (*)();

// A job that takes any table.
constexpr Routes AnyTableRuns(Job job) { return {{{AnyTable, job}}}; }
// Selecting the register is the whole run.
constexpr Routes SelectionOnly = AnyTableRuns(nullptr);
// A job that takes two sets of tables, each with a job of its own.
constexpr Routes ByTable(std::span<const int16_t> first, Job firstJob, std::span<const int16_t> second, Job secondJob) {
    return {{{{first}, firstJob}, {{second}, secondJob}}};
}

using F = FileUse;
using S = Selection;

constexpr JobRow kJobs[] = {
    // Komut, message file, selection, table check, then the tables and their jobs.
    {0x10, F::Read,  S::ByJob,     nullptr,      ByTable(UploadTables, RunUploadPair, kTextBlockTables, RunTextBlock)},
    {0x20, F::Write, S::BeforeJob, nullptr,      ByTable(LayoutTables, Run<JobReadTable>,
                                                         SpecialTables, RunReadSpecialTable)},
    {0x21, F::None,  S::BeforeJob, nullptr,      SelectionOnly},
    {0x30, F::None,  S::BeforeJob, nullptr,      SelectionOnly},
    {0x32, F::None,  S::BeforeJob, CheckRjeMode, AnyTableRuns(Run<JobSetRjeMode>)},
    {0x50, F::Write, S::BeforeJob, nullptr,      AnyTableRuns(Run<JobRequest50>)},
    {0x80, F::Write, S::BeforeJob, nullptr,      AnyTableRuns(Run<JobRequest80>)},
    {0x90, F::Write, S::BeforeJob, nullptr,      AnyTableRuns(Run<JobRequest90>)},
    {0x91, F::None,  S::BeforeJob, nullptr,      AnyTableRuns(Run<JobCommand91>)},
    {0x92, F::Read,  S::BeforeJob, nullptr,      AnyTableRuns(Run<JobSendText>)},
    {0x93, F::None,  S::BeforeJob, nullptr,      SelectionOnly},
    {0x99, F::Write, S::BeforeJob, nullptr,      AnyTableRuns(Run<JobStatus>)},
};

constexpr bool OneRowPerKomut() {
    for (size_t i = 0; i < std::size(kJobs); ++i)
        for (size_t j = i + 1; j < std::size(kJobs); ++j)
            if (kJobs[i].komut == kJobs[j].komut) return false;
    return true;
}
static_assert(OneRowPerKomut());

}  // namespace

std::span<const JobRow> AllJobs() { return kJobs; }

const JobRow* FindJob(int16_t komut) {
    const auto* row = std::find_if(std::begin(kJobs), std::end(kJobs),
                                   [komut](const JobRow& r) { return r.komut == komut; });
    return row == std::end(kJobs) ? nullptr : row;
}

const TableRoute* FindRoute(const JobRow& job, int16_t table) {
    for (const TableRoute& route : job.routes)
        if (route.tables.any || Holds(route.tables.tables, table)) return &route;
    return nullptr;
}

}  // namespace tavcom
