#include "tests/fuzz/fuzz_register.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "decode/decode.h"
#include "host/memory_line.h"
#include "link/link.h"
#include "link/receive.h"
#include "machine/machine.h"
#include "serial/port.h"
#include "state/run_settings.h"
#include "tests/support/run_state.h"
#include "upload/table_file.h"

namespace tavcom::fuzz {

namespace {

constexpr char STXc = 0x02, EOTc = 0x04, ENQc = 0x05, ACKc = 0x06, CRc = 0x0D;
// Where the clock starts each iteration; any value far from 0 will do.
constexpr uint32_t FirstTick = 1000;
// A piece of the stream never fills the 1024-byte receive queue, so every byte
// given is a byte the PC can read.
constexpr size_t MaxPiece = 900;
// How long an answer may take through the line and the interrupt service into
// the receive queue; a healthy machine needs microseconds.
constexpr auto DeliveryLimit = std::chrono::seconds(5);

class NoScreen : public platform::VideoBackend {
public:
    void setCursor(int, int) override {}
    void writeChar(uint8_t, uint8_t) override {}
};

std::shared_ptr<platform::MemoryLine> Line;

}  // namespace

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

void CheckPcFrame(std::string_view frame) {
    // STX + text + CR must fit TxBuffer with its terminator.
    if (frame.size() + 3 > sizeof TxBuffer) Fail("frame longer than the transmit buffer");
    if (frame.size() < 3) Fail("frame without sequence digit and checksum");
    if (frame[0] < '0' || frame[0] > '9') Fail("frame without a sequence digit");
    unsigned sum = 0;
    for (size_t i = 0; i + 2 < frame.size(); ++i) {
        const auto c = static_cast<unsigned char>(frame[i]);
        if (c < 0x20 || c > 0x7E) Fail("frame text not printable ASCII");
        sum += c;
    }
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02X", (256u - sum % 256u) % 256u);
    if (frame.substr(frame.size() - 2) != expected) Fail("frame checksum wrong");
}

FuzzRegister& FuzzRegister::Get() {
    static FuzzRegister* instance = new FuzzRegister();
    return *instance;
}

FuzzRegister::FuzzRegister() {
    char dir[] = "/tmp/tavcom-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) Fail("no scratch directory");
    scratch_ = dir;

    platform::ResetMachine();
    platform::UseTerminalKeyboard(false);
    platform::SetVideoBackend(std::make_shared<NoScreen>());
    Line = std::make_shared<platform::MemoryLine>();
    Line->onByteSent([this](uint8_t b) { byteSent(b); });
    platform::InstallLine(1, Line);
    ticks_ = FirstTick;
    platform::SetTickSource([this] { return tick(); });

    Port = PortOpen(0x3F8, 7, kParityOdd, 1, 9600);
    if (Port == nullptr) Fail("port did not open");
    PortInstallQueue(kQueueKindAlias + kQueueRx, 1024, nullptr, Port);
    PortAttachIrq(4, nullptr, Port);
}

void FuzzRegister::BeginIteration(std::string_view stream) {
    // A new tick source is a new time line for the driver's clock, so each
    // iteration starts from the same clock reading.
    ticks_ = FirstTick;
    platform::SetTickSource([this] { return tick(); });
    while (PortRxReady(Port) > 0) PortGetByte(Port);

    pending_.clear();
    stream_.assign(stream);
    streamAt_ = 0;
    sendingRecords_ = false;
    frames_.clear();
    handOvers_ = 0;

    test::ResetRunState();
}

void FuzzRegister::byteSent(uint8_t byte) { pending_ += static_cast<char>(byte); }

uint32_t FuzzRegister::tick() {
    ++ticks_;
    if (!inRegister_ && !pending_.empty()) {
        inRegister_ = true;
        answer();
        inRegister_ = false;
    }
    return ticks_;
}

// One transmission of the PC, whole: answers it the way a willing register does.
void FuzzRegister::answer() {
    const std::string bytes = std::move(pending_);
    pending_.clear();

    for (size_t stx = bytes.find(STXc); stx != std::string::npos; stx = bytes.find(STXc, stx + 1)) {
        const size_t cr = bytes.find(CRc, stx);
        if (cr == std::string::npos) Fail("frame without CR");
        frames_.push_back(bytes.substr(stx + 1, cr - stx - 1));
        CheckPcFrame(frames_.back());
    }

    const char last = bytes.back();
    if (bytes.size() == 1 && last == EOTc) {  // hand-over
        ++handOvers_;
        sendingRecords_ = true;
        put(std::string_view(&ENQc, 1));
    } else if (bytes.size() == 1 && last == ACKc) {
        if (!sendingRecords_ || streamAt_ >= stream_.size()) return;  // silence
        size_t end = stream_.find(CRc, streamAt_);
        end = end == std::string::npos ? stream_.size() : end + 1;
        if (end - streamAt_ > MaxPiece) end = streamAt_ + MaxPiece;
        const std::string_view piece = std::string_view(stream_).substr(streamAt_, end - streamAt_);
        streamAt_ = end;
        put(piece);
    } else if (last == ENQc || last == CRc) {
        sendingRecords_ = false;
        put(std::string_view(&ACKc, 1));
    }
}

// Puts bytes on the line and waits until the interrupt service has queued them.
void FuzzRegister::put(std::string_view bytes) {
    if (bytes.empty()) return;
    const int before = PortRxReady(Port);
    Line->peerSend(bytes);
    const auto limit = std::chrono::steady_clock::now() + DeliveryLimit;
    while (PortRxReady(Port) < before + static_cast<int>(bytes.size())) {
        if (std::chrono::steady_clock::now() >= limit) Fail("register's bytes never reached the receive queue");
        std::this_thread::yield();
    }
}

}  // namespace tavcom::fuzz
