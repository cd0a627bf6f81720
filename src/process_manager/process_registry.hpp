#pragma once
// Registry of named agent processes. Empty for now: the agent runtimes that
// fill it are not part of this build yet.

namespace quorvik {

struct ProcessRegistry {};

}  // namespace quorvik
