// DOS text-mode files: line ends, Ctrl-Z, lengths and byte counts.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "shell/dos_text.h"

namespace tavcom {
namespace {

class DosTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavcom_dostext_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "file.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void WriteRaw(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    std::string ReadRaw() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
    std::string path_;
};

struct Read {
    std::string text;
    std::vector<int> bytes;  // lastCharBytes() after each character
    uint32_t consumed;
};

Read ReadAll(DosTextFile& file) {
    Read r;
    for (int c; (c = file.getc()) != EOF;) {
        r.text += static_cast<char>(c);
        r.bytes.push_back(file.lastCharBytes());
    }
    r.consumed = file.consumed();
    return r;
}

TEST_F(DosTextTest, ReadingTranslatesLineEnds) {
    struct Case {
        std::string raw;
        std::string text;
        std::vector<int> bytes;
        uint32_t consumed;
    } cases[] = {
        {"ab\r\ncd\r\n", "ab\ncd\n", {1, 1, 2, 1, 1, 2}, 8},
        {"a\rb", "a\rb", {1, 1, 1}, 3},               // lone CR stays
        {"a\r", "a\r", {1, 1}, 2},                    // CR at the very end
        {"a\r\r\nb", "a\r\nb", {1, 1, 2, 1}, 5},
        {"a\nb", "a\nb", {1, 1, 1}, 3},               // bare LF
        {"ab\x1A" "cd", "ab", {1, 1}, 2},             // Ctrl-Z ends the data
        {"a\r\x1A\r\n", "a\r", {1, 1}, 2},
        {"last line", "last line", std::vector<int>(9, 1), 9},
        {"", "", {}, 0},
    };
    for (const Case& c : cases) {
        WriteRaw(c.raw);
        DosTextFile file;
        ASSERT_TRUE(file.open(path_, DosTextFile::Mode::ReadText));
        EXPECT_EQ(file.length(), static_cast<int32_t>(c.raw.size()));
        const Read r = ReadAll(file);
        EXPECT_EQ(r.text, c.text) << c.raw;
        EXPECT_EQ(r.bytes, c.bytes) << c.raw;
        EXPECT_EQ(r.consumed, c.consumed) << c.raw;
        EXPECT_EQ(file.getc(), EOF);
        EXPECT_EQ(file.lastCharBytes(), 0);
    }
}

TEST_F(DosTextTest, RewindStartsOverEvenAfterCtrlZ) {
    WriteRaw("x\r\ny\x1Az");
    DosTextFile file;
    ASSERT_TRUE(file.open(path_, DosTextFile::Mode::ReadText));
    EXPECT_EQ(ReadAll(file).text, "x\ny");
    file.rewind();
    EXPECT_EQ(file.consumed(), 0u);
    const Read again = ReadAll(file);
    EXPECT_EQ(again.text, "x\ny");
    EXPECT_EQ(again.consumed, 4u);
}

TEST_F(DosTextTest, RewindAfterAPendingCrForgetsIt) {
    WriteRaw("\rA");
    DosTextFile file;
    ASSERT_TRUE(file.open(path_, DosTextFile::Mode::ReadText));
    EXPECT_EQ(file.getc(), '\r');  // 'A' was read ahead
    file.rewind();
    EXPECT_EQ(ReadAll(file).text, "\rA");
}

TEST_F(DosTextTest, WritingEndsLinesWithCrLf) {
    {
        DosTextFile file;
        ASSERT_TRUE(file.open(path_, DosTextFile::Mode::WriteText));
        file.write("a\nb");
        file.putc('\n');
        file.print("%s=%d\n", "n", 12);
        file.putc(0);
        file.putc(0x9F);
        EXPECT_EQ(file.length(), 14);
    }
    EXPECT_EQ(ReadRaw(), std::string("a\r\nb\r\nn=12\r\n\0\x9F", 14));
}

TEST_F(DosTextTest, LongPrintIsWrittenWhole) {
    const std::string line(2000, 'x');
    {
        DosTextFile file;
        ASSERT_TRUE(file.open(path_, DosTextFile::Mode::WriteText));
        file.print("%s\n", line.c_str());
    }
    EXPECT_EQ(ReadRaw(), line + "\r\n");
}

TEST_F(DosTextTest, WriteModeEmptiesAnOldFile) {
    WriteRaw("old content");
    DosTextFile file;
    ASSERT_TRUE(file.open(path_, DosTextFile::Mode::WriteText));
    file.close();
    EXPECT_EQ(ReadRaw(), "");
}

TEST_F(DosTextTest, OpenFailures) {
    DosTextFile file;
    EXPECT_FALSE(file.open((dir_ / "missing").string(), DosTextFile::Mode::ReadText));
    EXPECT_FALSE(file.open(dir_.string(), DosTextFile::Mode::ReadText));  // a directory
    EXPECT_FALSE(file.open(dir_.string(), DosTextFile::Mode::WriteText));
    EXPECT_FALSE(file.open((dir_ / "no" / "file").string(), DosTextFile::Mode::WriteText));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.getc(), EOF);
}

TEST_F(DosTextTest, WritesThatDoNotReachTheDiskAreFailures) {
    DosTextFile file;
    ASSERT_TRUE(file.open("/dev/full", DosTextFile::Mode::WriteText));
    file.write("a line\n");  // still in the stream's buffer
    EXPECT_FALSE(file.writeFailed());
    EXPECT_FALSE(file.flush());
    EXPECT_EQ(file.writeError(), ENOSPC);
    EXPECT_FALSE(file.close());
    EXPECT_TRUE(file.writeFailed()) << "forgotten at close";

    // Nothing was written but the buffer: the failure shows at close.
    ASSERT_TRUE(file.open("/dev/full", DosTextFile::Mode::WriteText));
    file.write("x");
    EXPECT_FALSE(file.close());

    // A new file starts clean.
    ASSERT_TRUE(file.open(path_, DosTextFile::Mode::WriteText));
    EXPECT_FALSE(file.writeFailed());
    file.write("ok\n");
    EXPECT_TRUE(file.flush());
    EXPECT_TRUE(file.close());
    EXPECT_EQ(ReadRaw(), "ok\r\n");
}

// `ulimit -f`: with SIGXFSZ not killing, the write past the limit fails with
// EFBIG; the file keeps what fitted, and nothing written after the failure
// lands behind a hole.
TEST_F(DosTextTest, WritePastTheFileSizeLimitFailsAndLaterWritesAreDropped) {
    constexpr rlim_t kLimit = 1000;
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &before);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    DosTextFile file;
    ASSERT_TRUE(file.open(path_, DosTextFile::Mode::WriteText));
    const std::string line = std::string(48, 'x') + "\n";
    for (int i = 0; i < 100; ++i) file.write(line);
    const bool flushed = file.flush();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_FALSE(flushed);
    EXPECT_EQ(file.writeError(), EFBIG);
    file.write(line);
    EXPECT_FALSE(file.close());
    const std::string kept = ReadRaw();
    EXPECT_EQ(kept.size(), kLimit);
    std::string expected;
    while (expected.size() < kLimit) expected += std::string(48, 'x') + "\r\n";
    EXPECT_EQ(kept, expected.substr(0, kLimit));
}

TEST_F(DosTextTest, ReadingAWriteFileGivesNothing) {
    DosTextFile file;
    ASSERT_TRUE(file.open(path_, DosTextFile::Mode::WriteText));
    file.write("abc");
    EXPECT_EQ(file.getc(), EOF);
}

}  // namespace
}  // namespace tavcom
