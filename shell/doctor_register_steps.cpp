// The doctor's steps that talk to the register, each a status job or more:
// 3. cable (the first call-up, and whether the line echoes it), 4. register
// (rate by rate until it answers, and what its answer says when it fails),
// 5. quality (a few more jobs at the rate found: replies, retries, damaged
// bytes).
#include "shell/doctor_session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/com_lines.h"
#include "machine/machine.h"
#include "serial/port.h"
#include "state/run_settings.h"

namespace tavcom::doctor {

namespace {

// Status jobs that measure the line once the register has answered.
constexpr int kQualityJobs = 3;
// What a status job costs beyond its answer windows (opening its file, the
// closing EOTs), for the time a scan is said to take.
constexpr uint32_t kJobOverheadMs = 500;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

bool Doctor::cableStep(const JobTry& t) {
    echoSeen_ = t.line.echo;
    if (t.line.echo && t.line.reply.empty()) {
        step(3, "cable", "FAIL", "every byte the PC sends comes straight back, and nothing else");
        note("a loopback plug, a cable or adapter with TX joined to RX, or no register behind an echoing adapter");
        fix("take the loopback plug off and connect the register's cable");
        jobEnds(t.code);
        return false;
    }
    if (t.line.echo) {
        step(3, "cable", "FAIL", "the line echoes what the PC sends (" + std::to_string(t.line.echoed) + " of " +
                                     std::to_string(t.line.sent) + " bytes came back), and the register answers");
        note("a half-duplex adapter" + term("", "(one that sends and receives over the same wires)") +
             " (RS-485/RS-422 with echo), or a device server or modem with echo on");
        fix("switch the adapter's echo off or use a full-duplex RS-232 cable: an echo gets in the way of "
            "the register's answers");
    } else {
        step(3, "cable", "ok", t.line.sent == 0 ? "nothing sent" : "no echo of the call-up");
    }
    return true;
}

int32_t Doctor::registerStep(const std::vector<int32_t>& rates, JobTry t, const platform::ComLineProbe& probe) {
    bool garbled = false;
    for (size_t i = 0; i < rates.size(); ++i) {
        if (i > 0) {
            t = status(rates[i]);
            if (lineWentAway()) return 0;
        }
        garbled = garbled || t.answer == Answer::Garbled;
        const Scan scan = rateTried(t, rates[i]);
        if (scan == Scan::Stop) return 0;
        if (scan == Scan::Found) {
            registerAnswers(rates[i], probe);
            return rates[i];
        }
        if (i == 0 && rates.size() > 1) {
            // Each rate waits out a job's three answer windows when nothing answers.
            const uint32_t perRate = 3 * 3000 + kSettleMs + kJobOverheadMs + (o_.number != '0' ? 1000 : 0);
            note("trying the other " + std::to_string(rates.size() - 1) + " rates: up to about " +
                 std::to_string((rates.size() - 1) * perRate / 1000 + 1) + " s");
        }
    }
    if (o_.number != '0' && answersUnselected(rates.front())) return 0;
    answersNowhere(garbled, rates.size());
    return 0;
}

// One try of the scan: on to the next rate when nothing (or nothing in the
// register's form) came, found when the register answered, else the step
// has failed and said why.
Doctor::Scan Doctor::rateTried(const JobTry& t, int32_t rate) {
    if (t.answer == Answer::Silent || t.answer == Answer::Garbled) {
        note(std::to_string(rate) + ": " +
             (t.answer == Answer::Silent ? "no answer" : "an answer not in the register's form (" +
                                                             std::to_string(t.line.reply.size()) + " bytes)"));
        return Scan::Next;
    }
    if (t.answer == Answer::Refused) {
        step(4, "register", "FAIL", "the register answers at " + std::to_string(rate) + " but refuses code " +
                                        o_.code);
        fix("give the register's own code: --code DDDDDD here, argument 2 of a job");
        jobEnds(t.code);
        return Scan::Stop;
    }
    if (t.answer != Answer::Ready && t.answer != Answer::Failed) {
        registerFails(t, rate);
        return Scan::Stop;
    }
    if (t.answer == Answer::Failed) {
        step(4, "register", "FAIL", "the register takes the call-up at " + std::to_string(rate) +
                                        ", but the status job fails");
        if (echoSeen_) {
            note("the echo of the PC's bytes gets into the register's answers (step 3)");
        } else {
            note("the line garbles or cuts the register's records (--report shows the bytes)");
            fix("check the cable and its length, and try a lower rate (--rate)");
        }
        jobEnds(t.code);
        return Scan::Stop;
    }
    return Scan::Found;
}

// The register's own number is the one thing a silent scan cannot tell from
// a register that is off: once with no selection at all. True when that
// ended the step (the register answered, or the line went).
bool Doctor::answersUnselected(int32_t rate) {
    note(std::string("trying once with no selection (number 0) instead of number ") + o_.number + " at " +
         std::to_string(rate));
    number_ = '0';
    const JobTry t = status(rate);
    number_ = o_.number;
    if (lineWentAway()) return true;
    if (t.answer == Answer::Silent) return false;
    step(4, "register", "FAIL",
         std::string("no answer at any rate when selected as number ") + o_.number +
             ", but with no selection (number 0) the register answers at " + std::to_string(rate));
    note(std::string("the register's number is not ") + o_.number +
         ": a selection of another number keeps it off the line");
    fix("give the register's own number (--number here, argument 1 of a job), or 0 when it is the only "
        "register on the line");
    jobEnds(Err::LineError);
    return true;
}

// No rate brought an answer in the register's form.
void Doctor::answersNowhere(bool garbled, size_t rates) {
    if (garbled) {
        step(4, "register", "FAIL", "something answers, but at no rate in the register's form");
        note("a device other than the register, or one set to other line settings than 7 data bits, odd parity, "
             "1 stop bit");
        fix("check that the register is on this port and in " + term(kPcLinkMode, kPcLinkMeaning) +
            ", with those line settings");
    } else if (!localLine_.empty()) {
        step(4, "register", "FAIL", "no answer at any rate (" + std::to_string(rates) +
                                        " tried), even with the lines read as on");
        note("so the register is off or unplugged, or not in " + term(kPcLinkMode, kPcLinkMeaning) +
             ": no cable without DSR/CTS wires "
             "keeps a register that is on from answering with ,local");
        firstProblem_ = std::string("COM") + comPort_ +
                        ": DSR and CTS off, and no answer even with the lines read as on: the register is off or "
                        "unplugged";
        fix("switch the register on, put it in " + std::string(kPcLinkMode) + " and plug its cable in at both ends");
    } else {
        step(4, "register", "FAIL", "no answer at any rate (" + std::to_string(rates) + " tried)");
        note("the register is off or not in " + term(kPcLinkMode, kPcLinkMeaning) +
             ", the cable goes elsewhere (or needs a null-modem adapter, which crosses the send and receive "
             "wires TX and RX), or this is the wrong port");
        if (o_.number != '0')
            note(std::string("or the register's number is not ") + o_.number +
                 ": a register ignores the PC unless selected by its own number (--number 0 when it is the "
                 "only one on the line)");
        fix(std::string("check the register is on and in ") + term(kPcLinkMode, kPcLinkMeaning) +
            " and its cable is on this port");
    }
    jobEnds(Err::LineError);
}

void Doctor::registerAnswers(int32_t rate, const platform::ComLineProbe& probe) {
    readyRate_ = rate;
    std::string answered = "answers the status job at " + std::to_string(rate) + " (code " + o_.code;
    if (o_.number != '0') answered += std::string(", selected as number ") + o_.number;
    answered += ")";
    if (rate != firstRate()) answered += ": give " + std::to_string(rate) + " as argument 9";
    step(4, "register", "ok", answered + (localLine_.empty() ? "" : ", with the lines read as on"));
    if (!localLine_.empty()) {
        firstProblem_ = std::string("COM") + comPort_ +
                        ": DSR and CTS off, and the register answers with the lines read as on: the cable (or the "
                        "device server) carries no DSR and CTS";
        note("the register is on and answers: its cable has no DSR/CTS wires (a three-wire cable: TX, RX, ground)");
        fix("name the line with ,local, which reads DSR and CTS as on: " + probe.variable + "=" + localLine_);
    }
}

// A register that answers in its own form and still fails the job: what its
// bytes say of why. None of these is the line's fault.
void Doctor::registerFails(const JobTry& t, int32_t rate) {
    const std::string at = " at " + std::to_string(rate);
    switch (t.answer) {
        case Answer::CallUpEot:
            step(4, "register", "FAIL", "the register answers every call-up" + at + " with EOT: it takes no job now");
            note("a register that refuses the code answers NAK, so the code is not what is wrong; EOT is a register "
                 "that is busy (a sale, a report, a menu open) or not in PC-link mode");
            fix("finish what the register is doing, put it in PC-link mode (its menu for the PC link), then try again");
            break;
        case Answer::PacketRefused:
        case Answer::PacketEot:
            step(4, "register", "FAIL",
                 "the register takes the call-up" + at + ", then answers the status job's packet with " +
                     (t.answer == Answer::PacketRefused ? "NAK: it refuses the job" : "EOT: it takes no job now"));
            note("the line carries its answers intact: the register itself turns the job down (it is busy, or not "
                 "in PC-link mode, or a model that does not take the status job)");
            fix("finish what the register is doing and put it in PC-link mode, then try again; if it stays so, ask "
                "its dealer whether this model takes job 99");
            break;
        case Answer::Late: {
            char waited[64];
            std::snprintf(waited, sizeof waited, "%.1f s", t.line.longestWaitMs / 1000);
            step(4, "register", "FAIL",
                 "the register answers" + at + ", but only " + waited + " after the PC's bytes; a job waits 3 s");
            note("its bytes come intact, too late: a device server or adapter that holds them back, or a register "
                 "busy with something else");
            fix("let the answers through at once: switch off the device server's or adapter's buffering delay "
                "(packet timer, chardelay), or give the register time to finish what it does");
            break;
        }
        case Answer::LowercaseChecksum:
            step(4, "register", "FAIL",
                 "the register takes the call-up" + at + ", but writes its records' checksums in lowercase");
            note("the records come intact; a job takes checksums only in uppercase hexadecimal (3F, not 3f)");
            fix("set the register's PC link to uppercase checksums, or ask its dealer for firmware that writes them "
                "so");
            break;
        default:
            return;
    }
    jobEnds(t.code);
}

// A line that has gone (the program on a pty's far side ended, a device
// server closed the connection, an adapter was unplugged) answers nothing
// more: said at once, not after the rest of the scan.
bool Doctor::lineWentAway() {
    if (PortLineGone(Port) == 0) return false;
    std::string reason = PortGoneReason(Port);
    if (reason.empty()) reason = "the line has gone";
    // Whatever was found before, this is what stops everything now.
    firstProblem_.clear();
    step(4, "register", "FAIL", "the line went away during the scan: " + reason);
    note("the device server or the program behind the line ended, or the adapter was unplugged");
    fix("start the device server (or the program behind the line) again, or plug the adapter back in, then run "
        "the doctor again");
    jobEnds(Err::LineError);
    return true;
}

// The line's quality over a few more status jobs; false when one failed.
bool Doctor::qualityStep(int32_t rate) {
    std::vector<double> replies;
    int retries = 0, parity = 0, framing = 0, failed = 0;
    ErrorCode firstFailure = 0;
    for (int i = 0; i < kQualityJobs; ++i) {
        const JobTry t = status(rate);
        replies.insert(replies.end(), t.line.replyMs.begin(), t.line.replyMs.end());
        retries += t.line.retries;
        parity += t.line.parityErrors;
        framing += t.line.framingErrors;
        if (t.code != 0) {
            ++failed;
            if (firstFailure == 0) firstFailure = t.code;
        }
    }
    char quality[200];
    std::snprintf(quality, sizeof quality,
                  "%d status jobs: reply median %.1f ms, max %.1f ms; %d retries; %d parity and %d framing errors",
                  kQualityJobs, Median(replies), replies.empty() ? 0.0 : *std::max_element(replies.begin(), replies.end()),
                  retries, parity, framing);
    const bool poor = retries > 0 || parity > 0 || framing > 0;
    if (failed > 0) {
        step(5, "quality", "FAIL", std::string(quality) + "; " + std::to_string(failed) + " failed");
        fix("a long or unshielded cable, a loose plug or noise: shorten or change the cable, or try a lower rate");
        jobEnds(firstFailure);
        return false;
    }
    step(5, "quality", poor ? "warn" : "ok",
         quality + term("", "(retries: frames the PC had to send again; parity and framing errors: bytes that came "
                            "damaged)"));
    if (poor) note("the line loses bytes now and then: a shorter or shielded cable, or a lower rate, would help");
    return true;
}

}  // namespace tavcom::doctor
