#pragma once
// The file tools: read_file, write_file and list_directory. Synchronous: the
// dispatcher decides where they run.

#include "platform/files.hpp"
#include "skill_executor/skill_executor.hpp"

#include <cstdint>
#include <optional>

namespace quorvik {

ToolResult skill_read_file(const json& args);
// read_file for a file of at most `limit` bytes; nullopt, having done nothing
// the caller can see, when the file is larger or reports no size.
std::optional<ToolResult> skill_read_small_file(const json& args, std::uint64_t limit);
ToolResult skill_write_file(const json& args);
ToolResult skill_list_directory(const json& args);

// {"isDir", "name", "size"} of one listed entry.
json dir_entry_to_json(const DirEntryRecord& entry);

}  // namespace quorvik
