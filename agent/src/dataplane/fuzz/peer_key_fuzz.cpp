#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sodium.h>

#include "dataplane/peer_config.h"

// A key text is accepted exactly when it is the canonical encoding of its 32 bytes, so every
// accepted text must come back unchanged from the encoder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = quellmar::dataplane::decode_key_base64(text);
  if (!key) return 0;
  char encoded[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, key->data(), key->size(), sodium_base64_VARIANT_ORIGINAL);
  if (text != std::string_view(encoded)) __builtin_trap();
  return 0;
}
