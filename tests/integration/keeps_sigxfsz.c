// Preloaded into the test host by a test: a program that cannot ignore
// SIGXFSZ, so that a write past the file-size limit ends it there, mid-write,
// as a kill -9 would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>

int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
    static int (*real)(int, const struct sigaction*, struct sigaction*);
    if (!real)
        real =
            (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
    if (sig == SIGXFSZ && action != NULL) return real(sig, NULL, old);
    return real(sig, action, old);
}
