#include "platform/process_group.hpp"
#include "platform/descriptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvik {

bool process_group_alive(pid_t pgid) {
    if (::kill(-pgid, 0) != 0 && errno != EPERM) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;
    bool alive = false;
    char path[sizeof("/proc//stat") + sizeof(dirent::d_name)];
    char buf[512];
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        close_descriptor(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
        const char* close_paren = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (!close_paren || std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    close_listing(proc);
    return alive;
}

}  // namespace quorvik
