#pragma once
// Process-wide signal dispositions.

namespace quorvik {

// Writes to a pipe or socket whose reader has gone fail with EPIPE instead of
// ending the process. Children get the default back (see spawn_process).
void ignore_broken_pipes();

}  // namespace quorvik
