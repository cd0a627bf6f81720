#pragma once
// The tools that run a program: run_shell and run_claude_code.

#include "skill_executor/skill_executor.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace quorvik {

// claude's standard output is cut to this many bytes.
inline constexpr std::size_t CLAUDE_OUTPUT_LIMIT = 8000;

// run_shell keeps at most this much of each stream; the rest is read and dropped.
inline constexpr std::size_t kShellOutputCap = 16 * 1024 * 1024;

boost::asio::awaitable<ToolResult> run_shell(json args);
boost::asio::awaitable<ToolResult> run_claude_code(json args);

}  // namespace quorvik
