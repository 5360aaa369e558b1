// The doctor's options, one row each: its name and what reads its value. A
// value that is not what the option takes is refused with what it should be.
#include "shell/doctor_options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "host/host_path.h"
#include "shell/arguments.h"
#include "shell/job_table.h"
#include "state/run_settings.h"

namespace tavcom::doctor {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: tavcom --doctor [PORT] [--code DDDDDD] [--number N] [--rate BAUD]\n"
    "                       [--report FILE] [--tables DIR] [--round-trip TABLE]\n"
    "  PORT          1 or 2 (COM1/COM2 as TAVCOM_COM1/TAVCOM_COM2 name them; both\n"
    "                when omitted), or a line as TAVCOM_COM1 takes it\n"
    "                (/dev/ttyUSB0, COM3, tcp:HOST:PORT, rfc2217:HOST:PORT, ...,local)\n"
    "  --code        the register's code, argument 2 of a job (default 000000)\n"
    "  --number      the register's number, argument 1 of a job (default 0: no selection)\n"
    "  --rate        the rate to try first (default: try each, 9600 first)\n"
    "  --report      write the whole run, with the line trace, into FILE\n"
    "  --tables      when ready, read every table the program can read into DIR\n"
    "  --round-trip  WRITES TO THE REGISTER: read TABLE, send it back unchanged,\n"
    "                read it again and compare\n";

namespace {

// The job a table goes through, for the tables --tables and --round-trip take.
bool TakesTable(int16_t komut, int16_t table) {
    const JobRow* job = FindJob(komut);
    return job != nullptr && FindRoute(*job, table) != nullptr;
}

std::optional<int16_t> HexTable(const std::string& text) {
    if (text.size() != 2 || !std::isxdigit(static_cast<unsigned char>(text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(text[1])))
        return std::nullopt;
    return static_cast<int16_t>(std::strtol(text.c_str(), nullptr, 16));
}

// Each option reads its value into o; false, with error saying why, for a
// value it does not take.
bool TakeCode(Options& o, const char* v, std::string& error) {
    ReadKasaKodu(v, o.code);
    if (std::strlen(v) == 0 || std::strlen(v) > 6 ||
        !std::all_of(o.code, o.code + 6, [](char c) { return c >= '0' && c <= '9'; })) {
        error = std::string("--code: up to six digits, not \"") + v + "\"";
        return false;
    }
    return true;
}

bool TakeNumber(Options& o, const char* v, std::string& error) {
    if (std::strlen(v) != 1 || v[0] < '0' || v[0] > '9') {
        error = std::string("--number: one digit, not \"") + v + "\"";
        return false;
    }
    o.number = v[0];
    return true;
}

bool TakeRate(Options& o, const char* v, std::string& error) {
    // Digits alone: "9600x" or " 9600" is no rate, whatever atoi makes of it.
    const std::string_view text(v);
    const bool digits = !text.empty() && text.size() <= 5 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int32_t rate = digits ? int32_t(std::strtol(v, nullptr, 10)) : 0;
    if (std::find(kLinkRates.begin(), kLinkRates.end(), rate) == kLinkRates.end()) {
        error = "--rate: one of ";
        for (const int32_t r : kLinkRates) {
            error += std::to_string(r);
            error += ", ";
        }
        error += std::string("not \"") + v + "\"";
        return false;
    }
    o.rate = rate;
    return true;
}

bool TakeRoundTrip(Options& o, const char* v, std::string& error) {
    const std::optional<int16_t> table = HexTable(v);
    if (!table || !TakesTable(0x10, *table) || !TakesTable(0x20, *table)) {
        error = std::string("--round-trip: a table that can be read and sent (two hex digits), not \"") + v + "\"";
        return false;
    }
    o.roundTrip = *table;
    return true;
}

struct OptionRow {
    std::string_view name;
    bool (*take)(Options& o, const char* value, std::string& error);
};

// Every option takes a value.
constexpr std::array<OptionRow, 6> kOptions = {{
    {"--code", TakeCode},
    {"--number", TakeNumber},
    {"--rate", TakeRate},
    {"--report", [](Options& o, const char* v, std::string&) { o.report = v; return true; }},
    {"--tables", [](Options& o, const char* v, std::string&) { o.tables = v; return true; }},
    {"--round-trip", TakeRoundTrip},
}};

// PORT: 1 or 2, or a line, which stands for COM1.
bool TakePort(Options& o, std::string_view arg, std::string& error) {
    if (!o.coms.empty() || !o.line.empty()) {
        error = "one PORT only: " + std::string(arg);
        return false;
    }
    if (arg == "1" || arg == "2") {
        o.coms.push_back(arg[0] - '0');
    } else {
        o.line = std::string(arg);
        o.coms.push_back(1);
    }
    return true;
}

// Refused before the line is touched: a FIFO, a device or a folder where
// the report goes would hold the doctor up or take it nowhere, and a file
// where the tables go would fail every table in turn.
bool PathsFit(const Options& o, std::string& error) {
    std::error_code ec;
    if (!o.report.empty()) {
        const fs::file_status st = fs::status(platform::HostPath(o.report), ec);
        if (fs::exists(st) && !fs::is_regular_file(st)) {
            error = "--report: " + o.report + " is not a regular file (" + KindOfFile(st) + ")";
            return false;
        }
    }
    if (!o.tables.empty()) {
        const fs::file_status st = fs::status(platform::HostPath(o.tables), ec);
        if (fs::exists(st) && !fs::is_directory(st)) {
            error = "--tables: " + o.tables + " is not a folder (" + KindOfFile(st) + ")";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string KindOfFile(const fs::file_status& st) {
    switch (st.type()) {
        case fs::file_type::regular: return "a file";
        case fs::file_type::directory: return "a folder";
        case fs::file_type::fifo: return "a FIFO";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::character:
        case fs::file_type::block: return "a device";
        default: return "not a file";
    }
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto option =
            std::find_if(kOptions.begin(), kOptions.end(), [arg](const OptionRow& row) { return row.name == arg; });
        if (option != kOptions.end()) {
            if (i + 1 >= argc) {
                error = std::string(option->name) + " needs a value";
                return std::nullopt;
            }
            if (!option->take(o, argv[++i], error)) return std::nullopt;
        } else if (arg.starts_with("-")) {
            error = "unknown option " + std::string(arg);
            return std::nullopt;
        } else if (!TakePort(o, arg, error)) {
            return std::nullopt;
        }
    }
    if (o.coms.empty()) o.coms = {1, 2};
    if (!PathsFit(o, error)) return std::nullopt;
    return o;
}

}  // namespace tavcom::doctor
