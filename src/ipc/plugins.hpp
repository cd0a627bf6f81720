#pragma once
// The shell's own commands, named "plugin:{group}|{command}": every call must
// be granted by the permission check before a handler sees it, and the
// handles that such commands give the page (a release, a download) are kept
// as resource ids.

#include "ipc/invocation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace quorvik::ipc {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// "plugin:{group}|{command}"
std::string plugin_key(std::string_view group, std::string_view command);
bool is_plugin_command(std::string_view name);

// Decides whether a plugin command may run for a call from `origin`. Without
// one installed, no plugin command is granted.
using PermissionCheck = std::function<bool(std::string_view key, const CallOrigin& origin)>;

// "Command {} not allowed by ACL"
std::string not_allowed(std::string_view name);

// Handles given to the page by number. Ids start at 1 and are never reused
// while the program runs.
class ResourceTable {
  public:
    using Rid = std::uint32_t;

    template <typename T>
    Rid add(std::shared_ptr<T> resource) {
        return add_typed(std::type_index(typeid(T)), std::move(resource));
    }
    // nullptr when no resource has that id, or it is not a T: a page that
    // hands one kind of handle where another is wanted gets nothing.
    template <typename T>
    std::shared_ptr<T> get(Rid rid) const {
        return std::static_pointer_cast<T>(find(rid, std::type_index(typeid(T))));
    }
    // false when no resource has that id.
    bool close(Rid rid);

  private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> value;
    };
    Rid add_typed(std::type_index type, std::shared_ptr<void> resource);
    std::shared_ptr<void> find(Rid rid, std::type_index type) const;

    mutable std::mutex mutex_;
    Rid next_ = 1;
    std::unordered_map<Rid, Entry> resources_;
};

}  // namespace quorvik::ipc
