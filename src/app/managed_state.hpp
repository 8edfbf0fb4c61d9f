#pragma once
// The application's managed state: long-lived objects registered once by type
// and looked up by commands that ask for them.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qorvi::app {

class ManagedState {
public:
    /// Registers `value` unless a value of the type is already there; answers
    /// whether it was registered (the earlier one stays otherwise).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qorvi::app
