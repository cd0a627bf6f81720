#pragma once
// The slot with the platform server's HTTP base address and the user's token,
// written by every successful connect and read by send_file. A service of the
// program; it is never cleared.

#include <mutex>
#include <optional>
#include <string>

namespace quorvik {

struct UploadServerInfo {
    std::string base;
    std::optional<std::string> token;
};

class UploadSlot {
  public:
    void set(std::string base, std::optional<std::string> token);
    std::optional<UploadServerInfo> get() const;

  private:
    mutable std::mutex mutex_;
    std::optional<UploadServerInfo> info_;
};

}  // namespace quorvik
