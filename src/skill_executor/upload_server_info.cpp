#include "skill_executor/upload_server_info.hpp"

#include <mutex>

namespace quorvik {

namespace {
std::mutex g_mutex;
std::optional<UploadServerInfo> g_info;
}  // namespace

void set_upload_server_info(std::string base, std::optional<std::string> token) {
    UploadServerInfo info{std::move(base), std::move(token)};
    std::lock_guard lk(g_mutex);
    g_info = std::move(info);
}

std::optional<UploadServerInfo> get_upload_server_info() {
    std::lock_guard lk(g_mutex);
    return g_info;
}

}  // namespace quorvik
