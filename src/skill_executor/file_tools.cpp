#include "skill_executor/file_tools.hpp"

#include "skill_executor/tool_args.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace quorvik {

namespace {

ToolResult read_file_result(const std::string& path, Expected<std::string> read) {
    if (!read) return unexpected("Failed to read file: " + read.error());
    std::string& bytes = *read;
    if (!is_valid_utf8(bytes))
        return unexpected("Failed to read file: stream did not contain valid UTF-8");
    json result = json::object();
    result["size"] = bytes.size();
    result["path"] = path;
    result["content"] = std::move(bytes);
    return result;
}

}  // namespace

ToolResult skill_read_file(const json& args) {
    const std::string* path = string_arg(args, "path");
    if (!path) return unexpected("Missing 'path' argument");
    log_line("[SkillExecutor] read_file: " + *path);
    return read_file_result(*path, read_regular_file(*path));
}

std::optional<ToolResult> skill_read_small_file(const json& args, std::uint64_t limit) {
    const std::string* path = string_arg(args, "path");
    if (!path) return unexpected("Missing 'path' argument");
    auto opened = open_regular_file(*path);
    // A size of 0 says nothing: files under /proc and /sys report it and may
    // hold any amount, or take long to produce.
    if (opened && (opened->size == 0 || opened->size > limit)) return std::nullopt;
    log_line("[SkillExecutor] read_file: " + *path);
    if (!opened) return read_file_result(*path, unexpected(std::move(opened).error()));
    return read_file_result(*path, read_opened_file(*opened));
}

ToolResult skill_write_file(const json& args) {
    const std::string* path = string_arg(args, "path");
    if (!path) return unexpected("Missing 'path' argument");
    const std::string* content = string_arg(args, "content");
    if (!content) return unexpected("Missing 'content' argument");
    log_line("[SkillExecutor] write_file: " + *path);
    if (auto written = write_whole_file(*path, *content); !written)
        return unexpected("Failed to write file: " + written.error());
    json result = json::object();
    result["bytesWritten"] = content->size();
    result["path"] = *path;
    return result;
}

json dir_entry_to_json(const DirEntryRecord& entry) {
    json object = json::object();
    object["isDir"] = entry.is_dir;
    object["name"] = utf8_lossy(entry.name);
    object["size"] = entry.size;
    return object;
}

ToolResult skill_list_directory(const json& args) {
    const std::string* path = string_arg(args, "path");
    if (!path) return unexpected("Missing 'path' argument");
    log_line("[SkillExecutor] list_directory: " + *path);
    auto info = file_info(*path);
    if (!info || !info->is_dir) return unexpected("Not a directory: " + *path);
    auto listing = read_directory(*path);
    if (!listing) return unexpected("Failed to read directory: " + listing.error());
    json entries = json::array();
    for (const auto& entry : *listing) entries.push_back(dir_entry_to_json(entry));
    json result = json::object();
    result["count"] = entries.size();
    result["entries"] = std::move(entries);
    result["path"] = *path;
    return result;
}

}  // namespace quorvik
