// A 32-byte private key that is wiped from memory when its holder goes away.
#pragma once

#include "dataplane/key32.h"

namespace quellmar::dataplane {

class SecretKey32 {
 public:
  SecretKey32() = default;
  explicit SecretKey32(const Key32& key) noexcept : key_(key) {}
  ~SecretKey32();
  // Moving leaves the source wiped, so exactly one copy lives on.
  SecretKey32(SecretKey32&& other) noexcept;
  SecretKey32& operator=(SecretKey32&& other) noexcept;
  SecretKey32(const SecretKey32&) = delete;
  SecretKey32& operator=(const SecretKey32&) = delete;

  const Key32& bytes() const noexcept { return key_; }

 private:
  Key32 key_{};
};

}  // namespace quellmar::dataplane
