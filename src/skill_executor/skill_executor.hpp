#pragma once
// The desktop tools: what the platform server may run on the user's computer.

#include "support/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <variant>

namespace quorvik {

// A tool's JSON result, or its error text.
using ToolResult = std::variant<json, std::string>;

// Runs the named tool with its arguments; completes when the tool has finished
// or its own time-out passed. Never throws.
boost::asio::awaitable<ToolResult> skill_executor_execute(std::string function, json args);

}  // namespace quorvik
