// DOS text-mode streams over binary host files.
#include "state/dos_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "host/file_info.h"
#include "host/process.h"


namespace tavcom {

namespace {
constexpr int kCtrlZ = 0x1A;
constexpr int kNoPushback = -2;
// Bytes of an ordinary file read from the host at a time.
constexpr size_t kReadChunk = 16384;
}  // namespace

DosTextFile::~DosTextFile() { close(); }

bool DosTextFile::open(const std::string& path, Mode mode, bool keep) {
    close();
    const char* how = mode == Mode::ReadText ? "rb" : keep ? "ab" : "wb";
    std::FILE* file = platform::OpenHostFile(path, how);
    if (file == nullptr) return false;
    // A directory opens for reading on Linux but yields no data: refuse it the
    // way DOS would.
    const platform::FileStatus info = platform::QueryFile(file);
    if (info.known && info.directory) {
        std::fclose(file);
        errno = EISDIR;
        return false;
    }
    file_ = file;
    mode_ = mode;
    pushback_ = kNoPushback;
    ended_ = false;
    consumed_ = 0;
    lastBytes_ = 0;
    writeError_ = 0;
    readError_ = 0;
    memory_.clear();
    memoryAt_ = 0;
    linesWritten_ = 0;
    if (mode != Mode::ReadText) return true;

    // A length that does not fit would be taken modulo 2^32: a file of 4 GiB
    // and 300 bytes would pass for one of 300 bytes and go out in part.
    const auto refuse = [this](int error) {
        close();
        errno = error;
        return false;
    };
    if (info.known && info.regular && info.size > 0) {
        if (info.size > INT32_MAX) return refuse(EFBIG);
        return true;
    }
    // A pipe, a FIFO or a terminal tells no size (and a file of /proc tells
    // 0): what it holds is read now, and only then is its length known.
    if (!readWhole()) return refuse(errno);
    return true;
}

bool DosTextFile::readWhole() {
    memory_.clear();
    char chunk[kReadChunk];
    for (;;) {
        const int64_t got = platform::ReadFileBytes(file_, chunk, sizeof chunk);
        if (got < 0) return false;  // errno tells why
        if (got == 0) break;        // the writer has closed its end
        memory_.append(chunk, static_cast<size_t>(got));
        if (memory_.size() > StreamedInputLimit) {
            errno = EFBIG;
            return false;
        }
    }
    inMemory_ = true;
    memoryAt_ = 0;
    return true;
}

void DosTextFile::readFailedWith(int error) {
    if (readError_ == 0) readError_ = error != 0 ? error : EIO;
}

// The next part of an ordinary file into memory_; false at its end or when
// the read fails (remembered).
bool DosTextFile::refill() {
    if (readError_ != 0) return false;
    memory_.resize(kReadChunk);
    const int64_t got = platform::ReadFileBytes(file_, memory_.data(), memory_.size());
    if (got < 0) readFailedWith(errno);
    memory_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    memoryAt_ = 0;
    return got > 0;
}

void DosTextFile::writeFailedWith(int error) {
    if (writeError_ == 0) writeError_ = error != 0 ? error : EIO;
}

bool DosTextFile::close() {
    if (file_ != nullptr) {
        // fclose flushes too, but a failed flush is easier to tell apart first.
        if (mode_ == Mode::WriteText && !writeFailed() && std::fflush(file_) != 0) writeFailedWith(errno);
        if (std::fclose(file_) != 0 && mode_ == Mode::WriteText) writeFailedWith(errno);
    }
    file_ = nullptr;
    inMemory_ = false;
    memory_ = std::string();
    memoryAt_ = 0;
    pushback_ = kNoPushback;
    ended_ = false;
    consumed_ = 0;
    lastBytes_ = 0;
    return !writeFailed();
}

bool DosTextFile::truncate() {
    if (file_ == nullptr || mode_ != Mode::WriteText) return false;
    return platform::EmptyFile(file_);
}

bool DosTextFile::flush() {
    if (file_ == nullptr || mode_ != Mode::WriteText) return !writeFailed();
    if (!writeFailed() && std::fflush(file_) != 0) writeFailedWith(errno);
    return !writeFailed();
}

int DosTextFile::rawGet() {
    if (pushback_ != kNoPushback) {
        const int c = pushback_;
        pushback_ = kNoPushback;
        return c;
    }
    // An ordinary file is read in parts of its own, straight from the host:
    // a failed read is told from the end of the file, and never taken for it.
    if (memoryAt_ >= memory_.size() && (inMemory_ || !refill())) return EOF;
    return static_cast<unsigned char>(memory_[memoryAt_++]);
}

int DosTextFile::getc() {
    lastBytes_ = 0;
    if (file_ == nullptr || mode_ != Mode::ReadText || ended_) return EOF;
    const int c = rawGet();
    if (c == EOF) return EOF;
    if (c == kCtrlZ) {
        ended_ = true;
        pushback_ = kNoPushback;
        return EOF;
    }
    if (c == '\r') {
        const int next = rawGet();
        if (next == '\n') {
            lastBytes_ = 2;
            consumed_ += 2;
            return '\n';
        }
        pushback_ = next;  // a lone CR stays a character
    }
    lastBytes_ = 1;
    consumed_ += 1;
    return c;
}

void DosTextFile::rewind() {
    if (file_ == nullptr) return;
    memoryAt_ = 0;
    if (!inMemory_) {
        memory_.clear();
        if (mode_ == Mode::ReadText && !platform::RewindFileBytes(file_)) readFailedWith(errno);
        if (mode_ != Mode::ReadText) std::rewind(file_);
    }
    pushback_ = kNoPushback;
    ended_ = false;
    consumed_ = 0;
    lastBytes_ = 0;
}

int32_t DosTextFile::length() const {
    if (file_ == nullptr) return -1;
    if (inMemory_) return static_cast<int32_t>(memory_.size());  // at most StreamedInputLimit
    std::fflush(file_);
    const platform::FileStatus info = platform::QueryFile(file_);
    if (!info.known || info.size > INT32_MAX) return -1;
    return static_cast<int32_t>(info.size);
}

void DosTextFile::putc(int c) {
    if (file_ == nullptr || mode_ != Mode::WriteText || writeFailed()) return;
    if (c == '\n' && std::fputc('\r', file_) == EOF) {
        writeFailedWith(errno);
        return;
    }
    if (std::fputc(c, file_) == EOF)
        writeFailedWith(errno);
    else if (c == '\n')
        ++linesWritten_;
}

void DosTextFile::write(std::string_view text) {
    for (char c : text) putc(static_cast<unsigned char>(c));
}

void DosTextFile::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        write(std::string_view(small, static_cast<size_t>(needed)));
    } else {
        std::string text(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(needed));
        write(text);
    }
    va_end(again);
}

}  // namespace tavcom
