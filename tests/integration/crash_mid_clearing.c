// Preloaded into the test host by a test: a file system whose renames take no
// flags (NFS, 9p), on which the program is killed at the first entry it
// removes by unlinkat, as the clearing of a left-over folder does: the
// clearing is cut off after it decided, before the folder is gone.
#include "no_rename_flags.c"

#include <signal.h>
#include <unistd.h>

int unlinkat(int dir, const char* name, int flags) {
    (void)dir;
    (void)name;
    (void)flags;
    kill(getpid(), SIGKILL);
    return -1;
}
