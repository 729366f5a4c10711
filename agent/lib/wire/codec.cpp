// The proto3 codec, driven by the field tables in schema.h.
//
// Encoding measures the whole message first, keeping the size of every nested message in a cache in
// the order the writer will meet them, then writes into one buffer of exactly that size.
//
// Decoding reads one cursor over the whole input. A nested message only bounds the loop that reads
// its keys; the reads themselves are bounded by the end of the input, and overrunning the nested
// length is detected when the nested message ends ("delimited length exceeded"). So a field that
// starts inside a nested message but runs past its end is read whole first: its own checks (UTF-8,
// group matching) speak before the length check does.
#include "wire/codec.h"

#include <fmt/format.h>

#include <cassert>
#include <string_view>
#include <utility>

#include "rt/text.h"
#include "wire/schema.h"

namespace quellmar::wire {
namespace {

using schema::Kind;
using schema::Table;
using schema::WireType;

template <class M>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cv_t<decltype(Table<M>::fields)>>;

template <class M, std::size_t I>
constexpr const auto& field_at() {
  return std::get<I>(Table<M>::fields);
}

template <class M, std::size_t I>
using FieldType = std::remove_cvref_t<decltype(std::get<I>(Table<M>::fields))>;

template <class M, class F>
constexpr void for_each_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }
  (std::make_index_sequence<field_count<M>>{});
}

constexpr std::uint64_t key_of(std::uint32_t number, WireType wt) {
  return (std::uint64_t{number} << 3) | static_cast<std::uint64_t>(wt);
}

constexpr std::size_t varint_size(std::uint64_t v) {
  const int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

// An enumeration is an int32 written as the varint of its sign extension to 64 bits.
template <class E>
constexpr std::uint64_t enum_wire(E e) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(e)));
}

// ---------------------------------------------------------------------------------------------
// Encoding

struct SizeCache {
  std::vector<std::size_t>& sizes;
  std::size_t next = 0;
};

template <class M>
std::size_t measure(const M& m, SizeCache& c);
template <class M>
std::uint8_t* emit(const M& m, std::uint8_t* p, SizeCache& c);

// Length prefix plus body of a nested message; its body size is kept for the writer.
template <class M>
std::size_t measure_nested(const M& child, SizeCache& c) {
  const std::size_t slot = c.sizes.size();
  c.sizes.push_back(0);
  const std::size_t n = measure(child, c);
  c.sizes[slot] = n;
  return varint_size(n) + n;
}

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint8_t* put_bytes(std::uint8_t* p, std::uint64_t key, const void* data, std::size_t n) {
  p = put_varint(p, key);
  p = put_varint(p, n);
  if (n != 0) __builtin_memcpy(p, data, n);
  return p + n;
}

template <class M>
std::uint8_t* emit_nested(const M& child, std::uint8_t* p, std::uint64_t key, SizeCache& c) {
  const std::size_t n = c.sizes[c.next++];
  p = put_varint(p, key);
  p = put_varint(p, n);
  return emit(child, p, c);
}

// Calls f(index constant, alternative) for the chosen alternative of a oneof variant, if any.
template <class V, class F>
void visit_chosen(const V& v, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((v.index() == I + 1 ? (f(std::integral_constant<std::size_t, I + 1>{}, std::get<I + 1>(v)), true)
                               : false) ||
           ...);
  }
  (std::make_index_sequence<std::variant_size_v<V> - 1>{});
}

template <class M, std::size_t I>
std::size_t measure_field(const M& m, SizeCache& c) {
  constexpr const auto& f = field_at<M, I>();
  using F = FieldType<M, I>;
  constexpr std::size_t key_len = varint_size(key_of(f.number, F::wire_type));
  const auto& v = m.*(f.member);
  if constexpr (F::kind == Kind::String || F::kind == Kind::Bytes) {
    return v.empty() ? 0 : key_len + varint_size(v.size()) + v.size();
  } else if constexpr (F::kind == Kind::UInt64 || F::kind == Kind::UInt32) {
    return v == 0 ? 0 : key_len + varint_size(v);
  } else if constexpr (F::kind == Kind::Enum) {
    const std::uint64_t x = enum_wire(v);
    return x == 0 ? 0 : key_len + varint_size(x);
  } else if constexpr (F::kind == Kind::Bool) {
    return v ? key_len + 1 : 0;
  } else if constexpr (F::kind == Kind::Message) {
    return v ? key_len + measure_nested(*v, c) : 0;
  } else if constexpr (F::kind == Kind::RepeatedString) {
    std::size_t n = 0;
    for (const auto& s : v) n += key_len + varint_size(s.size()) + s.size();
    return n;
  } else if constexpr (F::kind == Kind::RepeatedMessage) {
    std::size_t n = 0;
    for (const auto& e : v) n += key_len + measure_nested(e, c);
    return n;
  } else {
    static_assert(F::kind == Kind::Oneof);
    std::size_t n = 0;
    visit_chosen(v, [&](auto idx, const auto& alt) {
      constexpr std::uint32_t number = f.number + static_cast<std::uint32_t>(idx.value) - 1;
      n = varint_size(key_of(number, WireType::LengthDelimited)) + measure_nested(alt, c);
    });
    return n;
  }
}

template <class M, std::size_t I>
std::uint8_t* emit_field(const M& m, std::uint8_t* p, SizeCache& c) {
  constexpr const auto& f = field_at<M, I>();
  using F = FieldType<M, I>;
  constexpr std::uint64_t key = key_of(f.number, F::wire_type);
  const auto& v = m.*(f.member);
  if constexpr (F::kind == Kind::String || F::kind == Kind::Bytes) {
    if (!v.empty()) p = put_bytes(p, key, v.data(), v.size());
  } else if constexpr (F::kind == Kind::UInt64 || F::kind == Kind::UInt32) {
    if (v != 0) p = put_varint(put_varint(p, key), v);
  } else if constexpr (F::kind == Kind::Enum) {
    const std::uint64_t x = enum_wire(v);
    if (x != 0) p = put_varint(put_varint(p, key), x);
  } else if constexpr (F::kind == Kind::Bool) {
    if (v) p = put_varint(put_varint(p, key), 1);
  } else if constexpr (F::kind == Kind::Message) {
    if (v) p = emit_nested(*v, p, key, c);
  } else if constexpr (F::kind == Kind::RepeatedString) {
    for (const auto& s : v) p = put_bytes(p, key, s.data(), s.size());
  } else if constexpr (F::kind == Kind::RepeatedMessage) {
    for (const auto& e : v) p = emit_nested(e, p, key, c);
  } else {
    static_assert(F::kind == Kind::Oneof);
    visit_chosen(v, [&](auto idx, const auto& alt) {
      constexpr std::uint32_t number = f.number + static_cast<std::uint32_t>(idx.value) - 1;
      p = emit_nested(alt, p, key_of(number, WireType::LengthDelimited), c);
    });
  }
  return p;
}

template <class M>
std::size_t measure(const M& m, SizeCache& c) {
  static_assert(schema::ascending(Table<M>::fields));
  std::size_t n = 0;
  // A comma fold: the cache must be filled in field order.
  for_each_index<M>([&](auto i) { n += measure_field<M, i.value>(m, c); });
  return n;
}

template <class M>
std::uint8_t* emit(const M& m, std::uint8_t* p, SizeCache& c) {
  for_each_index<M>([&](auto i) { p = emit_field<M, i.value>(m, p, c); });
  return p;
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Every nested message and every nested group spends one level. Only groups spend it when skipped:
// a scalar or length-delimited unknown field never fails on the budget, as a well-formed unknown
// field must never fail the message.
constexpr int RECURSION_BUDGET = 100;

struct Decoder {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::string description;
  // (message, field) from the innermost outward.
  std::vector<std::pair<std::string_view, std::string_view>> path;

  bool fail(std::string d) {
    description = std::move(d);
    return false;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

constexpr std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "";
}

// At most ten bytes; the tenth may only carry bit 63 (0 or 1), anything more is not a 64-bit
// value. Running out of input inside a varint is the same failure.
[[gnu::noinline]] bool read_varint_slow(Decoder& d, std::uint64_t& out) {
  const std::uint8_t* p = d.p;
  const std::size_t n = d.remaining() < 10 ? d.remaining() : 10;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b > 1) break;
      out = v;
      d.p = p + i + 1;
      return true;
    }
  }
  return d.fail("invalid varint");
}

inline bool read_varint(Decoder& d, std::uint64_t& out) {
  if (d.p != d.end && *d.p < 0x80) [[likely]] {
    out = *d.p++;
    return true;
  }
  return read_varint_slow(d, out);
}

// The checks run in this order: the varint, its range (keys are 32-bit), the wire type, the field
// number.
[[gnu::noinline]] bool bad_key(Decoder& d, std::uint64_t key) {
  if (key > 0xFFFFFFFFu) return d.fail(fmt::format("invalid key value: {}", key));
  if ((key & 7) > 5) return d.fail(fmt::format("invalid wire type value: {}", key & 7));
  return d.fail("invalid tag value: 0");
}

inline bool read_key(Decoder& d, std::uint32_t& number, WireType& wt) {
  std::uint64_t key = 0;
  if (!read_varint(d, key)) return false;
  if (key > 0xFFFFFFFFu || (key & 7) > 5 || (key >> 3) == 0) [[unlikely]]
    return bad_key(d, key);
  number = static_cast<std::uint32_t>(key >> 3);
  wt = static_cast<WireType>(key & 7);
  return true;
}

[[gnu::noinline]] bool wrong_wire_type(Decoder& d, WireType expected, WireType got) {
  return d.fail(
      fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
}

// A length prefix that reaches past the end of the input fails, whatever message bounds it. The
// comparison is on the 64-bit value, so a huge length cannot wrap around.
inline bool read_length(Decoder& d, std::size_t& len) {
  std::uint64_t v = 0;
  if (!read_varint(d, v)) return false;
  if (v > d.remaining()) [[unlikely]]
    return d.fail("buffer underflow");
  len = static_cast<std::size_t>(v);
  return true;
}

inline bool advance(Decoder& d, std::size_t n) {
  if (n > d.remaining()) return d.fail("buffer underflow");
  d.p += n;
  return true;
}

bool skip_field(Decoder& d, std::uint32_t number, WireType wt, int budget) {
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return read_varint(d, ignored);
    }
    case WireType::SixtyFourBit:
      return advance(d, 8);
    case WireType::LengthDelimited: {
      std::size_t len = 0;
      if (!read_length(d, len)) return false;
      d.p += len;
      return true;
    }
    case WireType::ThirtyTwoBit:
      return advance(d, 4);
    case WireType::StartGroup:
      if (budget == 0) return d.fail("recursion limit reached");
      // A group ends at the end-group key of its own field number; an end-group key of another
      // number is not a match for any open group. Input that ends before it fails as a missing key.
      for (;;) {
        std::uint32_t inner = 0;
        WireType inner_wt = WireType::Varint;
        if (!read_key(d, inner, inner_wt)) return false;
        if (inner_wt == WireType::EndGroup) {
          if (inner != number) return d.fail("unexpected end group tag");
          return true;
        }
        if (!skip_field(d, inner, inner_wt, budget - 1)) return false;
      }
    case WireType::EndGroup:
      return d.fail("unexpected end group tag");
  }
  return false;
}

template <class M>
bool decode_message(Decoder& d, M& m, const std::uint8_t* limit, int budget);

// Decodes (merges) one nested message from a length prefix at the cursor.
template <class M>
bool decode_nested(Decoder& d, M& child, int budget) {
  if (budget == 0) [[unlikely]]
    return d.fail("recursion limit reached");
  std::size_t len = 0;
  if (!read_length(d, len)) return false;
  const std::uint8_t* limit = d.p + len;
  if (!decode_message(d, child, limit, budget - 1)) return false;
  if (d.p != limit) [[unlikely]]
    return d.fail("delimited length exceeded");
  return true;
}

inline bool read_string(Decoder& d, std::string& out) {
  std::size_t len = 0;
  if (!read_length(d, len)) return false;
  if (!is_valid_utf8(std::span<const std::uint8_t>(d.p, len))) [[unlikely]]
    return d.fail("invalid string value: data is not UTF-8 encoded");
  out.assign(reinterpret_cast<const char*>(d.p), len);
  d.p += len;
  return true;
}

// Repeated fields start with room for a few elements, sparing the first regrowths.
template <class V>
inline void reserve_first(V& v) {
  if (v.capacity() == 0) v.reserve(4);
}

template <class M, std::size_t I>
bool decode_field(Decoder& d, M& m, std::uint32_t number, WireType wt, int budget) {
  constexpr const auto& f = field_at<M, I>();
  using F = FieldType<M, I>;
  auto& v = m.*(f.member);
  if (wt != F::wire_type) [[unlikely]]
    return wrong_wire_type(d, F::wire_type, wt);
  if constexpr (F::kind == Kind::String) {
    return read_string(d, v);
  } else if constexpr (F::kind == Kind::Bytes) {
    std::size_t len = 0;
    if (!read_length(d, len)) return false;
    v.assign(d.p, d.p + len);
    d.p += len;
    return true;
  } else if constexpr (F::kind == Kind::UInt64 || F::kind == Kind::UInt32 || F::kind == Kind::Enum ||
                       F::kind == Kind::Bool) {
    std::uint64_t x = 0;
    if (!read_varint(d, x)) return false;
    // Narrow fields keep the low 32 bits, unchecked; an enumeration keeps unknown values.
    if constexpr (F::kind == Kind::UInt64) {
      v = x;
    } else if constexpr (F::kind == Kind::UInt32) {
      v = static_cast<std::uint32_t>(x);
    } else if constexpr (F::kind == Kind::Enum) {
      v = static_cast<typename F::Member>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x)));
    } else {
      v = x != 0;
    }
    (void)number;
    return true;
  } else if constexpr (F::kind == Kind::Message) {
    // A repeated occurrence merges into the value already there.
    if (!v) v.emplace();
    return decode_nested(d, *v, budget);
  } else if constexpr (F::kind == Kind::RepeatedString) {
    reserve_first(v);
    return read_string(d, v.emplace_back());
  } else if constexpr (F::kind == Kind::RepeatedMessage) {
    reserve_first(v);
    return decode_nested(d, v.emplace_back(), budget);
  } else {
    static_assert(F::kind == Kind::Oneof);
    // The chosen variant merges; another variant replaces the choice with a fresh value.
    using V = typename F::Member;
    const std::size_t index = number - f.number + 1;
    bool ok = false;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
      (void)((index == J + 1
                  ? (ok = (v.index() == J + 1 ? decode_nested(d, std::get<J + 1>(v), budget)
                                              : decode_nested(d, v.template emplace<J + 1>(), budget)),
                     true)
                  : false) ||
             ...);
    }
    (std::make_index_sequence<std::variant_size_v<V> - 1>{});
    return ok;
  }
}

template <class M, std::size_t I>
constexpr bool covers(std::uint32_t number) {
  constexpr const auto& f = field_at<M, I>();
  if constexpr (FieldType<M, I>::kind == Kind::Oneof)
    return number >= f.number && number <= schema::last_number(f);
  else
    return number == f.number;
}

template <class M, std::size_t I>
inline bool try_field(Decoder& d, M& m, std::uint32_t number, WireType wt, int budget, bool& ok) {
  if (!covers<M, I>(number)) return false;
  ok = decode_field<M, I>(d, m, number, wt, budget);
  if (!ok) [[unlikely]]
    d.path.emplace_back(Table<M>::name, field_at<M, I>().name);
  return true;
}

template <class M>
bool decode_message(Decoder& d, M& m, const std::uint8_t* limit, int budget) {
  while (d.p < limit) {
    std::uint32_t number = 0;
    WireType wt = WireType::Varint;
    if (!read_key(d, number, wt)) return false;
    bool ok = true;
    const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (try_field<M, I>(d, m, number, wt, budget, ok) || ...);
    }
    (std::make_index_sequence<field_count<M>>{});
    // Unknown fields are skipped and dropped; their failures name no field of this message.
    if (!known) ok = skip_field(d, number, wt, budget);
    if (!ok) return false;
  }
  return true;
}

std::string render(const Decoder& d) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : d.path) {
    text.append(message);
    text.push_back('.');
    text.append(field);
    text.append(": ");
  }
  text.append(d.description);
  return text;
}

// Sizes of nested messages, kept between calls so that encoding allocates only its output.
thread_local std::vector<std::size_t> size_cache;

}  // namespace

template <class T>
std::vector<std::uint8_t> encode(const T& msg) {
  auto& sizes = size_cache;
  sizes.clear();
  SizeCache c{sizes};
  const std::size_t n = measure(msg, c);
  std::vector<std::uint8_t> out(n);
  [[maybe_unused]] std::uint8_t* end = emit(msg, out.data(), c);
  assert(end == out.data() + n && c.next == sizes.size());
  // One very large message should not pin its cache for the thread's lifetime.
  if (sizes.capacity() > 65536) std::vector<std::size_t>().swap(sizes);
  return out;
}

template <class T>
quellmar::Result<T, std::string> decode(std::span<const std::uint8_t> bytes) {
  Decoder d{bytes.data(), bytes.data() + bytes.size(), {}, {}};
  T msg{};
  if (!decode_message(d, msg, d.end, RECURSION_BUDGET)) return quellmar::fail(render(d));
  return msg;
}

std::string message_too_large_text(std::size_t found) {
  return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found,
                     MAX_MESSAGE_SIZE);
}

#define QUELLMAR_WIRE_INSTANTIATE(T)                              \
  template std::vector<std::uint8_t> encode<v1::T>(const v1::T&); \
  template quellmar::Result<v1::T, std::string> decode<v1::T>(std::span<const std::uint8_t>);

QUELLMAR_WIRE_INSTANTIATE(Version)
QUELLMAR_WIRE_INSTANTIATE(Endpoint)
QUELLMAR_WIRE_INSTANTIATE(Peer)
QUELLMAR_WIRE_INSTANTIATE(PeerChange)
QUELLMAR_WIRE_INSTANTIATE(MapSnapshot)
QUELLMAR_WIRE_INSTANTIATE(Delta)
QUELLMAR_WIRE_INSTANTIATE(ResyncResponse)
QUELLMAR_WIRE_INSTANTIATE(ServerToAgent)
QUELLMAR_WIRE_INSTANTIATE(AgentHello)
QUELLMAR_WIRE_INSTANTIATE(EndpointReport)
QUELLMAR_WIRE_INSTANTIATE(ResyncRequest)
QUELLMAR_WIRE_INSTANTIATE(AgentToServer)
QUELLMAR_WIRE_INSTANTIATE(BeginRequest)
QUELLMAR_WIRE_INSTANTIATE(BeginResponse)
QUELLMAR_WIRE_INSTANTIATE(CompleteRequest)
QUELLMAR_WIRE_INSTANTIATE(CompleteResponse)

#undef QUELLMAR_WIRE_INSTANTIATE

}  // namespace quellmar::wire
