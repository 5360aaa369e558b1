// Placeholder until the upload lands: every file is refused at its first line.
#include "upload/upload.h"

namespace tavcom {
int CheckTableFile() { return 1; }
ErrorCode SendTableFile() { return 9; }
ErrorCode SendTextBlock() { return 9; }
}  // namespace tavcom
