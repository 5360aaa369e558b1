// The one-word command lines and what each prints.
#include "shell/word_commands.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/com_lines.h"
#include "machine/machine.h"
#include "shell/error_report.h"
#include "shell/job_table.h"
#include "tavcom_version.h"

namespace tavcom {

namespace {

// What the help says of the host: the default lines, the lock files and
// where the manual is differ between a Linux and a Windows build.
#ifdef _WIN32
#define TAVCOM_HELP_LINES                                                               \
    "  TAVCOM_COM1, TAVCOM_COM2  the line behind COM1/COM2: a COM port (default\n"      \
    "                            COM1, COM2; COM10 and up as they are), tcp:HOST:PORT\n" \
    "                            or rfc2217:HOST:PORT; a trailing ,local for a cable\n"  \
    "                            without the DSR and CTS wires (three-wire)\n"
#define TAVCOM_HELP_LOCKS ""
#define TAVCOM_HELP_MANUAL "The full manual: README.md beside tavcom.exe.\n"
#else
#define TAVCOM_HELP_LINES                                                            \
    "  TAVCOM_COM1, TAVCOM_COM2  the line behind COM1/COM2: a device (default\n"     \
    "                            /dev/ttyS0, /dev/ttyS1), tcp:HOST:PORT or\n"       \
    "                            rfc2217:HOST:PORT; a trailing ,local for a cable\n" \
    "                            without the DSR and CTS wires (three-wire);\n"     \
    "                            ,exclusive: refused while another has it open\n"
#define TAVCOM_HELP_LOCKS                                                               \
    "  TAVCOM_LOCK_DIR           where the lock files that tell other serial programs\n" \
    "                            a line is in use go (default /var/lock)\n"
#define TAVCOM_HELP_MANUAL "The full manual: man tavcom, and README.md in the package's share/doc/tavcom.\n"
#endif

constexpr const char* kHelp =
    "usage: tavcom KasaNo KasaKodu Komut IsTuru Table_No ComPort DosyaIsmi\n"
    "              HataDosyaIsmi [Baud [Paramet1 [Show [Rhow]]]]\n"
    "       tavcom --version | --help | --errors | --ports [--json]\n"
    "       tavcom --doctor [PORT] [--code DDDDDD] [--number N] [--rate BAUD]\n"
    "                       [--report FILE] [--tables DIR] [--round-trip TABLE]\n"
    "One job with a cash register (YAZAR KASA) over a serial line per run. A failed\n"
    "run leaves one line \"Hata:NN ==> ...\" in the error file (Hata is Turkish for\n"
    "error; tavcom --errors says what each NN means); a good one leaves none. The\n"
    "register must be in PC-link mode, its own setting for taking jobs from a PC on\n"
    "its serial port (the register's manual says where it is).\n"
    "\n"
    "  KasaNo         register number, first character; 0 selects no register\n"
    "  KasaKodu       register code, up to six digits\n"
    "  Komut          job, two hex digits (the jobs are below)\n"
    "  IsTuru         job type 0, 1 or 2\n"
    "  Table_No       table number, two hex digits; for Komut 32 the mode pair\n"
    "  ComPort        1 for COM1, 2 for COM2\n"
    "  DosyaIsmi      the message file the job reads or writes (code page 857)\n"
    "  HataDosyaIsmi  the error file, written only when the run fails\n"
    "  Baud           300, 600, 1200, 2400, 4800, 9600 or 19200 (default 9600)\n"
    "  Paramet1       the job's free parameter; - for none\n"
    "  Show           progress line CCRRAAALL: column, row, attribute, length\n"
    "  Rhow           counter line CCRRAAA: column, row, attribute\n"
    "\n"
    "Jobs: 10 send a table from DosyaIsmi, 20 read a table into it, 50 80 90 records,\n"
    "  99 status, 32 RJE and X/Z mode, 91 a command without answer, 92 the lines of\n"
    "  a text file, 21 30 93 only select the register\n"
    "\n"
    "Environment:\n"
    TAVCOM_HELP_LINES
    "  TAVCOM_TRACE              append a readable trace of the line to this file\n"
    "  TAVCOM_EVENTS             FILE or fd:N: one JSON line per event of the run\n"
    "  TAVCOM_EXIT_STATUS        1: the exit status is the number shown (Hata:NN),\n"
    "                            0 on success; without it the exit status is 0\n"
    TAVCOM_HELP_LOCKS
    "\n"
    "tavcom --ports lists the serial devices of this machine (--json: as JSON);\n"
    "tavcom --errors what each Hata number means and what to check.\n"
    "tavcom --doctor finds out, step by step, why a register does not answer on\n"
    "  COM1/COM2 (or PORT) and says what to fix; exit status 0 when it is ready.\n"
    "\n"
    TAVCOM_HELP_MANUAL;

// Standard output that cannot be written (a closed pipe, a full disk) is a
// failure the caller must see.
int Print(const char* text) {
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "tavcom: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

int PrintVersion() { return Print("tavcom " TAVCOM_VERSION "\n"); }
int PrintHelp() { return Print(kHelp); }
int ListPorts() { return platform::ListSerialPorts(false); }
int ListPortsJson() { return platform::ListSerialPorts(true); }
int PrintErrors() { return Print(ErrorTableText().c_str()); }

// Not in the help: for the shell completion and its check, one line per job,
// its Komut and the tables it takes ("*" for any), from the job table itself.
int PrintJobTables() {
    std::string text;
    char hex[8];
    for (const JobRow& job : AllJobs()) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(job.komut));
        text += hex;
        std::vector<unsigned> tables;
        bool any = false;
        for (const TableRoute& route : job.routes) {
            any = any || route.tables.any;
            for (const int16_t table : route.tables.tables) tables.push_back(static_cast<unsigned>(table) & 0xFFu);
        }
        std::sort(tables.begin(), tables.end());
        if (any) text += " *";
        for (const unsigned table : tables) {
            std::snprintf(hex, sizeof hex, " %02X", table);
            text += hex;
        }
        text += "\n";
    }
    return Print(text.c_str());
}

struct WordCommand {
    std::string_view word;
    std::string_view option;  // a second word it may take, or empty
    int (*run)();
};

constexpr std::array kWordCommands = {
    WordCommand{"--version", "", PrintVersion},
    WordCommand{"--help", "", PrintHelp},
    WordCommand{"-h", "", PrintHelp},
    WordCommand{"--ports", "", ListPorts},
    WordCommand{"--ports", "--json", ListPortsJson},
    WordCommand{"--errors", "", PrintErrors},
    WordCommand{"--job-tables", "", PrintJobTables},
};

}  // namespace

std::optional<int> RunWordCommand(int argc, char** argv) {
    if (argc != 2 && argc != 3) return std::nullopt;
    const std::string_view option = argc == 3 ? argv[2] : "";
    for (const WordCommand& command : kWordCommands) {
        if (command.word == argv[1] && command.option == option) return command.run();
    }
    return std::nullopt;
}

bool IsWordCommand(std::string_view word) {
    for (const WordCommand& command : kWordCommands) {
        if (command.word == word) return true;
    }
    return false;
}

}  // namespace tavcom
