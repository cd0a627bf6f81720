#pragma once
// A carrier for calls that use none of it: no channels, and dialogs that come
// back cancelled.

#include "ipc/invocation.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::test {

struct NoCarrier : Carrier, Dialogs {
    std::shared_ptr<Channel> channel(std::uint32_t) override { return nullptr; }
    Dialogs& dialogs() override { return *this; }
    boost::asio::awaitable<std::optional<std::vector<std::string>>> pick_files(
        FileFilter) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::optional<std::string>> save_file(std::string, FileFilter) override {
        co_return std::nullopt;
    }
};

}  // namespace quorvik::test
