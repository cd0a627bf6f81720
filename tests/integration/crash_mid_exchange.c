// Preloaded into the test host by a test: a file system whose renames take no
// flags (NFS, 9p), on which the program is killed between the renames that
// stand in for an exchange: the old entry has left its place for the spare's
// folder, and the new one (under the name ending ".exchange") has not yet
// taken it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef int (*Renameat2)(int, const char*, int, const char*, unsigned int);

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static Renameat2 real;
    if (!real) real = (Renameat2)dlsym(RTLD_NEXT, "renameat2");
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    size_t n = strlen(from);
    if (n > 9 && strcmp(from + n - 9, ".exchange") == 0) kill(getpid(), SIGKILL);
    return real(from, to);
}
