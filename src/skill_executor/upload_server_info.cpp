#include "skill_executor/upload_server_info.hpp"

namespace quorvik {

void UploadSlot::set(std::string base, std::optional<std::string> token) {
    UploadServerInfo info{std::move(base), std::move(token)};
    std::lock_guard lk(mutex_);
    info_ = std::move(info);
}

std::optional<UploadServerInfo> UploadSlot::get() const {
    std::lock_guard lk(mutex_);
    return info_;
}

}  // namespace quorvik
