// Preloaded into the test host by a test: a file system whose renames take no
// flags (NFS, 9p, eCryptfs): neither the rename that keeps a taken name nor
// the exchange of two names.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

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
