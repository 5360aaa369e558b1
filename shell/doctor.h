// `tavcom --doctor`: finds out, step by step, why a register does not answer
// on a line, with the program's own driver, link and jobs, and says what to
// fix. It talks to the register only in ways that change nothing there
// (call-up, the status job, selection, table downloads), unless asked for a
// round trip, which sends a table back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/line_trace.h"
#include "state/error_codes.h"

namespace tavcom {

// argv[0] is the program, argv[1] "--doctor"; the rest are the doctor's
// PORT and options. Returns 0 when a register is ready, else 1.
int RunDoctor(int argc, char** argv);

// ---- What a job's exchange looked like on the line ----

// One PC transmission and the register's bytes until the next.
struct Exchange {
    std::string sent;
    std::string answer;
};

struct LineView {
    size_t sent = 0;
    size_t echoed = 0;     // sent bytes that came straight back
    bool echo = false;     // the line echoes what the PC sends
    std::string reply;     // the register's bytes (the echo taken out)
    int parityErrors = 0;
    int framingErrors = 0;
    std::vector<double> replyMs;  // from the end of each PC transmission to the first byte after it
    int retries = 0;              // transmissions sent again unchanged
    std::vector<Exchange> exchanges;
    // The longest the register kept the PC waiting: from the first
    // transmission after its last byte that awaits an answer (a call-up, a
    // frame, the hand-over) to its next byte, tries in between included.
    double longestWaitMs = 0;
};

// The bytes each way of one job, as the line's recorder kept them. A line
// echoes when most of what the PC sent came straight back; on a line that
// does not, every byte that came is the far side's, even one that happens to
// repeat what the PC sent before it.
LineView ViewLine(const std::vector<platform::TraceEvent>& events);

enum class Answer {
    Ready,    // the job went through
    Silent,   // nothing came back
    Refused,            // the register refused the call-up's code (NAK)
    CallUpEot,          // the register answered the call-up with EOT only: it takes no job now
    Garbled,            // something came, but not in the register's form
    PacketRefused,      // the call-up taken, the job's packet refused (NAK)
    PacketEot,          // the call-up taken, the job's packet answered with EOT
    Late,               // the register answers, but after the PC's answer window
    LowercaseChecksum,  // its records' checksums in lowercase, which a job refuses
    Failed,             // the register took the call-up, and the job failed later
};

// What the register made of a job that ended in code, from its bytes.
Answer Classify(ErrorCode code, const LineView& view);

}  // namespace tavcom
