// A library loaded at run time, owned by one object (move-only; unloaded when its owner goes), and
// its entry points looked up by name with their C types. Windows only.
#pragma once

#include <string>
#include <utility>

#include "rt/result.h"

namespace quellmar::rt {

class DynamicLibrary {
 public:
  // Loads `name` (UTF-8) with the system's default search order. The error is the system's message.
  static Result<DynamicLibrary, std::string> load(const std::string& name);

  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
      unload();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary() { unload(); }

  // The entry point `name` as a pointer to a function of type Fn, or the system's message.
  template <class Fn>
  Result<Fn*, std::string> symbol(const char* name) const {
    auto address = raw_symbol(name);
    if (!address) return fail(std::move(address).error());
    return reinterpret_cast<Fn*>(*address);
  }

 private:
  using RawFunction = void (*)();
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  Result<RawFunction, std::string> raw_symbol(const char* name) const;
  void unload() noexcept;

  void* handle_ = nullptr;
};

}  // namespace quellmar::rt
