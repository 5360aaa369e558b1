// Test support for everything that talks to the register through the link
// layer (link, upload and download tests).
//
// LinkFixture (a gtest fixture; derive from it):
//   SetUp     puts the virtual PC back to power-on (platform::ResetMachine), puts
//             a FixtureLine (an in-memory line) behind COM1, replaces the BIOS
//             tick count with a virtual clock, resets Settings (KasaNo '1',
//             KasaKodu "000000", display off), the link state (FrameSeq '0',
//             buffers empty, RecordCount 0), Diagnostics off, installs a
//             ScreenModel as the screen, and opens the port as the shell does:
//             PortOpen(0x3F8, 7, 1, 1, 9600), PortInstallQueue(1001, 1024),
//             PortAttachIrq(4) into Port.
//   TearDown  closes the message file if open, PortClose(Port), Port = null,
//             ResetMachine, the host clock and the terminal screen back.
//   line()        the FixtureLine (setDsr/setCts, sent(), peer bytes ...)
//   reg()         the ScriptedRegister playing the register on that line
//   screen()      the ScreenModel
//   nowMs()       the virtual time in ms (what MsClock reports), without advancing it;
//                 it carries on from the previous test (the driver's clock may never
//                 go back), so compare differences, never absolute values
//   setReadsPerTick(k)  clock reads per 55 ms tick (default 1)
//   openMessageFile()   opens MsgFile for writing on a fresh temporary file
//   messageFileBytes()  closes MsgFile and returns the file's bytes (CR LF as written)
//
// Virtual time: every MsClock() read on the test's thread advances the clock by
// one tick (55 ms) every readsPerTick reads, so a 3000 ms answer window passes
// in 55 reads and nothing in a test ever sleeps. Reads on other threads see the
// clock without moving it.
//
// The register acts inside those clock reads, on the test's thread: the first
// read after the PC has written bytes ends the PC's transmission; the register
// parses it into messages and answers. Its answers are put on the line and
// waited for until they sit in the PC's receive queue, before the read returns,
// so a byte due at a moment is there for the PC's next poll, never later.
//
// ScriptedRegister:
//   Messages it recognises in the PC's bytes (Message::kind):
//     Selection    0x03 '0' n         text = the three bytes
//     CallUp       EOT EOT EOT dddddd ENQ   text = the six digits
//     ShortCallUp  ENQ alone
//     Frame        STX ... CR          text = the bytes between STX and CR
//     HandOver     EOT alone
//     Ack          ACK
//     Eot3         EOT EOT EOT not followed by a code
//     Other        anything else, text = the bytes
//   Each try of an acknowledged send (CallUp, ShortCallUp, Frame, HandOver) takes
//   the next scripted Reply (script / failTries); with none left it answers ACK,
//   or ENQ to a hand-over. A Reply is a list of chunks, each bytes sent a number
//   of ms after the message was seen; an empty Reply is silence.
//   After answering a hand-over with ENQ, each ACK of the PC is answered with the
//   next of setRecords' raw records, and the ACK after the last with the end
//   bytes (EOT unless told otherwise). Frame(seq, text) builds STX, seq, text,
//   checksum, CR.
//   messages(), frames() (texts between STX and CR), packets() (those texts
//   without the sequence digit and the checksum), tries() (acknowledged-send
//   messages seen), count(kind).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/memory_line.h"
#include "tests/support/screen_model.h"

namespace tavcom::test {

// The in-memory line behind COM1 (MemoryLine: DSR, CTS and DCD on).
class FixtureLine : public platform::MemoryLine {};

struct Chunk {
    uint32_t afterMs = 0;
    std::string bytes;
};
using Reply = std::vector<Chunk>;

namespace replies {
inline Reply Silence() { return {}; }
inline Reply Byte(uint8_t b, uint32_t afterMs = 0) { return {Chunk{afterMs, std::string(1, static_cast<char>(b))}}; }
inline Reply Ack(uint32_t afterMs = 0) { return Byte(0x06, afterMs); }
inline Reply Nak(uint32_t afterMs = 0) { return Byte(0x15, afterMs); }
inline Reply Eot(uint32_t afterMs = 0) { return Byte(0x04, afterMs); }
inline Reply Enq(uint32_t afterMs = 0) { return Byte(0x05, afterMs); }
}  // namespace replies

// Bytes given as numbers, as the line carries them.
inline std::string Bytes(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

struct Message {
    enum Kind { Selection, CallUp, ShortCallUp, Frame, HandOver, Ack, Eot3, Other };
    Kind kind;
    std::string text;
    uint32_t atMs;  // virtual time the register saw it
};

class ScriptedRegister {
public:
    // Replies for the next tries, in order (appended to what is left).
    void script(std::initializer_list<Reply> replies);
    void failTries(int n, const Reply& reply);
    // Raw records for after the hand-over, and what ends them.
    void setRecords(std::vector<std::string> records, std::string end = std::string(1, '\x04'));
    // The same with timing: each record (and the end) a Reply to the PC's ACK.
    void setRecordReplies(std::vector<Reply> records, Reply end = replies::Eot());
    static std::string Frame(char seq, std::string_view text);
    static std::string Checksum(std::string_view seqAndText);

    std::vector<Message> messages();
    std::vector<std::string> frames();
    std::vector<std::string> packets();
    int tries();
    int count(Message::Kind kind);

    // --- used by the fixture ---
    void attach(FixtureLine* line) { line_ = line; }
    void byteSent(uint8_t byte) { pending_ += static_cast<char>(byte); }
    void clockRead(uint32_t nowMs);
    void reset();

private:
    void parse(uint32_t nowMs);
    void answer(const Message& m, uint32_t nowMs);
    void schedule(const Reply& reply, uint32_t nowMs);
    void deliverDue(uint32_t nowMs);
    void put(const std::string& bytes);

    FixtureLine* line_ = nullptr;
    std::string pending_;
    std::vector<Message> messages_;
    std::deque<Reply> script_;
    std::vector<Reply> records_;
    Reply end_ = replies::Eot();
    size_t nextRecord_ = 0;
    bool sendingRecords_ = false;
    std::vector<std::pair<uint32_t, std::string>> due_;
    uint32_t lastNow_ = 0;
};

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    FixtureLine& line() { return *line_; }
    ScriptedRegister& reg() { return reg_; }
    ScreenModel& screen() { return *screen_; }
    uint32_t nowMs() const;
    void setReadsPerTick(int reads);
    void openMessageFile();
    std::string messageFileBytes();

private:
    uint32_t tick();

    std::shared_ptr<FixtureLine> line_;
    std::shared_ptr<ScreenModel> screen_;
    ScriptedRegister reg_;
    std::string messagePath_;
    std::thread::id owner_;
    uint32_t ticks_ = 0;
    int reads_ = 0;
    int readsPerTick_ = 1;
    bool inRegister_ = false;
};

}  // namespace tavcom::test
