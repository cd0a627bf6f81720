/*
 * Keeps the last server base and token under one mutex, together with a flag that get ignores and
 * current honours. end_connection hides the pair from current without erasing it, until set writes
 * a new one.
 */
#include "skill_executor/upload_server_info.hpp"

namespace quorvik {

void UploadSlot::set(std::string base, std::optional<std::string> token) {
    UploadServerInfo info{std::move(base), std::move(token)};
    std::lock_guard lk(mutex_);
    info_ = std::move(info);
    current_ = true;
}

void UploadSlot::end_connection() {
    std::lock_guard lk(mutex_);
    current_ = false;
}

std::optional<UploadServerInfo> UploadSlot::get() const {
    std::lock_guard lk(mutex_);
    return info_;
}

std::optional<UploadServerInfo> UploadSlot::current() const {
    std::lock_guard lk(mutex_);
    if (!current_) return std::nullopt;
    return info_;
}

}  // namespace quorvik
