// DOS text-mode files: line ends, Ctrl-Z, lengths and byte counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "state/dos_text.h"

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

// The end of a file is no failure, and a failed read is no end: the stream
// tells the two apart. Here the file's descriptor stops reading part-way (it
// is made to name the same file opened for writing only, so every later read
// fails with EBADF, as a failing disk fails it with EIO).
TEST_F(DosTextTest, AFailedReadIsToldFromTheEnd) {
    const std::string bytes(100000, 'a');
    WriteRaw(bytes);
    for (const bool breakIt : {false, true}) {
        SCOPED_TRACE(breakIt ? "descriptor broken" : "read whole");
        DosTextFile file;
        ASSERT_TRUE(file.open(path_, DosTextFile::Mode::ReadText));
        ASSERT_EQ(file.getc(), 'a');  // the first part is in
        if (breakIt) {
            int fd = -1;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                if (std::filesystem::read_symlink(entry.path(), error) == path_) fd = std::stoi(entry.path().filename());
            }
            ASSERT_GE(fd, 0);
            const int writeOnly = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(writeOnly, 0);
            ASSERT_EQ(dup2(writeOnly, fd), fd);
            close(writeOnly);
        }
        const Read r = ReadAll(file);
        EXPECT_EQ(file.readFailed(), breakIt);
        if (!breakIt) {
            EXPECT_EQ(r.consumed, bytes.size());
            continue;
        }
        EXPECT_LT(r.consumed, bytes.size());
        EXPECT_EQ(file.readError(), EBADF);
        // Nothing after a failure is trusted, not even from the start again.
        file.rewind();
        EXPECT_EQ(file.getc(), EOF);
        EXPECT_TRUE(file.readFailed());
        EXPECT_TRUE(file.close()) << "a failed read is no failed write";
        EXPECT_TRUE(file.readFailed()) << "kept after close, for the report";
    }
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

// ---------------------------------------- inputs that tell no size of their own

// What a pipe, a FIFO or standard input is fed: a thread of its own opens the
// write end (a FIFO's open waits for the reader), writes the bytes and closes
// it. SIGPIPE is blocked there, so a reader that stops early costs it EPIPE.
class Feeder {
public:
    Feeder(std::function<int()> openWriteEnd, std::string bytes)
        : thread_([open = std::move(openWriteEnd), bytes = std::move(bytes)] {
              sigset_t pipeSignal;
              sigemptyset(&pipeSignal);
              sigaddset(&pipeSignal, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
              const int fd = open();
              for (size_t at = 0; fd >= 0 && at < bytes.size();) {
                  const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                  if (n <= 0) break;
                  at += static_cast<size_t>(n);
              }
              if (fd >= 0) ::close(fd);
          }) {}
    ~Feeder() { thread_.join(); }

private:
    std::thread thread_;
};

enum class Shape { Pipe, Fifo, StandardInput };
const std::pair<Shape, const char*> kShapes[] = {
    {Shape::Pipe, "pipe"}, {Shape::Fifo, "FIFO"}, {Shape::StandardInput, "/dev/stdin on a pipe"}};

// One input of a shape holding the bytes: path() is the name to open.
class StreamedInput {
public:
    StreamedInput(Shape shape, const std::filesystem::path& dir, std::string bytes) {
        if (shape == Shape::Fifo) {
            const std::string fifo = (dir / "fifo").string();
            std::filesystem::remove(fifo);
            EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            path_ = fifo;
            fifo_ = fifo;
            feeder_ = std::make_unique<Feeder>([fifo] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); },
                                               std::move(bytes));
            return;
        }
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const int writeEnd = fds[1];
        feeder_ = std::make_unique<Feeder>([writeEnd] { return writeEnd; }, std::move(bytes));
        if (shape == Shape::Pipe) {
            readEnd_ = fds[0];
            path_ = "/proc/self/fd/" + std::to_string(readEnd_);
        } else {
            savedStdin_ = dup(STDIN_FILENO);
            dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
            path_ = "/dev/stdin";
        }
    }
    ~StreamedInput() {
        // The write end closes once its bytes are taken or the read end has gone.
        if (readEnd_ >= 0) ::close(readEnd_);
        // A FIFO nobody opened would hold its writer in open() for ever: a
        // reader that comes and goes at once lets it on to EPIPE.
        if (!fifo_.empty()) {
            const int unblock = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (unblock >= 0) ::close(unblock);
        }
        if (savedStdin_ >= 0) {
            dup2(savedStdin_, STDIN_FILENO);
            ::close(savedStdin_);
        }
        feeder_.reset();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string fifo_;
    int readEnd_ = -1;
    int savedStdin_ = -1;
    std::unique_ptr<Feeder> feeder_;
};

// Read as empty once (the length came from fstat), such an input is now read
// whole at opening: its length is what it held, and a rewind replays it for
// the upload's second pass.
TEST_F(DosTextTest, StreamedInputIsReadWholeAndReplays) {
    const std::string contents[] = {"ab\r\ncd\r\n", "a\nb", "x\x1Ay\r\n", std::string(100000, 'z') + "\r\n", ""};
    for (const auto& [shape, shapeName] : kShapes) {
        for (const std::string& raw : contents) {
            StreamedInput input(shape, dir_, raw);
            DosTextFile file;
            ASSERT_TRUE(file.open(input.path(), DosTextFile::Mode::ReadText)) << shapeName;
            EXPECT_EQ(file.length(), static_cast<int32_t>(raw.size())) << shapeName;
            const Read first = ReadAll(file);
            file.rewind();
            const Read again = ReadAll(file);
            WriteRaw(raw);  // the same bytes as a regular file, for comparison
            DosTextFile regular;
            ASSERT_TRUE(regular.open(path_, DosTextFile::Mode::ReadText));
            const Read expected = ReadAll(regular);
            EXPECT_EQ(first.text, expected.text) << shapeName << " " << raw.size();
            EXPECT_EQ(first.consumed, expected.consumed) << shapeName;
            EXPECT_EQ(again.text, expected.text) << shapeName << ": the rewind did not replay it";
            EXPECT_EQ(again.bytes, expected.bytes) << shapeName;
        }
    }
}

TEST_F(DosTextTest, StreamedInputPastTheLimitIsRefused) {
    constexpr size_t limit = DosTextFile::StreamedInputLimit;
    for (const auto& [shape, shapeName] : kShapes) {
        {
            StreamedInput input(shape, dir_, std::string(limit, 'x'));
            DosTextFile file;
            ASSERT_TRUE(file.open(input.path(), DosTextFile::Mode::ReadText)) << shapeName;
            EXPECT_EQ(file.length(), static_cast<int32_t>(limit)) << shapeName;
        }
        StreamedInput input(shape, dir_, std::string(limit + 1, 'x'));
        DosTextFile file;
        errno = 0;
        EXPECT_FALSE(file.open(input.path(), DosTextFile::Mode::ReadText)) << shapeName;
        EXPECT_EQ(errno, EFBIG) << shapeName;
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(file.length(), -1);
    }
    DosTextFile endless;
    errno = 0;
    EXPECT_FALSE(endless.open("/dev/zero", DosTextFile::Mode::ReadText));
    EXPECT_EQ(errno, EFBIG);
}

// A file of /proc tells a size of 0 as a pipe does, and is read the same way.
TEST_F(DosTextTest, FileThatTellsNoSizeIsReadWhole) {
    DosTextFile file;
    ASSERT_TRUE(file.open("/proc/self/status", DosTextFile::Mode::ReadText));
    EXPECT_GT(file.length(), 0);
    EXPECT_EQ(static_cast<int32_t>(ReadAll(file).consumed), file.length());
}

// Sparse files, as ftruncate leaves them: a length from 2 GiB on does not fit
// the 32-bit length and is refused, never taken modulo 2^32.
TEST_F(DosTextTest, LengthsThatDoNotFitAreRefused) {
    const struct {
        int64_t size;
        bool opens;
    } cases[] = {
        {(int64_t{1} << 31) - 1, true},
        {int64_t{1} << 31, false},
        {(int64_t{1} << 32) - 1, false},
        {(int64_t{1} << 32) + 300, false},
    };
    for (const auto& c : cases) {
        WriteRaw("(33-00001, 01:04)\r\n1234\r\n");
        ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(c.size)), 0);
        DosTextFile file;
        errno = 0;
        EXPECT_EQ(file.open(path_, DosTextFile::Mode::ReadText), c.opens) << c.size;
        if (c.opens) {
            EXPECT_EQ(file.length(), static_cast<int32_t>(c.size));
        } else {
            EXPECT_EQ(errno, EFBIG) << c.size;
            EXPECT_FALSE(file.isOpen());
        }
    }
}

}  // namespace
}  // namespace tavcom
