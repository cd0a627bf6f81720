#pragma once

#include <cstddef>
#include <string_view>

namespace quorvik {

// The operating system and processor architecture the program was built for,
// as the server is told them ("linux", "x86_64" / "aarch64").
std::string_view platform_os_name();
std::string_view platform_arch_name();

// Fills the buffer from the system's secure random generator. Throws
// std::runtime_error only when that generator is unusable.
void fill_secure_random(void* buffer, std::size_t size);

}  // namespace quorvik
