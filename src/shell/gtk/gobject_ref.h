// One strong reference to a GObject, released with the holder.
#pragma once

#include <glib-object.h>

#include <utility>

namespace nimbra::shell::gtk {

template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  [[nodiscard]] static GObjectRef adopt(T* object) noexcept { return GObjectRef(object); }
  // Takes a new reference of its own; floating references are sunk.
  [[nodiscard]] static GObjectRef share(T* object) noexcept {
    if (object != nullptr) g_object_ref_sink(object);
    return GObjectRef(object);
  }

  GObjectRef(const GObjectRef& other) noexcept : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }

  [[nodiscard]] T* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Gives up the reference to the caller.
  [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit GObjectRef(T* object) noexcept : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace nimbra::shell::gtk
