// Feeds arbitrary bytes to the decoders of the two messages the agent reads from the network and
// checks that whatever decodes survives a round trip: encode, decode again, same value, same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "wire/codec.h"

namespace {

template <class T>
void round_trip(std::span<const std::uint8_t> input) {
  auto first = quellmar::wire::decode<T>(input);
  if (!first.ok()) {
    if (!std::string_view(first.error()).starts_with("failed to decode Protobuf message: ")) std::abort();
    return;
  }
  const auto bytes = quellmar::wire::encode(*first);
  auto second = quellmar::wire::decode<T>(bytes);
  if (!second.ok() || !(*second == *first)) std::abort();
  if (quellmar::wire::encode(*second) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip<quellmar::v1::ServerToAgent>(input);
  round_trip<quellmar::v1::CompleteResponse>(input);
  return 0;
}
