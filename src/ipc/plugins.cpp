#include "ipc/plugins.hpp"

namespace quorvik::ipc {

std::string plugin_key(std::string_view group, std::string_view command) {
    std::string key(kPluginPrefix);
    key.append(group).append("|").append(command);
    return key;
}

bool is_plugin_command(std::string_view name) {
    return name.substr(0, kPluginPrefix.size()) == kPluginPrefix;
}

std::string not_allowed(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}

ResourceTable::Rid ResourceTable::add(std::shared_ptr<void> resource) {
    std::lock_guard lock(mutex_);
    Rid rid = next_++;
    resources_.emplace(rid, std::move(resource));
    return rid;
}

bool ResourceTable::close(Rid rid) {
    std::lock_guard lock(mutex_);
    return resources_.erase(rid) > 0;
}

std::shared_ptr<void> ResourceTable::find(Rid rid) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(rid);
    return it == resources_.end() ? nullptr : it->second;
}

}  // namespace quorvik::ipc
