#pragma once
// Process-wide signal dispositions.

namespace quorvik {

// A write that cannot go through fails with an error instead of ending the
// process: to a pipe or socket whose reader has gone (EPIPE), and past the
// file-size limit (EFBIG, "File too large"). Children get the defaults back
// (see spawn_process).
void ignore_write_signals();

}  // namespace quorvik
