#pragma once
// Shared state objects, registered once each and found by type.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace mivora::host {

class StateRegistry {
public:
    // Registers `object` under its type. Returns false (and keeps the first) when the type is taken.
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        return objects_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(std::type_index(typeid(T)));
        if (it == objects_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace mivora::host
