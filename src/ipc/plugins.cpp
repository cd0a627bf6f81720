/*
 * Builds the "plugin:{group}|{command}" keys, tests names for that prefix, and words the refusal
 * text. ResourceTable keeps page handles in one mutex-guarded map from id to value and its stored
 * type, so get() only succeeds for the type given at add().
 */
#include "ipc/plugins.hpp"

namespace quorvik::ipc {

std::string plugin_key(std::string_view group, std::string_view command) {
    std::string key(kPluginPrefix);
    key.append(group).append("|").append(command);
    return key;
}

bool is_plugin_command(std::string_view name) {
    // substr clamps to the name's length, so a short name such as "plug" compares whole and fails
    // instead of throwing.
    return name.substr(0, kPluginPrefix.size()) == kPluginPrefix;
}

std::string not_allowed(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

ResourceTable::Rid ResourceTable::add_typed(std::type_index type, std::shared_ptr<void> resource) {
    std::lock_guard lock(mutex_);
    // Post-increment hands out the current id, so the first handle is 1.
    Rid rid = next_++;
    resources_.emplace(rid, Entry{type, std::move(resource)});
    return rid;
}

bool ResourceTable::close(Rid rid) {
    std::shared_ptr<void> closing;
    {
        std::lock_guard lock(mutex_);
        auto it = resources_.find(rid);
        if (it == resources_.end()) return false;
        closing = std::move(it->second.value);
        resources_.erase(it);
    }
    // Released outside the lock: a resource may clean up files as it goes.
    return true;
}

std::shared_ptr<void> ResourceTable::find(Rid rid, std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    if (it == resources_.end() || it->second.type != type) return nullptr;
    return it->second.value;
}

}  // namespace quorvik::ipc
