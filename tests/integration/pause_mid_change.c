// Preloaded into the test host by a test: a file system whose renames take no
// flags (NFS, 9p), on which the test pauses one program at a rename or a
// removal and sees another wait for a lock, in the folder
// QUORVIK_TEST_SIGNALS. The one given QUORVIK_TEST_PAUSE_AT, where it renames,
// removes (by unlinkat) or looks at (by statx) an entry whose name ends so,
// makes "paused" and waits, the entry untouched, for "go"; the other makes
// "waiting" before it waits for a lock.
#include "no_rename_flags.c"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static void signal_file(const char* name) {
    const char* dir = getenv("QUORVIK_TEST_SIGNALS");
    if (!dir) return;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

static int has_file(const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", getenv("QUORVIK_TEST_SIGNALS"), name);
    return access(path, F_OK) == 0;
}

static void pause_at(const char* name) {
    const char* at = getenv("QUORVIK_TEST_PAUSE_AT");
    size_t n = strlen(name), m = at ? strlen(at) : 0;
    if (m > 0 && getenv("QUORVIK_TEST_SIGNALS") && n >= m && strcmp(name + n - m, at) == 0) {
        signal_file("paused");
        while (!has_file("go")) usleep(1000);
    }
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    pause_at(from);
    return real(from, to);
}

int unlinkat(int dir, const char* name, int flags) {
    static int (*real)(int, const char*, int);
    if (!real) real = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    pause_at(name);
    return real(dir, name, flags);
}

int statx(int dir, const char* name, int flags, unsigned int mask, struct statx* found) {
    static int (*real)(int, const char*, int, unsigned int, struct statx*);
    if (!real)
        real =
            (int (*)(int, const char*, int, unsigned int, struct statx*))dlsym(RTLD_NEXT, "statx");
    pause_at(name);
    return real(dir, name, flags, mask, found);
}

int flock(int fd, int operation) {
    static int (*real)(int, int);
    if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    if ((operation & LOCK_EX) && !(operation & LOCK_NB) && !getenv("QUORVIK_TEST_PAUSE_AT"))
        signal_file("waiting");
    return real(fd, operation);
}
