// Shared state handed to the shell at start-up, looked up later by its type.
#pragma once

#include <map>
#include <memory>
#include <typeindex>

namespace nimbra::shell {

// One entry per type; values are shared and immutable, so any thread may read them once the
// shell is built. Registering a type twice keeps the first value: the state is made once.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<const T> value) {
    if (!value) return false;
    return entries_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // None when nothing of type T was registered.
  template <typename T>
  [[nodiscard]] std::shared_ptr<const T> get() const {
    const auto found = entries_.find(std::type_index(typeid(T)));
    if (found == entries_.end()) return nullptr;
    return std::static_pointer_cast<const T>(found->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<const void>> entries_;
};

}  // namespace nimbra::shell
