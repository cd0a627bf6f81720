// Preloaded into the test host by a test: a file system whose renames take no
// flags (NFS, 9p), on which the program is killed between the renames that
// stand in for an exchange: the old entry has left its place for the spare's
// folder, and the new one (under the name ending ".exchange") has not yet
// taken it.
#include "no_rename_flags.c"

#include <signal.h>
#include <string.h>
#include <unistd.h>

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    size_t n = strlen(from);
    if (n > 9 && strcmp(from + n - 9, ".exchange") == 0) kill(getpid(), SIGKILL);
    return real(from, to);
}
