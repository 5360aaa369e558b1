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
// Up to size bytes of a file opened for reading, read from its descriptor at
// its position, past the stream's own buffer (a stream read this way is read
// no other way): the count, 0 at the end, -1 when the read failed, errno
// telling why. An interrupted read is tried again.
int64_t ReadFileBytes(std::FILE* file, void* buffer, size_t size);
// Puts a file read with ReadFileBytes back to its start; false on failure.
bool RewindFileBytes(std::FILE* file);

}  // namespace tavcom::platform
