#pragma once
// The one-shot hand-over of the server's answer to "connect" from the read loop
// to the waiting connect. The connect keeps the receiving end; the read loop is
// the only holder of the slot with the sending end, so when the loop ends before
// an answer the sender goes away unsent and the connect learns it at once.

#include "support/async_mutex.hpp"
#include "support/json.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvik {

// The "connected" payload, or the rejection text.
using ConnectAnswer = std::variant<json, std::string>;
using ConnectAnswerChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ConnectAnswer)>;

class ConnectSender {
  public:
    explicit ConnectSender(std::shared_ptr<ConnectAnswerChannel> channel)
        : channel_(std::move(channel)) {}
    ConnectSender(ConnectSender&&) = default;
    ConnectSender& operator=(ConnectSender&&) = default;
    ~ConnectSender() {
        // Dropped unsent: the waiting connect sees the channel closed.
        if (channel_) channel_->close();
    }
    // A connect that stopped listening loses the value silently.
    void send(ConnectAnswer answer) {
        auto channel = std::move(channel_);
        channel->try_send(boost::system::error_code{}, std::move(answer));
    }

  private:
    std::shared_ptr<ConnectAnswerChannel> channel_;
};

struct PendingConnect {
    AsyncMutex mutex;
    std::optional<ConnectSender> sender;
};

}  // namespace quorvik
