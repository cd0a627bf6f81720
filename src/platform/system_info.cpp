/*
 * Reports the build's operating system and processor architecture as fixed names chosen at compile
 * time, and fills buffers from getrandom, calling it repeatedly until every byte is written.
 */
#include "platform/system_info.hpp"

#include "platform/os_error.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace quorvik {

std::string_view platform_os_name() {
    return "linux";
}

// An architecture not listed here, 32-bit RISC-V among them, yields "unknown".
std::string_view platform_arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

void fill_secure_random(void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // Large requests may come back short, and any may be interrupted.
        ssize_t n = ::getrandom(at, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(os_error_text(errno));
        }
        // A short result moves past the bytes already filled, so the next call asks only for the
        // rest.
        at += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace quorvik
