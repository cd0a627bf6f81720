/*
 * Runs a callable on a pthread with a chosen stack size and blocks until it returns.
 */
#include "platform/thread.hpp"

#include "platform/os_error.hpp"

#include <pthread.h>

namespace quorvik {

namespace {
void* thread_main(void* raw) {
    (*static_cast<std::function<void()>*>(raw))();
    return nullptr;
}
}  // namespace

Expected<void> run_on_thread_with_stack(std::size_t stack_size, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    // The body is passed by address; the join below keeps it alive until the thread ends.
    int rc = pthread_create(&thread, &attr, &thread_main, &body);
    pthread_attr_destroy(&attr);
    if (rc != 0) return unexpected(os_error_debug(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace quorvik
