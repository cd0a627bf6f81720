/*
 * Makes SIGPIPE and SIGXFSZ ignored process-wide, so failing writes return errors instead.
 */
#include "platform/signals.hpp"

#include <signal.h>

namespace quorvik {

void ignore_write_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace quorvik
