#pragma once
// Whether a process group still has a running member: the one question both
// stopping a child's group and waiting out a program's helpers ask.

#include <sys/types.h>

#include <optional>
#include <unordered_map>

namespace quorvik {

// True while a process of group `pgid` runs. Zombies do not count: an
// orphan's zombie lingers where the system's init does not reap.
bool process_group_alive(pid_t pgid);

// Each group in which a process runs, with one such process, from one look
// over all processes; nullopt when they cannot be looked at. Zombies do not
// count.
std::optional<std::unordered_map<pid_t, pid_t>> running_process_groups();

// True while `pid` runs and belongs to group `pgid`: its group still runs
// then, whatever process has that id by now.
bool process_runs_in_group(pid_t pid, pid_t pgid);

}  // namespace quorvik
