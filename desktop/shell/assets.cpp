/*
 * Looks up embedded page files by key, expands their Brotli streams into strings and picks a
 * Content-Type from the key's suffix. find supplies the compressed bytes and size that
 * brotli_decode expands.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <memory>

namespace quellmar::shell {

// A linear scan in table order: the first asset whose key matches exactly is returned, and an
// empty table gives null.
const Asset* AssetTable::find(std::string_view key) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (assets[i].key == key) return &assets[i];
  }
  return nullptr;
}

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  // Output is produced in 16 KiB chunks that are appended to out; the loop runs again only while
  // the decoder reports that a chunk filled up.
  char buf[16384];
  for (;;) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
    // Success with input still left means bytes trail the stream, which is refused like a damaged
    // stream.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(out) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream that ends early
  }
}

// The suffix match is case-sensitive, so "/logo.PNG" falls through to application/octet-stream.
std::string mime_type(std::string_view key) {
  auto ends = [&](std::string_view s) {
    return key.size() >= s.size() && key.substr(key.size() - s.size()) == s;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace quellmar::shell
