/*
 * Runs a callable on a new thread that first unshares its mount namespace and makes all mounts
 * private, reporting entry and rethrowing whatever the callable threw.
 */
#include "peers/mount_namespace.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <exception>
#include <thread>

namespace quorvik::test {

bool in_mount_namespace(const std::function<void()>& body) {
    bool entered = false;
    std::exception_ptr failed;
    // The join makes entered and failed safe to read afterwards.
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        entered = true;
        try {
            body();
        } catch (...) {
            failed = std::current_exception();
        }
    }).join();
    if (failed) std::rethrow_exception(failed);
    return entered;
}

}  // namespace quorvik::test
