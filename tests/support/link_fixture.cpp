#include "tests/support/link_fixture.h"
#include "tests/support/run_state.h"
#include "tests/support/temp_path.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "decode/decode.h"
#include "link/link.h"
#include "link/receive.h"
#include "machine/machine.h"
#include "serial/port.h"
#include "state/run_settings.h"

namespace tavcom::test {

namespace {

constexpr char STXc = 0x02, EOTc = 0x04, ENQc = 0x05, ACKc = 0x06, CRc = 0x0D;
constexpr uint32_t MsPerTick = 55;
// How long an answer may take through the line and the interrupt service into
// the receive queue before the register gives up waiting for it.
constexpr auto DeliveryLimit = std::chrono::seconds(2);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The driver's clock never goes back within a process (a smaller reading counts
// as a midnight wrap), so each test's virtual clock carries on from the last one.
uint32_t LastTicks = 1000;

}  // namespace

// ---------------------------------------------------------------- register

void ScriptedRegister::reset() {
    line_ = nullptr;
    pending_.clear();
    messages_.clear();
    script_.clear();
    records_.clear();
    end_ = replies::Eot();
    nextRecord_ = 0;
    sendingRecords_ = false;
    due_.clear();
    lastNow_ = 0;
}

void ScriptedRegister::script(std::initializer_list<Reply> replies) {
    for (const Reply& r : replies) script_.push_back(r);
}

void ScriptedRegister::failTries(int n, const Reply& reply) {
    for (int i = 0; i < n; ++i) script_.push_back(reply);
}

void ScriptedRegister::setRecords(std::vector<std::string> records, std::string end) {
    records_.clear();
    for (std::string& r : records) records_.push_back({Chunk{0, std::move(r)}});
    end_ = end.empty() ? Reply{} : Reply{Chunk{0, std::move(end)}};
}

void ScriptedRegister::setRecordReplies(std::vector<Reply> records, Reply end) {
    records_ = std::move(records);
    end_ = std::move(end);
}

std::string ScriptedRegister::Checksum(std::string_view seqAndText) {
    unsigned sum = 0;
    for (char c : seqAndText) sum += static_cast<uint8_t>(c);
    char text[3];
    std::snprintf(text, sizeof text, "%02X", (256u - sum % 256u) % 256u);
    return text;
}

std::string ScriptedRegister::Frame(char seq, std::string_view text) {
    std::string body(1, seq);
    body += text;
    return std::string(1, STXc) + body + Checksum(body) + std::string(1, CRc);
}

std::vector<Message> ScriptedRegister::messages() {
    parse(lastNow_);
    return messages_;
}

std::vector<std::string> ScriptedRegister::frames() {
    std::vector<std::string> out;
    for (const Message& m : messages())
        if (m.kind == Message::Frame) out.push_back(m.text);
    return out;
}

std::vector<std::string> ScriptedRegister::packets() {
    std::vector<std::string> out;
    for (const std::string& f : frames()) out.push_back(f.size() >= 3 ? f.substr(1, f.size() - 3) : std::string());
    return out;
}

int ScriptedRegister::count(Message::Kind kind) {
    int n = 0;
    for (const Message& m : messages()) n += (m.kind == kind) ? 1 : 0;
    return n;
}

int ScriptedRegister::tries() {
    int n = 0;
    for (const Message& m : messages())
        n += (m.kind == Message::CallUp || m.kind == Message::ShortCallUp || m.kind == Message::Frame ||
              m.kind == Message::HandOver)
                 ? 1
                 : 0;
    return n;
}

void ScriptedRegister::clockRead(uint32_t nowMs) {
    lastNow_ = nowMs;
    if (!pending_.empty()) parse(nowMs);
    deliverDue(nowMs);
}

// Splits one transmission of the PC into messages and answers each.
void ScriptedRegister::parse(uint32_t nowMs) {
    const std::string bytes = std::move(pending_);
    pending_.clear();
    size_t i = 0;
    auto add = [&](Message::Kind kind, std::string text) {
        messages_.push_back({kind, std::move(text), nowMs});
        answer(messages_.back(), nowMs);
    };
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == 0x03 && i + 2 < bytes.size()) {
            add(Message::Selection, bytes.substr(i, 3));
            i += 3;
        } else if (c == STXc) {
            size_t end = bytes.find(CRc, i);
            if (end == std::string::npos) {
                add(Message::Other, bytes.substr(i));
                break;
            }
            add(Message::Frame, bytes.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == EOTc) {
            size_t run = 0;
            while (i + run < bytes.size() && bytes[i + run] == EOTc) ++run;
            if (run == 1) {
                add(Message::HandOver, "");
                i += 1;
            } else if (run == 3 && i + 10 <= bytes.size() && bytes[i + 9] == ENQc &&
                       std::all_of(bytes.begin() + static_cast<long>(i) + 3, bytes.begin() + static_cast<long>(i) + 9,
                                   IsDigit)) {
                add(Message::CallUp, bytes.substr(i + 3, 6));
                i += 10;
            } else if (run == 3) {
                add(Message::Eot3, "");
                i += 3;
            } else {
                add(Message::Other, bytes.substr(i, run));
                i += run;
            }
        } else if (c == ENQc) {
            add(Message::ShortCallUp, "");
            i += 1;
        } else if (c == ACKc) {
            add(Message::Ack, "");
            i += 1;
        } else {
            add(Message::Other, std::string(1, c));
            i += 1;
        }
    }
}

void ScriptedRegister::answer(const Message& m, uint32_t nowMs) {
    switch (m.kind) {
    case Message::CallUp:
    case Message::ShortCallUp:
    case Message::Frame:
    case Message::HandOver: {
        Reply reply;
        if (!script_.empty()) {
            reply = script_.front();
            script_.pop_front();
        } else {
            reply = (m.kind == Message::HandOver) ? replies::Enq() : replies::Ack();
        }
        sendingRecords_ = false;
        if (m.kind == Message::HandOver)
            for (const Chunk& c : reply)
                if (c.bytes.find(ENQc) != std::string::npos) {
                    sendingRecords_ = true;
                    nextRecord_ = 0;
                }
        schedule(reply, nowMs);
        break;
    }
    case Message::Ack:
        if (!sendingRecords_) break;
        if (nextRecord_ < records_.size()) {
            schedule(records_[nextRecord_++], nowMs);
        } else {
            sendingRecords_ = false;
            schedule(end_, nowMs);
        }
        break;
    default:
        break;
    }
}

void ScriptedRegister::schedule(const Reply& reply, uint32_t nowMs) {
    for (const Chunk& c : reply) due_.emplace_back(nowMs + c.afterMs, c.bytes);
    deliverDue(nowMs);
}

void ScriptedRegister::deliverDue(uint32_t nowMs) {
    for (size_t i = 0; i < due_.size();) {
        if (static_cast<int32_t>(nowMs - due_[i].first) >= 0) {
            std::string bytes = std::move(due_[i].second);
            due_.erase(due_.begin() + static_cast<long>(i));
            put(bytes);
        } else {
            ++i;
        }
    }
}

// Puts bytes on the line and waits until the interrupt service has queued them
// all, so the PC finds them at its next poll.
void ScriptedRegister::put(const std::string& bytes) {
    if (line_ == nullptr || bytes.empty()) return;
    const int before = Port ? PortRxReady(Port) : 0;
    line_->peerSend(std::string_view(bytes));
    if (Port == nullptr) return;
    const auto limit = std::chrono::steady_clock::now() + DeliveryLimit;
    while (PortRxReady(Port) < before + static_cast<int>(bytes.size()) && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
}

// ---------------------------------------------------------------- fixture

uint32_t LinkFixture::tick() {
    if (std::this_thread::get_id() != owner_) return ticks_;
    if (++reads_ >= readsPerTick_) {
        reads_ = 0;
        ++ticks_;
    }
    if (!inRegister_) {
        inRegister_ = true;
        reg_.clockRead(ticks_ * MsPerTick);
        inRegister_ = false;
    }
    return ticks_;
}

uint32_t LinkFixture::nowMs() const { return ticks_ * MsPerTick; }

void LinkFixture::setReadsPerTick(int reads) { readsPerTick_ = reads > 0 ? reads : 1; }

void LinkFixture::SetUp() {
    platform::ResetMachine();
    owner_ = std::this_thread::get_id();
    ticks_ = LastTicks;
    reads_ = 0;
    readsPerTick_ = 1;
    platform::SetTickSource([this] { return tick(); });

    line_ = std::make_shared<FixtureLine>();
    reg_.reset();
    reg_.attach(line_.get());
    line_->onByteSent([this](uint8_t b) { reg_.byteSent(b); });
    platform::InstallLine(1, line_);

    screen_ = std::make_shared<ScreenModel>();
    platform::SetVideoBackend(screen_);

    test::ResetRunState();

    Port = PortOpen(0x3F8, 7, kParityOdd, 1, 9600);
    ASSERT_NE(Port, nullptr) << platform::LastLineError();
    PortInstallQueue(kQueueKindAlias + kQueueRx, 1024, nullptr, Port);
    PortAttachIrq(4, nullptr, Port);
}

void LinkFixture::TearDown() {
    if (MsgFile.isOpen()) MsgFile.close();
    if (!messagePath_.empty()) std::remove(messagePath_.c_str());
    if (Port != nullptr) PortClose(Port);
    Port = nullptr;
    LastTicks = ticks_ + 1;
    platform::ResetMachine();
    platform::SetTickSource(nullptr);
    platform::SetVideoBackend(nullptr);
    if (line_) line_->onByteSent(nullptr);
    reg_.reset();
}

void LinkFixture::openMessageFile() {
    messagePath_ = UniqueTempPath("link_fixture_msg", ".txt").string();
    ASSERT_TRUE(MsgFile.open(messagePath_, DosTextFile::Mode::WriteText)) << messagePath_;
}

std::string LinkFixture::messageFileBytes() {
    if (MsgFile.isOpen()) MsgFile.close();
    std::ifstream in(messagePath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tavcom::test
