// Preloaded into the test host by a test: a file system without an atomic
// exchange of two names (as some network and FUSE mounts are), on which
// the first move of a name back into place (one ending ".exchange") fails
// for want of space.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

typedef int (*Renameat2)(int, const char*, int, const char*, unsigned int);

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static Renameat2 real;
    if (!real) real = (Renameat2)dlsym(RTLD_NEXT, "renameat2");
    if (flags & RENAME_EXCHANGE) {
        errno = EINVAL;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    static int failed;
    size_t n = strlen(from);
    if (!failed && n > 9 && strcmp(from + n - 9, ".exchange") == 0) {
        failed = 1;
        errno = ENOSPC;
        return -1;
    }
    return real(from, to);
}
