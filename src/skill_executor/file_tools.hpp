#pragma once
// The file tools: read_file, write_file and list_directory. Synchronous; the
// dispatcher runs them on the blocking pool.

#include "platform/files.hpp"
#include "skill_executor/skill_executor.hpp"

#include <optional>

namespace quorvik {

ToolResult skill_read_file(const json& args);
ToolResult skill_write_file(const json& args);
ToolResult skill_list_directory(const json& args);

// {"isDir", "name", "size"} of one listed entry; nothing when its record could
// not be read.
std::optional<json> dir_entry_to_json(const DirEntryRecord& entry);

}  // namespace quorvik
