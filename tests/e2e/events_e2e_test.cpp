// The events a calling program reads (TAVCOM_EVENTS), end to end against the
// simulator: for a good job, each kind of fault, a refused table file and a
// signal, the stream is JSON lines that begin with the start, tell progress
// and retries, and end with what the error file says; the job's files are the
// same with events as without.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One value of a flat JSON object: its kind and, for strings and numbers, its text.
struct Value {
    enum class Kind { Missing, String, Number, Bool, Null } kind = Kind::Missing;
    std::string text;
    bool isNull() const { return kind == Kind::Null; }
    long number() const { return kind == Kind::Number ? std::stol(text) : -1; }
};
using Event = std::map<std::string, Value>;

// A flat object as the events are: string keys; string, number, true, false
// or null values. Fails (false) on anything else, so a malformed line fails
// the test that reads it.
bool ParseString(const std::string& s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            if (i + 4 >= s.size()) return false;
            const unsigned code = std::stoul(s.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool ParseObject(const std::string& s, Event& event) {
    size_t i = 0;
    if (s.empty() || s[i++] != '{') return false;
    for (;;) {
        std::string key;
        if (!ParseString(s, i, key) || i >= s.size() || s[i++] != ':') return false;
        Value v;
        if (s[i] == '"') {
            v.kind = Value::Kind::String;
            if (!ParseString(s, i, v.text)) return false;
        } else if (s.compare(i, 4, "null") == 0) {
            v.kind = Value::Kind::Null;
            i += 4;
        } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 5, "false") == 0) {
            v.kind = Value::Kind::Bool;
            v.text = s[i] == 't' ? "true" : "false";
            i += v.text.size();
        } else {
            const size_t end = s.find_first_not_of("-0123456789", i);
            if (end == i || end == std::string::npos) return false;
            v.kind = Value::Kind::Number;
            v.text = s.substr(i, end - i);
            i = end;
        }
        if (event.count(key) != 0) return false;
        event[key] = v;
        if (i >= s.size()) return false;
        if (s[i] == '}') return i + 1 == s.size();
        if (s[i++] != ',') return false;
    }
}

// The keys of each kind, every one of them in every event of that kind:
// a reader relies on them whatever the run's outcome.
const std::map<std::string, std::set<std::string>> kKeys = {
    {"start",
     {"event", "version", "pid", "job", "job_type", "table", "port", "line", "rate", "message_file", "error_file"}},
    {"progress", {"event", "done", "of", "unit", "bytes_sent", "bytes_received", "elapsed_ms"}},
    {"retry", {"event", "exchange", "why", "try", "tries", "elapsed_ms"}},
    {"end",
     {"event", "outcome", "code", "shown", "message", "meaning", "check", "report", "line", "detail", "signal",
      "reason", "message_file", "message_file_size", "elapsed_ms"}},
};

void ExpectEveryKey(const Event& event) {
    const auto kind = event.find("event");
    ASSERT_NE(kind, event.end());
    const auto keys = kKeys.find(kind->second.text);
    ASSERT_NE(keys, kKeys.end()) << "unknown kind " << kind->second.text;
    std::set<std::string> got;
    for (const auto& [key, value] : event) got.insert(key);
    EXPECT_EQ(got, keys->second) << "the keys of a " << kind->second.text;
}

// The stream's lines, each parsed; a line that is not a whole JSON object
// of its kind's keys fails the test.
std::vector<Event> ReadEvents(const std::string& text) {
    std::vector<Event> events;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the stream ends inside a line";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        Event event;
        EXPECT_TRUE(ParseObject(line, event)) << "not a JSON object: " << line;
        ExpectEveryKey(event);
        events.push_back(event);
    }
    return events;
}

std::vector<Event> OfKind(const std::vector<Event>& events, const std::string& kind) {
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.at("event").text == kind) out.push_back(e);
    return out;
}

struct EventCase {
    const char* name;
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    e2e::Files inputs;
    // The end.
    const char* outcome;
    long shown;           // Hata number, 0 on success
    const char* message;  // the Turkish message in UTF-8, or nullptr on success
    const char* reason;   // the end's reason, or nullptr for null
    // Retries: the exchange and why, each try of it.
    const char* retryExchange = nullptr;
    const char* retryWhy = nullptr;
    const char* unit = nullptr;  // progress told in; nullptr: no progress expected
    long total = -1;             // the last progress's "of": -1 for null
    long line = -1, detail = -1; // a refused table file's
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }


// Lines of the fixture that the upload sends: all but the format line.
long RecordLines(const std::string& table) {
    long lines = 0;
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '(' && line != "\r") ++lines;
    return lines;
}

class Events : public testing::TestWithParam<EventCase> {};

TEST_P(Events, TellTheRunAsItGoes) {
    const EventCase& c = GetParam();
    e2e::Register reg(c.simArgs);
    ASSERT_TRUE(reg.ok()) << reg.error();
    reg.runThrough(reg.linePath(), {"TAVCOM_EVENTS=events.jsonl"});
    const e2e::RunResult run = reg.run(c.args, c.inputs, 60s);
    ASSERT_TRUE(run.finished);
    const std::vector<Event> events = ReadEvents(run.file("events.jsonl"));
    ASSERT_GE(events.size(), 2u) << run.file(".stderr");

    const Event& start = events.front();
    EXPECT_EQ(start.at("event").text, "start");
    EXPECT_EQ(start.at("job").text, c.args[2]);
    EXPECT_EQ(start.at("table").text, c.args[4]);
    EXPECT_EQ(start.at("port").text, "COM1");
    EXPECT_EQ(start.at("line").text, reg.linePath());
    EXPECT_EQ(start.at("rate").number(), 9600);
    EXPECT_EQ(start.at("version").kind, Value::Kind::String);

    const Event& end = events.back();
    ASSERT_EQ(end.at("event").text, "end");
    EXPECT_EQ(OfKind(events, "end").size(), 1u);
    EXPECT_EQ(end.at("outcome").text, c.outcome);
    EXPECT_EQ(end.at("shown").number(), c.shown);
    if (c.message == nullptr) {
        EXPECT_TRUE(end.at("message").isNull());
        EXPECT_FALSE(run.errorFile) << *run.errorFile;
    } else {
        EXPECT_EQ(end.at("message").text, c.message);
        EXPECT_EQ(end.at("code").number(), c.shown - 1);
        EXPECT_FALSE(end.at("meaning").text.empty());
        // The report is the error file's line, in UTF-8 (these are ASCII
        // apart from the message checked above).
        ASSERT_TRUE(run.errorFile);
        EXPECT_TRUE(run.errorFile->starts_with("Hata:")) << *run.errorFile;
        char shown[8];
        std::snprintf(shown, sizeof shown, "Hata:%02ld", c.shown);
        EXPECT_TRUE(end.at("report").text.starts_with(std::string(shown) + " ==> " + c.message));
    }
    if (c.reason == nullptr)
        EXPECT_TRUE(end.at("reason").isNull()) << end.at("reason").text;
    else
        EXPECT_EQ(end.at("reason").text, c.reason);
    EXPECT_EQ(end.at("message_file").text, c.args[6]);
    EXPECT_EQ(end.at("message_file_size").number(), long(fs::file_size(run.workDir + "/" + c.args[6])));
    EXPECT_GE(end.at("elapsed_ms").number(), 0);

    const std::vector<Event> retries = OfKind(events, "retry");
    if (c.retryExchange == nullptr) {
        EXPECT_TRUE(retries.empty());
    } else {
        ASSERT_EQ(retries.size(), 3u);
        for (size_t i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(retries[i].at("exchange").text, c.retryExchange);
            EXPECT_EQ(retries[i].at("why").text, c.retryWhy);
            EXPECT_EQ(retries[i].at("try").number(), long(i + 1));
            EXPECT_EQ(retries[i].at("tries").number(), 3);
        }
    }

    const std::vector<Event> progress = OfKind(events, "progress");
    if (c.unit == nullptr) {
        EXPECT_TRUE(progress.empty());
    } else {
        ASSERT_FALSE(progress.empty());
        long done = -1, sent = -1;
        for (const Event& p : progress) {
            EXPECT_EQ(p.at("unit").text, c.unit);
            EXPECT_GE(p.at("done").number(), done) << "progress went back";
            EXPECT_GE(p.at("bytes_sent").number(), sent);
            done = p.at("done").number();
            sent = p.at("bytes_sent").number();
        }
        const Event& last = progress.back();
        // Each step done took an answer or a record of the register's.
        if (last.at("done").number() > 0) {
            EXPECT_GT(last.at("bytes_received").number(), 0);
        }
        if (c.total < 0) {
            EXPECT_TRUE(last.at("of").isNull());
            // A download that counts lines counts those of its message file.
            if (c.message == nullptr && std::string(c.unit) == "lines") {
                const std::string written = run.messageFile.value_or("");
                EXPECT_EQ(last.at("done").number(), long(std::count(written.begin(), written.end(), '\n')));
            }
        } else {
            EXPECT_EQ(last.at("of").number(), c.total);
            if (c.message == nullptr) {
                EXPECT_EQ(last.at("done").number(), c.total) << "the last progress is not told";
            }
        }
    }
    if (c.line >= 0) {
        EXPECT_EQ(end.at("line").number(), c.line);
        EXPECT_EQ(end.at("detail").number(), c.detail);
    }
}

const std::string kTable11 = e2e::UploadFixture("table11.txt");
// Field 2 of table 11 must be hexadecimal: line 3 is refused.
const std::string kBadTable11 = "(11-00002, 01:04, 02:02, 04:08, 05:12, 07:02)\r\n"
                                "0001 0A 00001500 KALEM        01\r\n"
                                "0002 ZZ 00001500 KALEM        01\r\n";

INSTANTIATE_TEST_SUITE_P(
    E2e, Events,
    testing::Values(
        // The simulator's table 11 has eight departments.
        EventCase{"Download", {}, e2e::kDownload11, {}, "ok", 0, nullptr, nullptr, nullptr, nullptr, "records", 8},
        EventCase{"SpecialTable", {}, {"1", "000000", "20", "0", "D2", "1", "text.txt", "err.txt"}, {}, "ok", 0,
                  nullptr, nullptr, nullptr, nullptr, "lines"},
        EventCase{"Job90", {}, {"1", "000000", "90", "0", "00", "1", "report.txt", "err.txt"}, {}, "ok", 0, nullptr,
                  nullptr, nullptr, nullptr, "lines"},
        EventCase{"Upload", {}, e2e::kUpload11, {{"dept.txt", kTable11}}, "ok", 0, nullptr, nullptr, nullptr, nullptr,
                  "records", RecordLines(kTable11)},
        EventCase{"SilentRegister", {"--silent", "3"}, e2e::kDownload11, {}, "failed", 10,
                  "YAZAR KASA, iletişim hatası !..", "no answer to the call-up", "call-up", "silence"},
        EventCase{"NakToTheParameterPacket", {"--fault", "nak:3@2"}, e2e::kDownload11, {}, "failed", 12,
                  "retry over error !..", "NAK to the parameter packet", "parameter packet", "nak"},
        EventCase{"BadRecord", {"--fault", "badsum:2"}, e2e::kDownload11, {}, "failed", 13, "check sum error !..",
                  nullptr, nullptr, nullptr, "records", 8},
        EventCase{"RefusedTableFile", {}, e2e::kUpload11, {{"dept.txt", kBadTable11}}, "failed", 8,
                  "Dosya format hatası,", nullptr, nullptr, nullptr, nullptr, -1, 3, 3}),
    [](const testing::TestParamInfo<EventCase>& info) { return info.param.name; });

// A signal ends the run through the exit path: the end says which signal,
// after the progress so far.
TEST(EventsE2e, SignalEndsTheStream) {
    // The register stops after the header: the program sits in the record wait.
    e2e::Register reg({"--fault", "stop:2"});
    ASSERT_TRUE(reg.ok()) << reg.error();
    char dir[] = "/tmp/tavcom_events_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/events.jsonl";
    reg.runThrough(reg.linePath(), {"TAVCOM_EVENTS=" + path});
    // The start names the process to signal, as a calling program would use it.
    std::thread killer([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = e2e::ReadFileIfExists(path).value_or("");
            if (text.find("\"event\":\"progress\"") != std::string::npos) {
                const std::vector<Event> events = ReadEvents(text.substr(0, text.rfind('\n') + 1));
                std::this_thread::sleep_for(500ms);
                kill(pid_t(events.front().at("pid").number()), SIGTERM);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
    killer.join();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 128 + SIGTERM);
    const std::vector<Event> events = ReadEvents(e2e::ReadFile(path));
    fs::remove_all(dir);
    ASSERT_GE(events.size(), 3u);
    const Event& end = events.back();
    ASSERT_EQ(end.at("event").text, "end");
    EXPECT_EQ(end.at("outcome").text, "signal");
    EXPECT_EQ(end.at("signal").number(), SIGTERM);
    EXPECT_TRUE(end.at("code").isNull());
    EXPECT_FALSE(run.errorFile);
    EXPECT_EQ(end.at("message_file_size").number(), long(run.messageFile.value_or("").size()));
}

// A run refused before the register is reached ends as failed, with the code
// and the number its report shows (Hata:01's code is 0), and its report
// quotes an argument as it was typed.
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    long shown;
    const char* report;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedRuns : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRuns, EndAsFailed) {
    const RefusedCase& c = GetParam();
    E2E_SKIP_ON_NETWORK_LINE("the line is never opened");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    reg.runThrough(reg.linePath(), {"TAVCOM_EVENTS=events.jsonl", "TAVCOM_EXIT_STATUS=1"});
    const e2e::RunResult run = reg.run(c.args, {}, 60s);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, c.shown);
    const std::vector<Event> events = ReadEvents(run.file("events.jsonl"));
    ASSERT_EQ(events.size(), 2u);
    const Event& end = events.back();
    EXPECT_EQ(end.at("outcome").text, "failed");
    EXPECT_EQ(end.at("code").number(), c.shown - 1);
    EXPECT_EQ(end.at("shown").number(), c.shown);
    EXPECT_EQ(end.at("report").text, c.report);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, RefusedRuns,
    testing::Values(RefusedCase{"TooFewArguments", {"1", "000000", "20"}, 1, "Hata:01 ==> Eksik Parametre "},
                    RefusedCase{"NoSuchJob", {"1", "000000", "77", "0", "11", "1", "m.txt", "err.txt"}, 4,
                                "Hata:04 ==> Yanlış Komut \"77\" !.."},
                    RefusedCase{"MessageFileWithTurkishLetters",
                                {"1", "000000", "10", "0", "11", "1", "yok/Ürün.txt", "err.txt"}, 7,
                                "Hata:07 ==> Dosya Açılamadı \"yok/Ürün.txt\" !.."}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The stream as a descriptor the caller left open (here standard output);
// a stream that cannot be used is told on standard error and the job goes on,
// with the same files as without events.
struct StreamCase {
    const char* name;
    const char* events;
    const char* stderrHas;  // nullptr: nothing on standard error
    bool onStdout;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class EventStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(EventStreams, NeverChangeTheJob) {
    const StreamCase& c = GetParam();
    E2E_SKIP_ON_NETWORK_LINE("the stream does not depend on the kind of line");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const std::vector<std::string> status = {"1", "000000", "99", "0", "00", "1", "status.txt", "err.txt"};
    const e2e::RunResult plain = reg.run(status);
    reg.runThrough(reg.linePath(), {std::string("TAVCOM_EVENTS=") + c.events});
    const e2e::RunResult run = reg.run(status);
    ASSERT_TRUE(run.finished && plain.finished);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile, plain.messageFile);
    const std::string stderrText = run.file(".stderr");
    if (c.stderrHas == nullptr)
        EXPECT_EQ(stderrText, "");
    else
        EXPECT_NE(stderrText.find(c.stderrHas), std::string::npos) << stderrText;
    if (c.onStdout) {
        const std::vector<Event> events = ReadEvents(run.stdoutText);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().at("event").text, "start");
        EXPECT_EQ(events.back().at("outcome").text, "ok");
    } else {
        EXPECT_EQ(run.stdoutText, plain.stdoutText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, EventStreams,
    testing::Values(StreamCase{"InheritedDescriptor", "fd:1", nullptr, true},
                    StreamCase{"ClosedDescriptor", "fd:9", "tavcom: TAVCOM_EVENTS: fd:9: Bad file descriptor", false},
                    StreamCase{"NotADescriptor", "fd:x", "tavcom: TAVCOM_EVENTS: fd:x: not a descriptor number", false},
                    StreamCase{"MissingDirectory", "/nonexistent/events.jsonl",
                               "tavcom: TAVCOM_EVENTS: /nonexistent/events.jsonl: No such file or directory", false},
                    StreamCase{"Device", "/dev/null",
                               "tavcom: TAVCOM_EVENTS: /dev/null: not a regular file or a terminal", false}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// A reader that is there but does not read: the events end at the first line
// that does not fit in its pipe, with the one notice, and the job runs as
// without them. The pipe holds one page, of which room bytes are free.
struct StalledCase {
    const char* name;
    size_t room;
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledReader : public testing::TestWithParam<StalledCase> {};

TEST_P(StalledReader, HoldsNothingUp) {
    const StalledCase& c = GetParam();
    E2E_SKIP_ON_NETWORK_LINE("the stream does not depend on the kind of line");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const e2e::RunResult plain = reg.run(e2e::kDownload11, {}, 60s);
    // Not close-on-exec: the run inherits the writing end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, int(page)), page);
    const std::string filler(size_t(page) - c.room, 'x');
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), ssize_t(filler.size()));
    const std::string name = "fd:" + std::to_string(fds[1]);
    reg.runThrough(reg.linePath(), {"TAVCOM_EVENTS=" + name});
    const e2e::RunResult run = reg.run(e2e::kDownload11, {}, 60s);
    // What reached the pipe, past the filler: whole lines.
    std::string rest(size_t(page), '\0');
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const ssize_t got = read(fds[0], rest.data(), rest.size());
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(run.finished) << "held up by a reader that does not read";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile, plain.messageFile);
    EXPECT_EQ(run.file(".stderr"), "tavcom: TAVCOM_EVENTS: " + name + ": its reader takes nothing more (the events end here)\n");
    ASSERT_GE(got, ssize_t(filler.size()));
    const std::vector<Event> events = ReadEvents(rest.substr(filler.size(), size_t(got) - filler.size()));
    if (c.room > 0) {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().at("event").text, "start");
    }
}

INSTANTIATE_TEST_SUITE_P(E2e, StalledReader,
                         testing::Values(StalledCase{"FullAtTheStart", 0},
                                         // The start (some 200 bytes) fits, the rest does not.
                                         StalledCase{"FullAfterTheStart", 300}),
                         [](const testing::TestParamInfo<StalledCase>& info) { return info.param.name; });

// A stream (the events or the trace) that names one of the run's own files,
// by whatever path or descriptor, is refused as one that cannot be opened:
// the table sent stays as it was, the records received are not interleaved
// with it, a good run leaves no error file.
struct OwnFileCase {
    const char* name;
    const char* variable;
    const char* value;
    std::vector<std::string> args;
    std::vector<std::string> under;  // the run starts under this prefix
    const char* told;                // what standard error says after the name
};

void PrintTo(const OwnFileCase& c, std::ostream* os) { *os << c.name; }

class StreamsOnTheRunsFiles : public testing::TestWithParam<OwnFileCase> {};

TEST_P(StreamsOnTheRunsFiles, AreRefusedAndTheJobGoesOn) {
    const OwnFileCase& c = GetParam();
    E2E_SKIP_ON_NETWORK_LINE("the streams do not depend on the kind of line");
    e2e::Register reg;
    ASSERT_TRUE(reg.ok()) << reg.error();
    const e2e::Files inputs = {{"dept.txt", kTable11}};
    const e2e::RunResult plain = reg.run(c.args, inputs, 60s);
    reg.runThrough(reg.linePath(), {std::string(c.variable) + "=" + c.value});
    reg.runUnder(c.under);
    const e2e::RunResult run = reg.run(c.args, inputs, 60s);
    ASSERT_TRUE(run.finished && plain.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.errorFile) << *run.errorFile;
    EXPECT_EQ(run.messageFile, plain.messageFile);
    EXPECT_EQ(run.file("dept.txt"), kTable11);
    EXPECT_EQ(run.file(".stderr"), "tavcom: " + std::string(c.variable) + ": " + c.value + ": " + c.told + "\n");
}

const std::vector<std::string> kShell = {"/bin/sh", "-c", "exec 3>>status.txt; exec \"$@\"", "sh"};

INSTANTIATE_TEST_SUITE_P(
    E2e, StreamsOnTheRunsFiles,
    testing::Values(
        OwnFileCase{"EventsIntoTheTableSent", "TAVCOM_EVENTS", "./dept.txt", e2e::kUpload11, {},
                    "names the run's message file"},
        OwnFileCase{"EventsIntoTheMessageFile", "TAVCOM_EVENTS", "status.txt", e2e::kStatus, {},
                    "names the run's message file"},
        OwnFileCase{"EventsOnADescriptorOfTheMessageFile", "TAVCOM_EVENTS", "fd:3", e2e::kStatus, kShell,
                    "names the run's message file"},
        OwnFileCase{"EventsIntoTheErrorFile", "TAVCOM_EVENTS", "none/../err.txt", e2e::kStatus, {},
                    "names the run's error file"},
        OwnFileCase{"TraceIntoTheTableSent", "TAVCOM_TRACE", "dept.txt", e2e::kUpload11, {},
                    "names the run's message file"},
        OwnFileCase{"TraceIntoTheMessageFile", "TAVCOM_TRACE", "status.txt", e2e::kStatus, {},
                    "names the run's message file"},
        OwnFileCase{"TraceIntoTheErrorFile", "TAVCOM_TRACE", "err.txt", e2e::kStatus, {},
                    "names the run's error file"}),
    [](const testing::TestParamInfo<OwnFileCase>& info) { return info.param.name; });

}  // namespace
