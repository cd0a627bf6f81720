#pragma once

#include <string_view>

namespace quorvik {

// The operating system and processor architecture the program was built for,
// as the server is told them ("linux", "x86_64" / "aarch64").
std::string_view platform_os_name();
std::string_view platform_arch_name();

}  // namespace quorvik
