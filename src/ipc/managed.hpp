#pragma once
// The program's services as the router hands them to commands: one managed
// value per type, registered once (the setup hook does it) and kept until the
// program ends. A command declares the one it needs (ipc::service<T>()).

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quorvik::ipc {

class ManagedState {
  public:
    // The first value registered for a type stays; a later one is discarded.
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_.try_emplace(std::type_index(typeid(T)), std::move(value));
    }

    // nullptr while nothing of that type is managed.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quorvik::ipc
