// The state the layers share for one run, and the one way back to what a
// fresh run starts from: the doctor runs several jobs in one process, and
// each must begin as the first would.
#pragma once

namespace tavcom {

// Settings as before the argument check (no register, no port chosen), no
// diagnostics, no message file, the link's buffers and sequence, the received
// record, the upload's and the download's layouts and pending lines. The port
// (Port) is the caller's to open and close.
void ResetRunState();

}  // namespace tavcom
