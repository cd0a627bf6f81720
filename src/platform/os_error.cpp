#include "platform/os_error.hpp"

#include "support/json.hpp"

#include <cstring>

namespace quorvik {

namespace {
std::string message_for(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return msg ? msg : "Unknown error";
}
}  // namespace

std::string os_error_text(int code) {
    return message_for(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_debug(int code) {
    return "Os { code: " + std::to_string(code) + ", message: " + debug_string(message_for(code)) +
           " }";
}

}  // namespace quorvik
