// Response bytes and status trailers come from the server. The first byte chooses how the rest is
// split into pieces; the decoder must give the same messages for every split, and the status
// reader must accept any header values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "grpc/framing.h"
#include "grpc/status.h"

using quellmar::grpc::FrameDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t piece = data[0] % 17 + 1;
  std::span<const std::uint8_t> body(data + 1, size - 1);

  // A small limit so that oversize paths are reached with small inputs.
  FrameDecoder whole(64), split(64);
  std::vector<std::vector<std::uint8_t>> a, b;
  auto fa = whole.feed(body, a);
  std::optional<quellmar::grpc::Status> fb;
  for (std::size_t i = 0; i < body.size() && !fb; i += piece)
    fb = split.feed(body.subspan(i, std::min(piece, body.size() - i)), b);
  if (fa.has_value() != fb.has_value()) std::abort();
  if (fa && (fa->code != fb->code || fa->message != fb->message)) std::abort();
  if (!fa && (a != b || whole.mid_message() != split.mid_message())) std::abort();

  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto third = text.size() / 3;
  auto status = quellmar::grpc::status_from_response(200, text.substr(0, third), text.substr(third, third),
                                                     text.substr(2 * third));
  (void)quellmar::grpc::to_string(status);
  (void)quellmar::grpc::percent_decode(text);
  return 0;
}
