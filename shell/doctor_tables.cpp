// What the doctor does for a register found ready, when asked: every table
// the program can read, each into a file of its own (--tables), and the round
// trip of one table (--round-trip), which writes to the register and so keeps
// the table as it was read first where the user can find it.
#include "shell/doctor_session.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "host/host_path.h"
#include "host/process.h"
#include "machine/cp857.h"
#include "shell/error_report.h"
#include "shell/job_table.h"

namespace tavcom::doctor {

namespace fs = std::filesystem;

bool Doctor::tables(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(platform::HostPath(dir), ec);
    const JobRow* job = FindJob(0x20);
    if (job == nullptr) return false;
    say("");
    if (ec || !fs::is_directory(platform::HostPath(dir))) {
        say("Tables into " + dir + ": FAIL cannot make the folder (" +
            (ec ? ec.message() : std::string("something else is there")) + ")");
        return false;
    }
    say("Tables into " + dir + ":");
    bool all = true;
    for (const TableRoute& route : job->routes) {
        for (int16_t table : route.tables.tables) {
            char name[16];
            std::snprintf(name, sizeof name, "table-%02X.txt", unsigned(table));
            const std::string file = platform::PathText(platform::HostPath(dir) / name);
            const JobOutcome outcome = tableJob(0x20, table, file);
            char head[16];
            std::snprintf(head, sizeof head, "  %02X ", unsigned(table));
            if (outcome.code != 0) {
                all = false;
                say(head + std::string("FAIL ") + Cp857TextToUtf8(ReportHead(outcome.code)));
                continue;
            }
            // Counted in the file: the special tables' lines are no report lines of RecordCount.
            std::ifstream in(platform::HostPath(file), std::ios::binary);
            std::string line, layout;
            int records = 0;
            while (std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty() || line.front() == '#') continue;
                if (line.front() == '(' && layout.empty()) {
                    layout = ", layout " + line;
                    continue;
                }
                ++records;
            }
            say(std::string(head) + name + ": " + std::to_string(records) + " records" + Cp857TextToUtf8(layout));
        }
    }
    return all;
}

bool Doctor::roundTrip(int16_t table) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", unsigned(table));
    say("");
    say(std::string("Round trip of table ") + text +
        ": this WRITES TO THE REGISTER (the table is sent back as it was read)");
    const std::string before = scratchFile(std::string("before-") + text + ".txt");
    const std::string after = scratchFile(std::string("after-") + text + ".txt");
    JobOutcome outcome = tableJob(0x20, table, before);
    const bool read = outcome.code == 0;
    if (outcome.code == 0) outcome = tableJob(0x10, table, before);
    if (outcome.code == 0) outcome = tableJob(0x20, table, after);
    if (outcome.code != 0) {
        say("  FAIL " + Cp857TextToUtf8(ReportHead(outcome.code)) +
            (outcome.line > 0 ? " SATIR:" + std::to_string(outcome.line) : ""));
        if (read) {
            // The register may now hold part of the table, or none of it.
            const std::string kept = keepBefore(before, text);
            say("  the table as the register held it before the round trip is kept in " + kept);
            const platform::ShellCommand back = jobLine(readyRate_, std::string("10 0 ") + text, kept);
            say("  to send it back: " + back.line);
            if (!back.other.empty()) note(back.other);
        }
        return false;
    }
    std::ifstream a(platform::HostPath(before), std::ios::binary), b(platform::HostPath(after), std::ios::binary);
    std::string lineA, lineB;
    for (int n = 1;; ++n) {
        const bool moreA = bool(std::getline(a, lineA)), moreB = bool(std::getline(b, lineB));
        if (!moreA && !moreB) break;
        if (moreA != moreB || lineA != lineB) {
            say("  FAIL the table read back differs from the one sent, from line " + std::to_string(n));
            return false;
        }
    }
    say("  ok: read, sent back and read again: the same");
    return true;
}

// The first read of a round trip is the register's table as it was: once the
// upload has begun it may be the only copy there is. It goes into the folder
// the doctor runs in, under a name no file has yet; when no copy can be made
// there, the scratch folder stays, and the copy in it is the one named.
std::string Doctor::keepBefore(const std::string& copy, const char* table) {
    for (int n = 1; n <= 99; ++n) {
        char name[40];
        if (n == 1) {
            std::snprintf(name, sizeof name, "round-trip-%s-before.txt", table);
        } else {
            std::snprintf(name, sizeof name, "round-trip-%s-before-%d.txt", table, n);
        }
        std::error_code ec;
        if (fs::copy_file(platform::HostPath(copy), platform::HostPath(name), fs::copy_options::none, ec)) {
            const fs::path where = fs::absolute(platform::HostPath(name), ec);
            return ec ? name : platform::PathText(where);
        }
        if (ec != std::errc::file_exists) break;
    }
    keepScratch_ = true;
    return copy;
}

}  // namespace tavcom::doctor
