#include "sim/engine.h"

#include "sim/charset.h"
#include "sim/frame.h"

namespace tavcom::sim {

Engine::Engine(EngineConfig config, RegisterState& state, SendFn send, TraceFn trace, JobEndFn jobEnd)
    : cfg_(std::move(config)), state_(state), send_(std::move(send)), trace_(std::move(trace)),
      jobEnd_(std::move(jobEnd)) {}

void Engine::receive(std::string_view bytes, int64_t nowMs) {
    now_ = nowMs;
    if (!selected_ && cfg_.selectionLapseMs > 0 && nowMs - deselectedAt_ >= cfg_.selectionLapseMs) {
        selected_ = true;
        traceNote("the selection of another number has lapsed: this register is on the line again");
    }
    for (char c : bytes) {
        quietBefore_ = nowMs - lastActivity_;
        pcGapBefore_ = nowMs - lastPcByte_;
        lastActivity_ = nowMs;
        lastPcByte_ = nowMs;
        ++pcBytesSinceAnswer_;
        byte(static_cast<uint8_t>(c) & 0x7F, nowMs);
    }
}

void Engine::tracePc(const std::string& raw, const std::string& note) {
    if (trace_) trace_("PC  " + NameBytes(raw) + (note.empty() ? "" : "   -- " + note));
}

void Engine::traceNote(const std::string& note) {
    if (trace_) trace_("    -- " + note);
}

void Engine::answer(uint8_t b, const std::string& note) {
    pcBytesSinceAnswer_ = 0;
    send_(std::string(1, static_cast<char>(b)), note);
}

namespace {

// The first bytes of the PC's messages other than a frame.
bool BeginsMessage(uint8_t b) { return b == ctl::ETX || b == ctl::EOT || b == ctl::ENQ || b == ctl::ACK; }

}  // namespace

// A byte from the PC, by what it is read as: more of the frame or selection
// in hand, an EOT of a hand-over or call-up, a digit of a call-up code, or
// the first byte of a message.
void Engine::byte(uint8_t b, int64_t) {
    if (parse_ == Parse::Frame && frameByte(b)) return;
    if (parse_ == Parse::Selection) {
        selectionByte(b);
        return;
    }
    const char c = static_cast<char>(b);
    if (b == ctl::EOT) {
        if (pcGapBefore_ >= kTransmissionGapMs) {
            // Not more of the same run: a hand-over tried again, or the
            // call-up of a new run after a cut one.
            eotRun_ = 0;
            callUp_.clear();
        }
        if (++eotRun_ == 1) eotRunQuietBefore_ = quietBefore_;
        callUp_ += c;
        onEot(eotRun_);
        return;
    }
    if (b >= '0' && b <= '9' && !callUp_.empty()) {
        eotRun_ = 0;
        callUp_ += c;
        return;
    }
    messageByte(b);
}

bool Engine::frameByte(uint8_t b) {
    const char c = static_cast<char>(b);
    if (b == ctl::CR) {
        parse_ = Parse::None;
        std::string raw = msg_ + c;
        onFrame(raw);
        return true;
    }
    if (b == ctl::STX) {
        tracePc(msg_, "frame cut short by a new STX");
        msg_ = c;
        return true;
    }
    if (!BeginsMessage(b)) {
        msg_ += c;
        if (msg_.size() > 300) {
            tracePc(msg_, "no CR after 300 bytes: dropped");
            parse_ = Parse::None;
        }
        return true;
    }
    // The sender of this frame gave up on it or went away (a PC stopped
    // in the middle of an upload); the byte begins its next message.
    tracePc(msg_, "frame cut short");
    parse_ = Parse::None;
    return false;
}

void Engine::selectionByte(uint8_t b) {
    msg_ += static_cast<char>(b);
    if (msg_.size() != 3) return;
    parse_ = Parse::None;
    if (msg_[1] == '0') {
        tracePc(msg_, "");
        onSelection(msg_[2]);
    } else {
        tracePc(msg_, "not a selection message");
    }
}

void Engine::messageByte(uint8_t b) {
    const char c = static_cast<char>(b);
    eotRun_ = 0;
    std::string seq = std::move(callUp_);
    callUp_.clear();
    switch (b) {
    case ctl::STX:
        parse_ = Parse::Frame;
        msg_ = c;
        break;
    case ctl::ETX:
        parse_ = Parse::Selection;
        msg_ = c;
        break;
    case ctl::ENQ: {
        std::string raw = seq + c;
        size_t digits = seq.find_first_not_of(std::string(1, static_cast<char>(ctl::EOT)));
        if (seq.empty() || digits == std::string::npos) {
            if (!seq.empty()) tracePc(seq, "");
            onShortCallUp();
        } else if (seq.size() >= 9 && seq.size() - digits == 6 && digits >= 3) {
            onCallUp(seq.substr(digits), raw);
        } else {
            onBadCallUp(raw);
        }
        break;
    }
    case ctl::ACK:
        onAck();
        break;
    default:
        tracePc(std::string(1, c), "unexpected byte: ignored");
    }
}

void Engine::startJob() {
    jobActive_ = true;
    jobComplete_ = false;
    selectionOnly_ = false;
    exchanges_ = 0;
    tries_ = 0;
    lastKey_.clear();
    frames_ = 0;
    recordsSent_ = 0;
    stopped_ = false;
    lastAccepted_.clear();
    what_.clear();
    phase_ = Phase::Idle;
    job_ = 0;
}

void Engine::endJob(bool completed) {
    if (!jobActive_) return;
    JobSummary s;
    s.completed = completed;
    s.what = what_.empty() ? (selectionOnly_ ? "selection only" : "no job") : what_;
    jobActive_ = false;
    jobComplete_ = false;
    selectionOnly_ = false;
    calledUp_ = false;
    phase_ = Phase::Idle;
    ++jobsEnded_;
    traceNote(std::string("job ended: ") + s.what + (completed ? "" : " (not completed)"));
    if (jobEnd_) jobEnd_(s);
}

void Engine::complete(const std::string& what) {
    jobComplete_ = true;
    what_ = what;
    phase_ = Phase::Done;
}

bool Engine::answerAllowed(const std::string& key, const std::string& raw) {
    if (key == lastKey_) {
        ++tries_;
    } else {
        lastKey_ = key;
        tries_ = 1;
        ++exchanges_;
    }
    const Faults& f = cfg_.faults;
    if (f.answer == FaultAnswer::None || tries_ > f.tries || (f.exchange != 0 && f.exchange != exchanges_)) return true;
    static const char* names[] = {"", "NAK", "EOT", "silence"};
    tracePc(raw, "fault: try " + std::to_string(tries_) + " of exchange " + std::to_string(exchanges_) +
                     " answered with " + names[static_cast<int>(f.answer)]);
    if (f.answer == FaultAnswer::Nak) answer(ctl::NAK, "fault");
    if (f.answer == FaultAnswer::Eot) answer(ctl::EOT, "fault");
    return false;
}

void Engine::onSelection(char n) {
    if (jobActive_) endJob(jobComplete_);
    startJob();
    selectionOnly_ = true;
    selected_ = n == cfg_.number;
    deselectedAt_ = now_;
    calledUp_ = false;
    traceNote(std::string("register ") + n + (selected_ ? " selected" : " selected: this register is off the line"));
}

void Engine::onCallUp(const std::string& code, const std::string& raw) {
    if (!selected_) {
        tracePc(raw, "not selected: ignored");
        return;
    }
    const std::string key = "C" + raw;
    if (jobActive_ && !selectionOnly_ && key != lastKey_) endJob(jobComplete_);
    if (!jobActive_) startJob();
    selectionOnly_ = false;
    if (stopped_) {
        tracePc(raw, "fault: silent");
        return;
    }
    if (!answerAllowed(key, raw)) return;
    if (code == cfg_.code) {
        tracePc(raw, "call-up");
        calledUp_ = true;
        phase_ = Phase::AwaitPacket;
        answer(ctl::ACK, "");
    } else {
        tracePc(raw, "call-up with code " + code + ", this register's code is " + cfg_.code);
        calledUp_ = false;
        phase_ = Phase::Idle;
        answer(ctl::NAK, "wrong code");
    }
}

void Engine::onBadCallUp(const std::string& raw) {
    if (!selected_) return;
    if (!jobActive_) startJob();
    tracePc(raw, "malformed call-up");
    calledUp_ = false;
    answer(ctl::NAK, "");
}

void Engine::onShortCallUp() {
    if (!selected_) return;
    if (!jobActive_) startJob();
    selectionOnly_ = false;
    const std::string raw(1, static_cast<char>(ctl::ENQ));
    if (stopped_) {
        tracePc(raw, "fault: silent");
        return;
    }
    if (!answerAllowed("E", raw)) return;
    if (calledUp_) {
        tracePc(raw, "short call-up");
        jobComplete_ = false;
        phase_ = Phase::AwaitPacket;
        answer(ctl::ACK, "");
    } else {
        tracePc(raw, "short call-up while not called up");
        answer(ctl::NAK, "");
    }
}

void Engine::onEot(int run) {
    if (!selected_ || !jobActive_) return;
    const std::string eot(1, static_cast<char>(ctl::EOT));
    if (phase_ == Phase::AwaitHandOver && run == 1) {
        if (stopped_) {
            tracePc(eot, "fault: silent");
            return;
        }
        if (!answerAllowed("H", eot)) return;
        tracePc(eot, "hand-over");
        handedOver_ = true;
        answer(ctl::ENQ, "");
        return;
    }
    if ((phase_ == Phase::Upload || phase_ == Phase::PcData) && run == 3 && !stopped_) {
        // The PC ends its data at once after the last acknowledgement; three
        // EOTs after a long quiet are the next run's call-up, not an ending,
        // and neither are three EOTs after a frame the register never answered.
        if (eotRunQuietBefore_ < kEndOfDataWithinMs && pcBytesSinceAnswer_ == 3) {
            tracePc(eot + eot + eot, "end of the PC's data");
            commitPcData();
        }
    }
}

void Engine::onAck() {
    const std::string ack(1, static_cast<char>(ctl::ACK));
    if (!selected_ || !jobActive_) return;
    if (stopped_) {
        tracePc(ack, "fault: silent");
        return;
    }
    if ((phase_ == Phase::AwaitHandOver && handedOver_) || phase_ == Phase::Sending) {
        if (transmitting_) {
            tracePc(ack, "while the register is still sending: ignored");
            return;
        }
        tracePc(ack, "");
        phase_ = Phase::Sending;
        sendNextRecord();
    } else {
        tracePc(ack, "not expected: ignored");
    }
}

void Engine::sendNextRecord() {
    const Faults& f = cfg_.faults;
    if (nextRecord_ >= records_.size()) {
        answer(ctl::EOT, "end of records");
        complete(what_.empty() ? "records" : what_);
        return;
    }
    if (f.stopAfterFrames > 0 && frames_ >= f.stopAfterFrames) {
        stopped_ = true;
        traceNote("fault: the register stops answering");
        return;
    }
    ++recordsSent_;
    FrameFaults ff;
    ff.badChecksum = recordsSent_ == f.badChecksumRecord;
    ff.lowercase = recordsSent_ == f.lowercaseRecord;
    const std::string& text = records_[nextRecord_];
    char seq = recordSeq_;
    if (ff.lowercase) {
        // Pick a sequence digit whose checksum has a letter digit, so that the
        // lowercase form differs from the uppercase one.
        for (int k = 0; k < 10; ++k) {
            char s = static_cast<char>('0' + (recordSeq_ - '0' + k) % 10);
            std::string d = ChecksumDigits(FrameChecksum(std::string(1, s) + text));
            if (d.find_first_of("ABCDEF") != std::string::npos) {
                seq = s;
                break;
            }
        }
    }
    std::string frame = BuildFrame(seq, text, ff);
    recordSeq_ = recordSeq_ == '9' ? '0' : static_cast<char>(recordSeq_ + 1);
    std::string note = "record " + std::to_string(nextRecord_ + 1) + "/" + std::to_string(records_.size());
    if (ff.badChecksum) note += ", fault: wrong checksum";
    if (ff.lowercase) note += ", fault: lowercase checksum";
    if (recordsSent_ == f.noiseRecord) {
        // What a noisy line or a confused register puts between two records.
        frame = std::string("\x15\x7F#?\x01%", 6) + frame;
        note += ", fault: noise before the record";
    }
    if (recordsSent_ == f.cutRecord) {
        frame.resize(frame.size() / 2);
        note += ", fault: cut off, then silence";
        stopped_ = true;
    }
    ++nextRecord_;
    ++frames_;
    send_(frame, note);
}

bool Engine::handlePacket(const std::string& text, std::string* why) {
    if (text.size() < 7 || text[0] != '/' || text[3] != '-' || text[6] != '/') {
        *why = "not a parameter packet";
        return false;
    }
    auto job = ReadHex2(text.substr(1, 2));
    if (!job) {
        *why = "job number is not hexadecimal";
        return false;
    }
    const std::string sub = text.substr(4, 2);
    const std::string rest = text.substr(7);
    auto tableArg = [&](int* t) {
        auto v = rest.size() >= 3 && rest[2] == '/' ? ReadHex2(rest) : std::nullopt;
        if (v) *t = static_cast<int>(*v);
        return v.has_value();
    };
    auto records = [&](std::vector<std::string> r, const std::string& what) {
        records_ = std::move(r);
        nextRecord_ = 0;
        recordSeq_ = '0';
        handedOver_ = false;
        phase_ = Phase::AwaitHandOver;
        what_ = what;
    };
    job_ = static_cast<int>(*job);
    sub_ = sub;
    int t = 0;
    switch (job_) {
    case 0x10:
        if (sub != "00" && sub != "02") break;
        upload_ = UploadSession{};
        phase_ = Phase::Upload;
        what_ = sub == "02" ? "upload (delete)" : "upload";
        return true;
    case 0x20:
        if (!tableArg(&t) || !IsLayoutTable(t)) {
            *why = "no layout table named";
            return false;
        }
        records(state_.downloadRecords(t), "download of table " + Hex2(static_cast<unsigned>(t)));
        return true;
    case 0x21:
        if (sub != "00" || !tableArg(&t) || !IsSpecialTable(t)) {
            *why = "no special table named";
            return false;
        }
        records(state_.downloadRecords(t), "download of table " + Hex2(static_cast<unsigned>(t)));
        return true;
    case 0x32:
        if (sub[0] < '0' || sub[0] > '3' || (sub[1] != '0' && sub[1] != '1')) {
            *why = "mode pair " + sub + " is not [0-3][01]";
            return false;
        }
        phase_ = Phase::PcData;
        what_ = "mode " + sub;
        return true;
    case 0x50: records(state_.report50Records(), "job 50 records"); return true;
    case 0x80: records(state_.report80Records(), "job 80 records"); return true;
    case 0x90: records(state_.headerListRecords(), "job 90 headers"); return true;
    case 0x99: records(state_.statusRecords(), "status"); return true;
    case 0x91:
        phase_ = Phase::PcData;
        what_ = "command 91";
        lines_ = {text};
        return true;
    case 0x92:
        if (sub != "00" && sub != "10" && sub != "20") break;
        phase_ = Phase::PcData;
        what_ = "text lines " + sub;
        lines_.clear();
        return true;
    default:
        break;
    }
    *why = "unknown packet";
    return false;
}

void Engine::onFrame(const std::string& raw) {
    if (!selected_) return;
    if (!calledUp_) {
        tracePc(raw, "not called up: ignored");
        return;
    }
    if (stopped_) {
        tracePc(raw, "fault: silent");
        return;
    }
    const std::string body = raw.substr(1, raw.size() - 2);
    if (!answerAllowed("F" + body, raw)) return;
    ReceivedFrame f = CheckFrameBody(body);
    if (!f.ok) {
        tracePc(raw, "refused: " + f.problem);
        answer(ctl::NAK, "");
        return;
    }
    if (body == lastAccepted_) {
        tracePc(raw, "repeat of the frame just accepted");
        answer(ctl::ACK, "");
        return;
    }
    std::string why, note;
    bool ok = false;
    switch (phase_) {
    case Phase::AwaitPacket:
        ok = handlePacket(f.text, &why);
        note = "packet " + f.text;
        break;
    case Phase::Upload:
        if (!upload_.haveHeader()) {
            why = upload_.header(f.text);
            note = "upload header, table " + Hex2(static_cast<unsigned>(upload_.table()));
        } else {
            size_t before = upload_.records().size();
            why = upload_.data(f.text);
            note = upload_.textBlock() ? "text block frame"
                                       : "data frame, " + std::to_string(upload_.records().size() - before) + " records";
        }
        ok = why.empty();
        break;
    case Phase::PcData:
        if (job_ == 0x92) {
            auto line = f.text.size() <= 60 && !f.text.empty() ? RegisterHexToPcText(f.text) : std::nullopt;
            if (line) {
                lines_.push_back(*line);
                ok = true;
                note = "text line \"" + Cp857ToUtf8(*line) + "\"";
            } else {
                why = "a text line is 2 to 60 hexadecimal digits";
            }
        } else {
            why = "no frame expected after this packet";
        }
        break;
    default:
        why = "no frame expected now";
    }
    if (!ok) {
        tracePc(raw, "refused: " + why);
        answer(ctl::NAK, "");
        return;
    }
    tracePc(raw, note);
    lastAccepted_ = body;
    ++frames_;
    answer(ctl::ACK, "");
    if (cfg_.faults.stopAfterFrames > 0 && frames_ >= cfg_.faults.stopAfterFrames) {
        stopped_ = true;
        traceNote("fault: the register stops answering");
    }
}

void Engine::commitPcData() {
    bool ok = true;
    std::string what = what_;
    switch (job_) {
    case 0x10: {
        bool hasData = upload_.textBlock() ? !upload_.block().empty() : !upload_.records().empty();
        if (!upload_.haveHeader()) {
            traceNote("upload without header: nothing stored");
            ok = false;
        } else if (hasData && !upload_.lastSeen()) {
            traceNote("upload without its last frame: nothing stored");
            ok = false;
        } else if (upload_.textBlock() && upload_.block().size() != 180) {
            traceNote("text block of " + std::to_string(upload_.block().size()) + " characters: nothing stored");
            ok = false;
        } else {
            ok = state_.commitUpload(upload_, what_ == "upload (delete)");
            what = what_ + " of table " + Hex2(static_cast<unsigned>(upload_.table())) + ", " +
                   std::to_string(upload_.textBlock() ? 6 : upload_.records().size()) +
                   (upload_.textBlock() ? " lines" : " records");
            if (!ok) traceNote("state file cannot be written");
        }
        break;
    }
    case 0x32: ok = state_.setMode(sub_); break;
    case 0x91: ok = state_.logCommand(lines_.empty() ? "/91-00/" : lines_[0]); break;
    case 0x92:
        ok = state_.storeText(sub_, lines_);
        what += ", " + std::to_string(lines_.size()) + " lines";
        break;
    default: break;
    }
    if (ok) {
        complete(what);
    } else {
        what_ = what;
        endJob(false);
    }
}

void Engine::shutdown() {
    if (jobActive_) endJob(jobComplete_ || selectionOnly_);
}

void Engine::tick(int64_t nowMs) {
    now_ = nowMs;
    if (!jobActive_) return;
    const int64_t quiet = nowMs - lastActivity_;
    if (jobComplete_ && quiet >= cfg_.lingerMs) {
        endJob(true);
    } else if (!jobComplete_ && quiet >= cfg_.idleMs) {
        endJob(selectionOnly_);
    }
}

int64_t Engine::nextDeadline() const {
    if (!jobActive_) return -1;
    return lastActivity_ + (jobComplete_ ? cfg_.lingerMs : cfg_.idleMs);
}

}  // namespace tavcom::sim
