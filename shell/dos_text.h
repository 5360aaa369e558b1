// A DOS text-mode stream: the message file and the error file behave as the
// DOS-era back-office programs that exchange them expect.
//  - reading ("rt"): CR LF becomes one '\n'; a CR not followed by LF stays a
//    character; Ctrl-Z (0x1A) ends the data;
//  - writing ("wt"): every '\n' becomes CR LF;
//  - length() is the file's size in bytes; rewind() starts over.
// A write, flush or close that fails is remembered (writeFailed()); writes
// after it are dropped, so the file keeps what reached it in order.
// The host C library's text mode does no translation on Linux, so this type does it.
#pragma once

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

    // Opens the file ("rt" or "wt": created or emptied). False when it cannot be
    // opened; errno tells why. A directory cannot be opened for reading.
    bool open(const std::string& path, Mode mode);
    bool isOpen() const { return file_ != nullptr; }
    // False when the stream's data could not all be written (this close, or
    // any write or flush since opening, failed); writeError() tells why.
    bool close();

    // Next character (0..255) or EOF (-1), with CR LF read as '\n'.
    int getc();
    // Bytes of the file the reads have consumed since opening or rewinding:
    // 2 for a CR LF, 1 for a bare LF, 1 for any other character.
    uint32_t consumed() const { return consumed_; }
    // Bytes the last getc() took from the file (0 at the end).
    int lastCharBytes() const { return lastBytes_; }
    void rewind();
    // The file's length in bytes.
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

private:
    int rawGet();
    void writeFailedWith(int error);
    std::FILE* file_ = nullptr;
    Mode mode_ = Mode::ReadText;
    int pushback_ = -2;  // one byte read ahead after a CR; -2 when none
    bool ended_ = false; // Ctrl-Z seen
    uint32_t consumed_ = 0;
    int lastBytes_ = 0;
    int writeError_ = 0;
};

}  // namespace tavcom
