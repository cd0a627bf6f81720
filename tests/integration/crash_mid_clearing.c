// Preloaded into the test host by a test: a file system whose renames take no
// flags (NFS, 9p), on which the program is killed at the first entry it
// removes by unlinkat, as the clearing of a left-over folder does: the
// clearing is cut off after it decided, before the folder is gone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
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

int unlinkat(int dir, const char* name, int flags) {
    (void)dir;
    (void)name;
    (void)flags;
    kill(getpid(), SIGKILL);
    return -1;
}
