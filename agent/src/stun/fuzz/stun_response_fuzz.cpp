#include <cstddef>
#include <cstdint>
#include <span>

#include "stun/stun.h"

// The transaction id is taken from the input when it is long enough, so the fuzzer reaches the
// attribute walk instead of stopping at the id check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  quellmar::stun::TransactionId txid{};
  if (size >= 20) std::copy(data + 8, data + 20, txid.begin());
  auto r = quellmar::stun::parse_binding_response(bytes, txid);
  if (r.ok() && r->ip.v6) __builtin_trap();
  return 0;
}
