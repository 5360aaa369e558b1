// Every job the program knows, one row each, keyed by Komut: how the message
// file is opened, which tables the job takes and what runs for them, the check
// of the table argument, and whether the register is selected before the job.
// The argument check, the message file's opening and the dispatch all read
// this table; a new job is a new row.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "state/run_settings.h"

namespace tavcom {

enum class FileUse : uint8_t {
    None,
    Read,   // "rt", its length taken at once
    Write,  // "wt": created or emptied before the line is touched
};

enum class Selection : uint8_t {
    BeforeJob,  // SWITCH_KASA first; the job's result replaces a failed selection's
    ByJob,      // the job selects the register itself (an upload: after its check)
};

// What a job hands back to the run: its code and, for a refused table file, the line.
struct JobOutcome {
    ErrorCode code = 0;
    int32_t line = 0;  // a count: a file of more than 32767 lines still names its line
};

// Tables a route takes: the listed ones, or any.
struct TableSet {
    std::span<const int16_t> tables;
    bool any = false;
};
inline constexpr TableSet AnyTable{{}, true};

// One way through a job: the tables it takes and what runs for them.
struct TableRoute {
    TableSet tables;
    JobOutcome (*run)() = nullptr;  // null: the selection is the whole run
};

struct JobRow {
    int16_t komut;
    FileUse file;
    Selection selection;
    ErrorCode (*checkTable)();  // checks (and may rewrite) TableText before the file; null: none
    // The first route whose tables hold Table_No runs; a table no route takes
    // is refused with Err::BadTable.
    std::array<TableRoute, 2> routes;
};

// Every job, in Komut order.
std::span<const JobRow> AllJobs();
// The row of the Komut, or null for a job the program does not know.
const JobRow* FindJob(int16_t komut);
// The route of the table in the job, or null when the job does not take it.
const TableRoute* FindRoute(const JobRow& job, int16_t table);

}  // namespace tavcom
