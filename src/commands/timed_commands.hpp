#pragma once
// The page commands that have a total time-out, with the time-out as a
// parameter so that tests can exercise it without waiting for the real one.

#include "ipc/invocation.hpp"
#include "platform/checked_fetch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvik::commands {

inline constexpr std::chrono::seconds kDownloadTimeout{60};
inline constexpr std::chrono::seconds kImageFetchTimeout{30};
// Larger than any picture a chat shows; a larger body is refused, not kept.
inline constexpr std::uint64_t kMaxImageBytes = 20 * 1024 * 1024;

boost::asio::awaitable<CommandOutcome> download_file_within(std::string url, std::string file_name,
                                                            std::chrono::milliseconds total);
// Every hop of the fetch is checked by `check` (the command: public
// addresses and the platform's own server).
boost::asio::awaitable<CommandOutcome> fetch_image_bytes_within(std::string url,
                                                                std::chrono::milliseconds total,
                                                                HopCheck check);

}  // namespace quorvik::commands
