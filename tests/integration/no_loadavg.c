// Preloaded into the test host by a test: /proc/loadavg cannot be opened, as
// in a /proc that shows the processes alone (subset=pid) or a sandbox that
// leaves the file out.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

static int hidden(const char* path) {
    return path && strcmp(path, "/proc/loadavg") == 0;
}

#define SHIM(name)                                                              \
    int name(const char* path, int flags, ...) {                               \
        static int (*real)(const char*, int, ...);                             \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        if (hidden(path)) {                                                    \
            errno = ENOENT;                                                    \
            return -1;                                                         \
        }                                                                      \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; \
        va_end(ap);                                                            \
        return real(path, flags, mode);                                        \
    }

SHIM(open)
SHIM(open64)
