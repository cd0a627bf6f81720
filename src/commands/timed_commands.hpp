#pragma once
// The page commands that have a total time-out, with the time-out as a
// parameter so that tests can exercise it without waiting for the real one.

#include "ipc/invocation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace quorvik::commands {

inline constexpr std::chrono::seconds kDownloadTimeout{60};
inline constexpr std::chrono::seconds kImageFetchTimeout{30};

boost::asio::awaitable<CommandOutcome> download_file_within(std::string url, std::string file_name,
                                                            std::chrono::milliseconds total);
boost::asio::awaitable<CommandOutcome> fetch_image_bytes_within(std::string url,
                                                                std::chrono::milliseconds total);

}  // namespace quorvik::commands
