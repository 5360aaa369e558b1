// tavcom-sim: a simulated cash register on a serial line, for trying tavcom
// without hardware and for the end-to-end tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/listener.h"
#include "sim/server.h"
#include "sim/wire.h"
#include "tavcom_version.h"

namespace {

const char kUsage[] =
    "usage: tavcom-sim [options]\n"
    "       tavcom-sim --version | --help\n"
    "  Without --device or --listen, creates a pty and prints its path on the first line.\n"
    "  --device PATH      serve on a serial device (raw, 7O1)\n"
    "  --link PATH        make PATH a symbolic link to the pty, removed at exit; it\n"
    "                     leads through this process (/proc/PID/fd/N), so it leads\n"
    "                     nowhere once the simulator has ended, however it ended;\n"
    "                     a stale or dangling link there is replaced, a running\n"
    "                     simulator's link or anything else is refused\n"
    "  --listen tcp:PORT | rfc2217:PORT\n"
    "                     serve one PC at a time on 127.0.0.1 (raw bytes, or Telnet\n"
    "                     with RFC 2217); PORT 0 picks a free port; the first line\n"
    "                     printed is what TAVCOM_COM1 should say (tcp:127.0.0.1:N)\n"
    "  --baud N           rate of --device (default 9600)\n"
    "  --once             end after one job\n"
    "  --number N         register number for selection (default 1)\n"
    "  --code DDDDDD      call-up code (default 000000)\n"
    "  --state DIR        the register's files (default: built-in, temporary)\n"
    "  --trace            readable log of the line on stderr\n"
    "  --log FILE         every byte both ways with a timestamp\n"
    "  --turnaround MS    delay before every answer\n"
    "  --pace BAUD        send at that rate (10 bits per byte)\n"
    "  --pace-per-byte    with --pace: write each byte when it is due, as a line\n"
    "                     delivers them (default: up to 100 ms of bytes at once)\n"
    "  --linger MS        quiet time that ends a finished job (default 1500)\n"
    "  --idle MS          quiet time that ends an unfinished job (default 4000)\n"
    "  --selection-lapse MS\n"
    "                     a selection of another number keeps the register off the\n"
    "                     line for MS only (default: until it is selected again)\n"
    "  --nak N | --eot N | --silent N\n"
    "                     answer the first N tries of each exchange so\n"
    "  --fault KIND:N[@E] nak|eot|silent:N (tries, @E: only exchange E of a job),\n"
    "                     badsum:K, lowercase:K, cut:K, noise:K (the K-th record of a job),\n"
    "                     stop:K (silence after K frames of a job)\n"
    "  Faults of the line (for diagnosing a register that does not answer):\n"
    "  --rate N           the register works at N baud only (300..19200); a PC at\n"
    "                     another rate gets what its UART makes of the answers, and\n"
    "                     a transmission heard with line errors is answered NAK\n"
    "                     (pty: the rate the PC set; rfc2217: its SET-BAUDRATE;\n"
    "                     --device: the device's rate; no effect on tcp)\n"
    "  --echo             every byte from the PC comes back to it, and the register\n"
    "                     still answers (an echoing adapter)\n"
    "  --loopback         every byte from the PC comes back, no register (a loopback\n"
    "                     plug; on rfc2217 DSR follows DTR and CTS follows RTS)\n"
    "  --off              the register is off: nothing is answered; DSR and CTS off\n"
    "                     (rfc2217, --device)\n"
    "  --noise            no register: random bytes keep coming, whatever the PC\n"
    "                     sends (a line picking up noise, a device of another kind)\n"
    "  --modem-lines on|off, --no-modem-lines\n"
    "                     off: DSR and CTS read off (rfc2217, --device), the register\n"
    "                     still answers\n";

// What --help and --version print; a failed write is the caller's to see.
int Print(const char* text) {
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        std::perror("tavcom-sim: standard output");
        return 1;
    }
    return 0;
}

bool ParseInt(const char* s, int* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < 0 || v > 10'000'000) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseFault(const std::string& option, tavcom::sim::Faults* f) {
    using tavcom::sim::FaultAnswer;
    size_t colon = option.find(':');
    if (colon == std::string::npos) return false;
    std::string kind = option.substr(0, colon), rest = option.substr(colon + 1);
    int exchange = 0;
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        if (!ParseInt(rest.substr(at + 1).c_str(), &exchange)) return false;
        rest = rest.substr(0, at);
    }
    int n = 0;
    if (!ParseInt(rest.c_str(), &n)) return false;
    if (kind == "nak" || kind == "eot" || kind == "silent") {
        f->answer = kind == "nak" ? FaultAnswer::Nak : kind == "eot" ? FaultAnswer::Eot : FaultAnswer::Silent;
        f->tries = n;
        f->exchange = exchange;
    } else if (kind == "badsum") {
        f->badChecksumRecord = n;
    } else if (kind == "lowercase") {
        f->lowercaseRecord = n;
    } else if (kind == "cut") {
        f->cutRecord = n;
    } else if (kind == "noise") {
        f->noiseRecord = n;
    } else if (kind == "stop") {
        f->stopAfterFrames = n;
    } else {
        return false;
    }
    return true;
}

// Combinations that cannot be, and faults a kind of line cannot show.
bool CheckLineFaults(const tavcom::sim::ServerConfig& cfg, bool baudGiven) {
    if (cfg.off && cfg.loopback) {
        std::fprintf(stderr, "tavcom-sim: --off and --loopback: a loopback plug has no register to switch off\n");
        return false;
    }
    if (cfg.rate > 0 && !cfg.device.empty() && baudGiven && cfg.baud != cfg.rate) {
        std::fprintf(stderr, "tavcom-sim: --rate %d and --baud %d: the device runs at the register's rate\n",
                     cfg.rate, cfg.baud);
        return false;
    }
    tavcom::sim::ListenAddress where;
    const bool network = !cfg.listen.empty() && tavcom::sim::ParseListen(cfg.listen, &where);
    if (cfg.rate > 0 && network && !where.telnet)
        std::fprintf(stderr, "tavcom-sim: --rate has no effect on a raw TCP line, which carries no rate\n");
    if (cfg.modemLinesOff && cfg.device.empty() && !(network && where.telnet))
        std::fprintf(stderr, "tavcom-sim: --modem-lines off has no effect on a %s, which has no modem lines\n",
                     network ? "raw TCP line" : "pty");
    return true;
}

// The options that take no value: each sets one switch of the server.
struct FlagOption {
    const char* name;
    bool tavcom::sim::ServerConfig::*field;
};
constexpr FlagOption kFlagOptions[] = {
    {"--once", &tavcom::sim::ServerConfig::once},
    {"--trace", &tavcom::sim::ServerConfig::trace},
    {"--pace-per-byte", &tavcom::sim::ServerConfig::pacePerByte},
    {"--echo", &tavcom::sim::ServerConfig::echo},
    {"--loopback", &tavcom::sim::ServerConfig::loopback},
    {"--off", &tavcom::sim::ServerConfig::off},
    {"--noise", &tavcom::sim::ServerConfig::noise},
    {"--no-modem-lines", &tavcom::sim::ServerConfig::modemLinesOff},
};

// What the command line has given so far.
struct Options {
    tavcom::sim::ServerConfig cfg;
    bool baudGiven = false;
};

// --nak N, --eot N, --silent N: short for --fault KIND:N.
bool SetAnswerFault(Options& o, const std::string& option, const char* v) {
    return ParseFault(option.substr(2) + ":" + v, &o.cfg.engine.faults);
}

// The options that take a value: each reads it into the options, false when
// it is not one the option takes.
struct ValueOption {
    const char* name;
    bool (*set)(Options& o, const std::string& option, const char* v);
};
constexpr ValueOption kValueOptions[] = {
    {"--device", [](Options& o, const std::string&, const char* v) { return o.cfg.device = v, true; }},
    {"--link", [](Options& o, const std::string&, const char* v) { return *v != '\0' && (o.cfg.link = v, true); }},
    {"--listen",
     [](Options& o, const std::string&, const char* v) {
         tavcom::sim::ListenAddress where;
         return tavcom::sim::ParseListen(v, &where) && (o.cfg.listen = v, true);
     }},
    {"--state", [](Options& o, const std::string&, const char* v) { return o.cfg.stateDir = v, true; }},
    {"--log", [](Options& o, const std::string&, const char* v) { return o.cfg.logPath = v, true; }},
    {"--baud",
     [](Options& o, const std::string&, const char* v) {
         o.baudGiven = true;
         return ParseInt(v, &o.cfg.baud);
     }},
    {"--turnaround", [](Options& o, const std::string&, const char* v) { return ParseInt(v, &o.cfg.turnaroundMs); }},
    {"--pace", [](Options& o, const std::string&, const char* v) { return ParseInt(v, &o.cfg.paceBaud); }},
    {"--linger", [](Options& o, const std::string&, const char* v) { return ParseInt(v, &o.cfg.engine.lingerMs); }},
    {"--idle", [](Options& o, const std::string&, const char* v) { return ParseInt(v, &o.cfg.engine.idleMs); }},
    {"--selection-lapse",
     [](Options& o, const std::string&, const char* v) { return ParseInt(v, &o.cfg.engine.selectionLapseMs); }},
    {"--number",
     [](Options& o, const std::string&, const char* v) {
         int n = 0;
         const bool ok = ParseInt(v, &n) && n <= 9;
         if (ok) o.cfg.engine.number = static_cast<char>('0' + n);
         return ok;
     }},
    {"--code",
     [](Options& o, const std::string&, const char* v) {
         const bool ok = std::strlen(v) == 6 && std::strspn(v, "0123456789") == 6;
         if (ok) o.cfg.engine.code = v;
         return ok;
     }},
    {"--nak", SetAnswerFault},
    {"--eot", SetAnswerFault},
    {"--silent", SetAnswerFault},
    {"--fault", [](Options& o, const std::string&, const char* v) { return ParseFault(v, &o.cfg.engine.faults); }},
    {"--rate",
     [](Options& o, const std::string&, const char* v) {
         return ParseInt(v, &o.cfg.rate) && tavcom::sim::IsRegisterRate(o.cfg.rate);
     }},
    {"--modem-lines",
     [](Options& o, const std::string&, const char* v) {
         const bool ok = std::strcmp(v, "on") == 0 || std::strcmp(v, "off") == 0;
         if (ok) o.cfg.modemLinesOff = std::strcmp(v, "off") == 0;
         return ok;
     }},
};

// Takes option argv[i], and its value from argv[i + 1] when it has one:
// false for an option not known, without its value or with a bad one.
bool TakeOption(int argc, char** argv, int& i, Options& o) {
    const std::string a = argv[i];
    for (const FlagOption& flag : kFlagOptions) {
        if (a == flag.name) {
            o.cfg.*flag.field = true;
            return true;
        }
    }
    for (const ValueOption& option : kValueOptions) {
        if (a == option.name) return i + 1 < argc && option.set(o, a, argv[++i]);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return Print(kUsage);
        if (a == "--version") return Print("tavcom-sim " TAVCOM_VERSION "\n");
        if (!TakeOption(argc, argv, i, o)) {
            std::fprintf(stderr, "tavcom-sim: bad option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    const tavcom::sim::ServerConfig& cfg = o.cfg;
    if (!cfg.link.empty() && !(cfg.device.empty() && cfg.listen.empty())) {
        std::fprintf(stderr, "tavcom-sim: --link names the pty: not with --device or --listen\n");
        return 2;
    }
    return CheckLineFaults(cfg, o.baudGiven) ? tavcom::sim::RunServer(cfg) : 2;
}
