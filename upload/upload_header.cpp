// What an upload sends before its records: the upload packet and the
// field-descriptor header that tells the register how the records are laid out.
#include <cstdio>
#include <string>

#include "link/diagnostics.h"
#include "link/link.h"
#include "upload/table_file.h"
#include "upload/table_profile.h"
#include "upload/upload.h"

namespace tavcom {

namespace {

// The field-descriptor header is filled with '0' up to this many characters,
// sequence digit included.
constexpr size_t FdsHeaderLength = 121;

// The header of a table with an upload profile carries the table text and
// this fixed field after it.
constexpr const char* HeaderTableTail = "0000000000000100";

}  // namespace

ErrorCode SendUploadParameters() {
    // Job types 0 and 1 are the same upload for the register.
    char packet[16];
    std::snprintf(packet, sizeof packet, "/10-%02d/", Settings.IsTuru == 1 ? 0 : Settings.IsTuru);
    if (Diagnostics) {
        std::printf("\nPAR_PACK:%s\n", packet);
        linkdiag::WaitForKey();
    }
    const ErrorCode result = SendParPack(packet, Entry::CallUp);
    if (result != 0) return result;
    return SendFdsHeader();
}

ErrorCode SendFdsHeader() {
    std::string header = "/HDR1/";
    if (Settings.Table_No == TextBlockTable) {
        header += "00";
        header += Settings.TableText;
    } else if (FindUploadProfile(Settings.Table_No) != nullptr) {
        header += Settings.TableText;
        header += HeaderTableTail;
    }
    header += FORMAT_STR;
    // Filled to its fixed length; a longer header goes out whole.
    if (header.size() + 1 < FdsHeaderLength) header.append(FdsHeaderLength - 1 - header.size(), '0');
    SetFrameText(header.c_str());
    if (Diagnostics) {
        std::printf("\nFORMAT_STR=%s\nMake_FDS : %s\n", FORMAT_STR, FrameText);
        linkdiag::WaitForKey();
    }
    return LinkSendFrame();
}

}  // namespace tavcom
