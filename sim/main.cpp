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

}  // namespace

int main(int argc, char** argv) {
    tavcom::sim::ServerConfig cfg;
    bool baudGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char** v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        int n = 0;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            return Print(kUsage);
        } else if (a == "--version") {
            return Print("tavcom-sim " TAVCOM_VERSION "\n");
        } else if (a == "--once") {
            cfg.once = true;
        } else if (a == "--trace") {
            cfg.trace = true;
        } else if (a == "--device") {
            ok = value(&v) && (cfg.device = v, true);
        } else if (a == "--link") {
            ok = value(&v) && *v != '\0' && (cfg.link = v, true);
        } else if (a == "--listen") {
            tavcom::sim::ListenAddress where;
            ok = value(&v) && tavcom::sim::ParseListen(v, &where) && (cfg.listen = v, true);
        } else if (a == "--state") {
            ok = value(&v) && (cfg.stateDir = v, true);
        } else if (a == "--log") {
            ok = value(&v) && (cfg.logPath = v, true);
        } else if (a == "--baud") {
            ok = value(&v) && ParseInt(v, &cfg.baud);
            baudGiven = true;
        } else if (a == "--turnaround") {
            ok = value(&v) && ParseInt(v, &cfg.turnaroundMs);
        } else if (a == "--pace") {
            ok = value(&v) && ParseInt(v, &cfg.paceBaud);
        } else if (a == "--pace-per-byte") {
            cfg.pacePerByte = true;
        } else if (a == "--linger") {
            ok = value(&v) && ParseInt(v, &cfg.engine.lingerMs);
        } else if (a == "--idle") {
            ok = value(&v) && ParseInt(v, &cfg.engine.idleMs);
        } else if (a == "--selection-lapse") {
            ok = value(&v) && ParseInt(v, &cfg.engine.selectionLapseMs);
        } else if (a == "--number") {
            ok = value(&v) && ParseInt(v, &n) && n <= 9;
            if (ok) cfg.engine.number = static_cast<char>('0' + n);
        } else if (a == "--code") {
            ok = value(&v) && std::strlen(v) == 6 && std::strspn(v, "0123456789") == 6;
            if (ok) cfg.engine.code = v;
        } else if (a == "--nak" || a == "--eot" || a == "--silent") {
            ok = value(&v) && ParseFault(a.substr(2) + ":" + v, &cfg.engine.faults);
        } else if (a == "--fault") {
            ok = value(&v) && ParseFault(v, &cfg.engine.faults);
        } else if (a == "--rate") {
            ok = value(&v) && ParseInt(v, &cfg.rate) && tavcom::sim::IsRegisterRate(cfg.rate);
        } else if (a == "--echo") {
            cfg.echo = true;
        } else if (a == "--loopback") {
            cfg.loopback = true;
        } else if (a == "--off") {
            cfg.off = true;
        } else if (a == "--noise") {
            cfg.noise = true;
        } else if (a == "--modem-lines") {
            ok = value(&v) && (std::strcmp(v, "on") == 0 || std::strcmp(v, "off") == 0);
            if (ok) cfg.modemLinesOff = std::strcmp(v, "off") == 0;
        } else if (a == "--no-modem-lines") {
            cfg.modemLinesOff = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "tavcom-sim: bad option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (!cfg.link.empty() && !(cfg.device.empty() && cfg.listen.empty())) {
        std::fprintf(stderr, "tavcom-sim: --link names the pty: not with --device or --listen\n");
        return 2;
    }
    return CheckLineFaults(cfg, baudGiven) ? tavcom::sim::RunServer(cfg) : 2;
}
