#pragma once
// Operating-system errors as the page and the log show them.

#include <string>

namespace quorvik {

// "{message} (os error {code})"
std::string os_error_text(int code);

// Debug form: Os { code: 2, kind: NotFound, message: "No such file or directory" }
std::string os_error_debug(int code);

}  // namespace quorvik
