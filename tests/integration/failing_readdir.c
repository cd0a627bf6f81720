// Preloaded into the test host by a test: reading a folder named "failing"
// gives four entries ("." and ".." count) and then fails with EIO for good, as
// a disk going bad or a network mount dropping away mid-listing does.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int is_failing(DIR* dir) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 8) return 0;
    path[n] = 0;
    return strcmp(path + n - 8, "/failing") == 0;
}

struct dirent* readdir(DIR* dir) {
    static struct dirent* (*real)(DIR*);
    static DIR* counted;
    static int given;
    if (!real) real = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
    if (is_failing(dir)) {
        if (dir != counted) {
            counted = dir;
            given = 0;
        }
        if (given >= 4) {
            errno = EIO;
            return NULL;
        }
        ++given;
    }
    return real(dir);
}
