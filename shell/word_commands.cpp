// The one-word command lines and what each prints.
#include "shell/word_commands.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "tavcom_version.h"

namespace tavcom {

namespace {

constexpr const char* kHelp =
    "usage: tavcom KasaNo KasaKodu Komut IsTuru Table_No ComPort DosyaIsmi\n"
    "              HataDosyaIsmi [Baud [Paramet1 [Show [Rhow]]]]\n"
    "       tavcom --version | --help | --ports\n"
    "One job with a cash register (YAZAR KASA) over a serial line per run. A failed\n"
    "run leaves one line \"Hata:NN ==> ...\" in the error file; a good one leaves none.\n"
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
    "  TAVCOM_COM1, TAVCOM_COM2  the line behind COM1/COM2: a device (default\n"
    "                            /dev/ttyS0, /dev/ttyS1), tcp:HOST:PORT or\n"
    "                            rfc2217:HOST:PORT; a trailing ,local: no modem lines\n"
    "  TAVCOM_TRACE              append a readable trace of the line to this file\n"
    "  TAVCOM_EXIT_STATUS        1: the exit status is the number shown (Hata:NN),\n"
    "                            0 on success; without it the exit status is 0\n"
    "  TAVCOM_LOCK_DIR           where the UUCP lock files go (default /var/lock)\n"
    "\n"
    "tavcom --ports lists the serial devices of this machine.\n"
    "\n"
    "The full manual: man tavcom, and README.md in the package's share/doc/tavcom.\n";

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
int ListPorts() { return platform::ListSerialPorts(); }

struct WordCommand {
    std::string_view word;
    int (*run)();
};

constexpr std::array kWordCommands = {
    WordCommand{"--version", PrintVersion},
    WordCommand{"--help", PrintHelp},
    WordCommand{"-h", PrintHelp},
    WordCommand{"--ports", ListPorts},
};

}  // namespace

std::optional<int> RunWordCommand(int argc, char** argv) {
    if (argc != 2) return std::nullopt;
    for (const WordCommand& command : kWordCommands) {
        if (command.word == argv[1]) return command.run();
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
