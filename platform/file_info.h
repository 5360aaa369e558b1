// What only the host can say about an open file or a standard stream. The DOS
// text streams and the error report ask here, so that no layer above the
// platform talks to the operating system itself.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tavcom::platform {

// What the host tells of an open file.
struct FileStatus {
    bool known = false;      // false: the host could not tell; the rest is unset
    bool regular = false;    // an ordinary file, whose size is its contents
    bool directory = false;  // the host lets one be opened for reading, DOS does not
    int64_t size = 0;        // bytes, as the host sees them (flush buffered writes first)
};
FileStatus QueryFile(std::FILE* file);
// True when the stream goes to or comes from a terminal.
bool IsTerminal(std::FILE* stream);
// Cuts an ordinary file open for writing to 0 bytes; a pipe, a terminal or a
// device has nothing to cut. False when the host refuses; errno tells why.
bool EmptyFile(std::FILE* file);
// The next byte of a stream only one thread reads, without taking the stream's
// lock; EOF at the end.
int GetByteUnlocked(std::FILE* file);

}  // namespace tavcom::platform
