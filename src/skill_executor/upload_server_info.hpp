#pragma once
// The slot with the platform server's HTTP base address and the user's token,
// written by every successful connect. A service of the program; the pair is
// never cleared (the image fetch trusts the last server's address), but from
// a disconnect until the next connect has set its own, uploads may not use
// it: the server of that next connect, perhaps another user's login, could
// ask for a file in between, which would go to the last account.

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
    // The connection it was set for has ended or is being replaced.
    void end_connection();
    // The last pair, whatever connection it came from.
    std::optional<UploadServerInfo> get() const;
    // The pair of the connection in place; none between a disconnect and the next set.
    std::optional<UploadServerInfo> current() const;

  private:
    mutable std::mutex mutex_;
    std::optional<UploadServerInfo> info_;
    bool current_ = false;
};

}  // namespace quorvik
