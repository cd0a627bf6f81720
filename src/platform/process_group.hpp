#pragma once
// Whether a process group still has a running member: the one question both
// stopping a child's group and waiting out a program's helpers ask.

#include <sys/types.h>

namespace quorvik {

// True while a process of group `pgid` runs. Zombies do not count: an
// orphan's zombie lingers where the system's init does not reap.
bool process_group_alive(pid_t pgid);

}  // namespace quorvik
