#include "skill_executor/file_tools.hpp"

#include "skill_executor/tool_args.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace quorvik {

ToolResult skill_read_file(const json& args) {
    const std::string* path = string_arg(args, "path");
    if (!path) return std::string("Missing 'path' argument");
    log_line("[SkillExecutor] read_file: " + *path);
    auto read = read_regular_file(*path);
    if (auto* e = std::get_if<FileError>(&read)) return "Failed to read file: " + e->message;
    auto& bytes = std::get<std::string>(read);
    if (!is_valid_utf8(bytes))
        return std::string("Failed to read file: stream did not contain valid UTF-8");
    json result = json::object();
    result["size"] = bytes.size();
    result["path"] = *path;
    result["content"] = std::move(bytes);
    return result;
}

ToolResult skill_write_file(const json& args) {
    const std::string* path = string_arg(args, "path");
    if (!path) return std::string("Missing 'path' argument");
    const std::string* content = string_arg(args, "content");
    if (!content) return std::string("Missing 'content' argument");
    log_line("[SkillExecutor] write_file: " + *path);
    if (auto e = write_whole_file(*path, *content)) return "Failed to write file: " + e->message;
    json result = json::object();
    result["bytesWritten"] = content->size();
    result["path"] = *path;
    return result;
}

std::optional<json> dir_entry_to_json(const DirEntryRecord& entry) {
    if (!entry.meta) return std::nullopt;
    json object = json::object();
    object["isDir"] = entry.meta->is_dir;
    object["name"] = utf8_lossy(entry.name);
    object["size"] = entry.meta->size;
    return object;
}

ToolResult skill_list_directory(const json& args) {
    const std::string* path = string_arg(args, "path");
    if (!path) return std::string("Missing 'path' argument");
    log_line("[SkillExecutor] list_directory: " + *path);
    auto info = file_info(*path);
    if (!std::holds_alternative<FileInfo>(info) || !std::get<FileInfo>(info).is_dir) {
        return "Not a directory: " + *path;
    }
    auto listing = read_directory(*path);
    if (auto* e = std::get_if<FileError>(&listing))
        return "Failed to read directory: " + e->message;
    json entries = json::array();
    for (const auto& entry : std::get<std::vector<DirEntryRecord>>(listing)) {
        if (auto object = dir_entry_to_json(entry)) entries.push_back(std::move(*object));
    }
    json result = json::object();
    result["count"] = entries.size();
    result["entries"] = std::move(entries);
    result["path"] = *path;
    return result;
}

}  // namespace quorvik
