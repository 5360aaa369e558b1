#include "sim/frame.h"

#include <cstdio>

#include "sim/charset.h"

namespace tavcom::sim {

uint8_t FrameChecksum(std::string_view seqAndText) {
    unsigned sum = 0;
    for (char c : seqAndText) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>((256 - (sum % 256)) % 256);
}

std::string ChecksumDigits(uint8_t sum, bool lowercase) {
    char buf[8];
    std::snprintf(buf, sizeof buf, lowercase ? "%02x" : "%02X", sum);
    return buf;
}

std::string BuildFrame(char seq, std::string_view text, FrameFaults faults) {
    std::string body(1, seq);
    body += text;
    uint8_t sum = FrameChecksum(body);
    if (faults.badChecksum) sum = static_cast<uint8_t>(sum + 1);
    std::string out(1, static_cast<char>(ctl::STX));
    out += body;
    out += ChecksumDigits(sum, faults.lowercase);
    out += static_cast<char>(ctl::CR);
    return out;
}

ReceivedFrame CheckFrameBody(std::string_view body) {
    ReceivedFrame f;
    if (body.size() < 3) {
        f.problem = "frame too short";
        return f;
    }
    f.seq = body[0];
    f.text = std::string(body.substr(1, body.size() - 3));
    std::string_view got = body.substr(body.size() - 2);
    if (f.seq < '0' || f.seq > '9') {
        f.problem = "sequence digit is not 0..9";
        return f;
    }
    std::string want = ChecksumDigits(FrameChecksum(body.substr(0, body.size() - 2)));
    if (got != want) {
        f.problem = "checksum " + std::string(got) + ", expected " + want;
        return f;
    }
    f.ok = true;
    return f;
}

std::string NameBytes(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<uint8_t>(ch);
        switch (c) {
        case ctl::STX: out += "<STX>"; break;
        case ctl::ETX: out += "<ETX>"; break;
        case ctl::EOT: out += "<EOT>"; break;
        case ctl::ENQ: out += "<ENQ>"; break;
        case ctl::ACK: out += "<ACK>"; break;
        case ctl::CR: out += "<CR>"; break;
        case ctl::NAK: out += "<NAK>"; break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += ch;
            } else {
                out += '<' + Hex2(c) + '>';
            }
        }
    }
    return out;
}

}  // namespace tavcom::sim
