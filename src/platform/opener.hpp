#pragma once

#include <optional>
#include <string>

namespace quorvik {

// Hands a URL to the desktop's default handler (xdg-open) as one argument, no
// shell involved; does not wait for it. Returns the error text when the opener
// cannot be started.
std::optional<std::string> open_with_default_handler(const std::string& url);

}  // namespace quorvik
