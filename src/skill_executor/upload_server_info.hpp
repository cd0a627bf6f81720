#pragma once
// The process-wide slot with the platform server's HTTP base address and the
// user's token, written by every successful connect and read by send_file.

#include <optional>
#include <string>

namespace quorvik {

struct UploadServerInfo {
    std::string base;
    std::optional<std::string> token;
};

void set_upload_server_info(std::string base, std::optional<std::string> token);
std::optional<UploadServerInfo> get_upload_server_info();

}  // namespace quorvik
