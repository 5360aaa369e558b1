// The run state every module shares.
#include "state/run_settings.h"

#include <cstring>

namespace tavcom {

RunSettings Settings;
DosTextFile MsgFile;
int32_t MsgFileLength = 0;
SerialPort* Port = nullptr;
int16_t FormatErrorDetail = 0;
bool Diagnostics = false;

int HasParamet1() { return Settings.Paramet1[0] != '-' ? 1 : 0; }

void AppendParamet1(char* packet) {
    if (!HasParamet1()) return;
    std::strcat(packet, Settings.Paramet1);
    const size_t length = std::strlen(Settings.Paramet1);
    if (length == 0 || Settings.Paramet1[length - 1] != '/') std::strcat(packet, "/");
}

}  // namespace tavcom
