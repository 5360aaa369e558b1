// A DOS text-mode stream: the message file and the error file behave as the
// DOS-era back-office programs that exchange them expect.
//  - reading ("rt"): CR LF becomes one '\n'; a CR not followed by LF stays a
//    character; Ctrl-Z (0x1A) ends the data;
//  - writing ("wt"): every '\n' becomes CR LF;
//  - length() is the file's size in bytes; rewind() starts over.
// A write, flush or close that fails is remembered (writeFailed()); writes
// after it are dropped, so the file keeps what reached it in order. A read
// that fails is remembered too (readFailed()): getc() gives EOF from then on,
// and a reader tells the end of the data from a failure by asking.
// The host C library's text mode does no translation on Linux, so this type does it.
//
// An input that has no size of its own to tell (a pipe, a FIFO, a terminal,
// a character device) is read whole when it is opened and then read from
// memory, so that its length is what it held and rewind() replays it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavcom {

class DosTextFile {
public:
    enum class Mode { ReadText, WriteText };

    DosTextFile() = default;
    DosTextFile(const DosTextFile&) = delete;
    DosTextFile& operator=(const DosTextFile&) = delete;
    ~DosTextFile();

    // Most bytes an input without a size of its own may hold. A table file
    // counts at most 99 999 records (the five digits of its format line) of
    // at most 90 characters and CR LF, about 9.2 MB: 16 MiB holds the largest
    // with room for comment lines, and is little enough to keep in memory for
    // the upload's two passes over it.
    static constexpr size_t StreamedInputLimit = size_t{16} << 20;

    // Opens the file ("rt" or "wt": created or emptied). False when it cannot be
    // opened; errno tells why. A directory cannot be opened for reading; an
    // input whose length does not fit length() (2 GiB and more), or one
    // without a size of its own that holds more than StreamedInputLimit bytes,
    // is refused with EFBIG rather than read in part.
    //
    // keep (writing only): the file is created when missing but what it holds
    // stays until truncate(); writes go to its end. A run opens its message
    // file so before it knows the line is its own, so that a run refused
    // because another holds the line leaves that run's file alone.
    bool open(const std::string& path, Mode mode, bool keep = false);
    // Empties a file opened for writing (an ordinary file is cut to 0 bytes);
    // false when the host refuses, errno telling why.
    bool truncate();
    bool isOpen() const { return file_ != nullptr; }
    // False when the stream's data could not all be written (this close, or
    // any write or flush since opening, failed); writeError() tells why.
    bool close();

    // Next character (0..255) or EOF (-1), with CR LF read as '\n'. EOF
    // also when a read fails: readFailed() tells which.
    int getc();
    // Whether a read of the file has failed since it was opened (kept after
    // close; rewind() does not clear it either: what follows a failure
    // cannot be trusted), and the errno of that failure.
    bool readFailed() const { return readError_ != 0; }
    int readError() const { return readError_; }
    // Bytes of the file the reads have consumed since opening or rewinding:
    // 2 for a CR LF, 1 for a bare LF, 1 for any other character.
    uint32_t consumed() const { return consumed_; }
    // Bytes the last getc() took from the file (0 at the end).
    int lastCharBytes() const { return lastBytes_; }
    void rewind();
    // The file's length in bytes; -1 when none is open or it does not fit.
    int32_t length() const;

    // Writes text, turning each '\n' into CR LF.
    void write(std::string_view text);
    void putc(int c);
    // printf-style write through the same translation.
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Hands what the stream holds to the system; false when that, or an
    // earlier write, failed.
    bool flush();
    // Whether a write, flush or close of the file has failed since it was
    // opened (kept after close), and the errno of the first failure.
    bool writeFailed() const { return writeError_ != 0; }
    int writeError() const { return writeError_; }
    // Lines written since opening: the '\n's the stream took.
    uint32_t linesWritten() const { return linesWritten_; }

private:
    int rawGet();
    bool refill();
    void writeFailedWith(int error);
    void readFailedWith(int error);
    bool readWhole();
    std::FILE* file_ = nullptr;
    // Reading: memory_ holds the whole input when inMemory_ (read whole at
    // opening), else the part of the file read last; memoryAt_ is the next
    // byte in it.
    bool inMemory_ = false;
    std::string memory_;
    size_t memoryAt_ = 0;
    int readError_ = 0;
    Mode mode_ = Mode::ReadText;
    int pushback_ = -2;  // one byte read ahead after a CR; -2 when none
    bool ended_ = false; // Ctrl-Z seen
    uint32_t consumed_ = 0;
    int lastBytes_ = 0;
    int writeError_ = 0;
    uint32_t linesWritten_ = 0;
};

}  // namespace tavcom
