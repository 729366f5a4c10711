#include "dataplane/secret_key.h"

#include <sodium.h>

namespace quellmar::dataplane {

// sodium_memzero is not optimised away like a plain store before the end of the object's life.
SecretKey32::~SecretKey32() { sodium_memzero(key_.data(), key_.size()); }

SecretKey32::SecretKey32(SecretKey32&& other) noexcept : key_(other.key_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

SecretKey32& SecretKey32::operator=(SecretKey32&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

}  // namespace quellmar::dataplane
