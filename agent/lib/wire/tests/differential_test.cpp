// Our codec against the official protobuf library, built from the same schema file.
//
// - Schema: every field table matches the library's descriptors (names, numbers, types, repeated,
//   oneof membership, message types), and no field of the schema is missing from a table.
// - Ours -> library: random records encoded by us parse in the library and serialize back to the
//   very same bytes (both sides write canonical proto3).
// - Library -> ours: random messages filled through the library's reflection decode with us and
//   re-encode to the library's bytes.
// - Merge: the concatenation of two encodings (a repeated occurrence of everything) decodes on both
//   sides to the same result.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "quellmar_ref.pb.h"
#include "wire/codec.h"
#include "wire/schema.h"
#include "wire/tests/bytes.h"

namespace quellmar::wire {
namespace {

namespace pb = google::protobuf;
using namespace quellmar::v1;
using schema::Kind;
using schema::Table;
using testing::hex;

// Random cases per message type in each random test below; each test builds its Gen from its own
// fixed constant, so a reported case number replays the same data.
constexpr int CASES_PER_TYPE = 300;

// Random source for both sides: the same constructor argument always yields the same sequence of
// values.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}

  // Remainder of a 64-bit draw, so the result lies in [0, n); n must not be zero.
  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  bool coin() { return below(2) == 0; }

  // Favours varint boundaries: one sixth each of zero, one-byte values below 128, values below
  // 2^14 (up to two bytes), a single power of two, and all ones (the ten-byte varint); the last
  // sixth is the full 64-bit range.
  std::uint64_t u64() {
    switch (below(6)) {
      case 0:
        return 0;
      case 1:
        return below(128);
      case 2:
        return below(1u << 14);
      case 3:
        return std::uint64_t{1} << below(64);
      case 4:
        return ~std::uint64_t{0};
      default:
        return rng();
    }
  }
  // Enumeration numbers, a quarter each: zero, 0 to 3, -1 to -1000, or any 32-bit pattern;
  // negatives exercise sign extension to ten bytes.
  std::int32_t i32() {
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return static_cast<std::int32_t>(below(4));
      case 2:
        return -static_cast<std::int32_t>(below(1000)) - 1;
      default:
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng()));
    }
  }

  // Valid UTF-8 from every encoded length, NUL included; empty a quarter of the time.
  std::string text() {
    std::string s;
    // Non-empty strings hold 1 to 24 code points.
    if (below(4) == 0) return s;
    const auto n = 1 + below(24);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t cp;
      // Six tenths ASCII (NUL included), one tenth each from the two-, three- and four-byte
      // ranges.
      switch (below(10)) {
        case 0:
          cp = 0x80 + static_cast<std::uint32_t>(below(0x800 - 0x80));
          break;
        case 1:
          // Redraws inside D800 to DFFF, since surrogate code points have no valid UTF-8 form.
          do cp = 0x800 + static_cast<std::uint32_t>(below(0x10000 - 0x800));
          while (cp >= 0xD800 && cp <= 0xDFFF);
          break;
        case 2:
          cp = 0x10000 + static_cast<std::uint32_t>(below(0x110000 - 0x10000));
          break;
        default:
          cp = static_cast<std::uint32_t>(below(0x80));
      }
      // Standard UTF-8 encoding: the lead byte carries the length marker and the top bits, each
      // continuation byte six bits under 10xxxxxx.
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return s;
  }
  std::vector<std::uint8_t> bytes() {
    // Empty a quarter of the time; otherwise 0 to 69 bytes, so empty can also come from the second
    // draw.
    std::vector<std::uint8_t> b(below(4) == 0 ? 0 : below(70));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }
};

// ---- random records, walking our own field tables ----

template <class M>
void fill(M& m, Gen& g);

// Overloads are chosen by each table member's C++ type; fill() and these call each other to reach
// nested messages.
void fill_value(std::string& v, Gen& g) { v = g.text(); }
void fill_value(std::vector<std::uint8_t>& v, Gen& g) { v = g.bytes(); }
void fill_value(std::uint64_t& v, Gen& g) { v = g.u64(); }
// Truncating the 64-bit draw still yields zero, small, power-of-two and all-ones 32-bit values.
void fill_value(std::uint32_t& v, Gen& g) { v = static_cast<std::uint32_t>(g.u64()); }
void fill_value(bool& v, Gen& g) { v = g.coin(); }
// Through i32, so enumerations get numbers outside their named members, negatives included.
template <class E>
requires std::is_enum_v<E>
void fill_value(E& v, Gen& g) { v = static_cast<E>(g.i32()); }
// Absent half the time; when present it may still be all defaults, covering present-but-empty
// sub-messages.
template <class T>
void fill_value(std::optional<T>& v, Gen& g) {
  if (g.coin()) fill(v.emplace(), g);
}
// Non-template, so vectors of strings take this overload instead of the template below, which
// would call fill() on each string.
void fill_value(std::vector<std::string>& v, Gen& g) {
  v.resize(g.below(4));
  for (auto& s : v) s = g.text();
}
template <class T>
void fill_value(std::vector<T>& v, Gen& g) {
  // 0 to 3 elements.
  v.resize(g.below(4));
  for (auto& e : v) fill(e, g);
}
// pick 0 leaves the variant as it was, the monostate of a fresh record, meaning no oneof member;
// pick k emplaces alternative k, since alternative 0 is the monostate.
template <class... Ts>
void fill_value(std::variant<std::monostate, Ts...>& v, Gen& g) {
  const auto pick = g.below(sizeof...(Ts) + 1);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((pick == I + 1 ? fill(v.template emplace<I + 1>(), g) : void()), ...);
  }
  (std::index_sequence_for<Ts...>{});
}

template <class M>
void fill(M& m, Gen& g) {
  // Table<M>::fields is a tuple of field descriptions, each holding a pointer to member; every
  // field is filled in table order.
  std::apply([&](const auto&... f) { (fill_value(m.*(f.member), g), ...); }, Table<M>::fields);
}

// ---- random library messages, through reflection ----

void fill_ref(pb::Message& m, Gen& g);

// force makes a chosen oneof member present even when it is a message, which otherwise appears
// only half the time; a oneof that picked a member must hold it.
void fill_ref_field(pb::Message& m, const pb::FieldDescriptor* f, Gen& g, bool force) {
  const pb::Reflection* r = m.GetReflection();
  // Strings and bytes share one C++ type in reflection, so the declared type picks the generator;
  // bytes need not be UTF-8.
  const bool is_bytes = f->type() == pb::FieldDescriptor::TYPE_BYTES;
  auto make_bytes = [&] {
    auto b = g.bytes();
    return std::string(b.begin(), b.end());
  };
  if (f->is_repeated()) {
    // 0 to 3 entries, each a message or a string; TableMatchesSchema allows repeated fields only
    // of those two kinds.
    const auto n = g.below(4);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE)
        fill_ref(*r->AddMessage(&m, f), g);
      else
        r->AddString(&m, f, is_bytes ? make_bytes() : g.text());
    }
    return;
  }
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING:
      r->SetString(&m, f, is_bytes ? make_bytes() : g.text());
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(&m, f, g.u64());
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(&m, f, static_cast<std::uint32_t>(g.u64()));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(&m, f, g.coin());
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // Any 32-bit value, as fill_value does on our side, so unnamed enumeration numbers travel
      // both ways.
      r->SetEnumValue(&m, f, g.i32());
      break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      if (force || g.coin()) fill_ref(*r->MutableMessage(&m, f), g);
      break;
    // Reached only for a field type this generator does not produce; the test fails naming that
    // field.
    default:
      FAIL() << "field type not in the schema: " << f->full_name();
  }
}

// Fields outside real oneofs are filled first, then each real oneof gets at most one member.
void fill_ref(pb::Message& m, Gen& g) {
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i)
    if (!d->field(i)->real_containing_oneof()) fill_ref_field(m, d->field(i), g, false);
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    const pb::OneofDescriptor* o = d->oneof_decl(i);
    // pick 0 leaves the oneof empty; pick k sets its k-th field, forced present.
    const auto pick = g.below(static_cast<std::uint64_t>(o->field_count()) + 1);
    if (pick != 0) fill_ref_field(m, o->field(static_cast<int>(pick - 1)), g, true);
  }
}

// ---- the library's side of a record type ----

template <class M>
const pb::Descriptor* descriptor_of() {
  // Library messages are looked up by the table's name under the quellmar_ref.v1 package; null
  // when the schema has no such message.
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName("quellmar_ref.v1." +
                                                                     std::string(Table<M>::name));
}

template <class M>
std::unique_ptr<pb::Message> new_ref() {
  const pb::Descriptor* d = descriptor_of<M>();
  if (!d) return nullptr;
  // A fresh, empty message of that type made from the generated prototype; the caller owns it.
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string as_string(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
// A view over the string's bytes with no copy; valid only while s lives unchanged.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whatever the library makes of these bytes, serialized again.
template <class M>
std::string ref_reserialize(const std::string& bytes) {
  // Parse and serialize failures are recorded with EXPECT, so the test goes on and the byte
  // comparison that follows shows the difference.
  auto m = new_ref<M>();
  EXPECT_TRUE(m->ParseFromString(bytes)) << "library rejects " << hex(as_span(bytes));
  std::string out;
  EXPECT_TRUE(m->SerializeToString(&out));
  return out;
}

template <class M>
class WireDifferential : public ::testing::Test {};

using AllMessages = ::testing::Types<Version, Endpoint, Peer, PeerChange, MapSnapshot, Delta, ResyncResponse,
                                     ServerToAgent, AgentHello, EndpointReport, ResyncRequest, AgentToServer,
                                     BeginRequest, BeginResponse, CompleteRequest, CompleteResponse>;
// Every typed test runs once per listed type, outer envelopes and inner records alike.
TYPED_TEST_SUITE(WireDifferential, AllMessages);

// Repeated strings map to plain TYPE_STRING because repetition is checked separately; every
// remaining kind is a message, whether singular, repeated or a oneof member.
pb::FieldDescriptor::Type type_of(Kind k) {
  switch (k) {
    case Kind::String:
    case Kind::RepeatedString:
      return pb::FieldDescriptor::TYPE_STRING;
    case Kind::Bytes:
      return pb::FieldDescriptor::TYPE_BYTES;
    case Kind::UInt64:
      return pb::FieldDescriptor::TYPE_UINT64;
    case Kind::UInt32:
      return pb::FieldDescriptor::TYPE_UINT32;
    case Kind::Bool:
      return pb::FieldDescriptor::TYPE_BOOL;
    case Kind::Enum:
      return pb::FieldDescriptor::TYPE_ENUM;
    default:
      return pb::FieldDescriptor::TYPE_MESSAGE;
  }
}

// Expected message-type name for a member: empty for scalars and strings, the table name of T for
// optional or repeated records.
template <class T>
struct nested_name {
  static std::string get() { return ""; }
};
template <class T>
struct nested_name<std::optional<T>> {
  static std::string get() { return std::string(Table<T>::name); }
};
template <class T>
struct nested_name<std::vector<T>> {
  static std::string get() {
    if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>)
      return std::string(Table<T>::name);
    else
      return "";
  }
};

// Checks each table entry against the descriptor found by field number, then compares how many
// schema fields were reached with the schema's count.
TYPED_TEST(WireDifferential, TableMatchesSchema) {
  using M = TypeParam;
  const pb::Descriptor* d = descriptor_of<M>();
  ASSERT_NE(d, nullptr) << Table<M>::name;
  int covered = 0;
  std::apply(
      [&](const auto&... f) {
        auto check = [&](const auto& fd) {
          using F = std::remove_cvref_t<decltype(fd)>;
          // A oneof entry stands for consecutive field numbers starting at fd.number, one per
          // alternative after the monostate; ServerToAgent.msg with its three record types covers
          // 1, 2 and 3.
          if constexpr (F::kind == Kind::Oneof) {
            using V = typename F::Member;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
              (([&] {
                 const pb::FieldDescriptor* pf = d->FindFieldByNumber(fd.number + static_cast<int>(I));
                 ASSERT_NE(pf, nullptr);
                 ASSERT_NE(pf->real_containing_oneof(), nullptr) << pf->full_name();
                 EXPECT_EQ(pf->real_containing_oneof()->name(), fd.name);
                 using Alt = std::variant_alternative_t<I + 1, V>;
                 // Alternative I + 1, because alternative 0 is the monostate.
                 EXPECT_EQ(pf->message_type()->name(), Table<Alt>::name);
                 ++covered;
               }()),
               ...);
            }
            (std::make_index_sequence<std::variant_size_v<V> - 1>{});
          } else {
            const pb::FieldDescriptor* pf = d->FindFieldByNumber(static_cast<int>(fd.number));
            ASSERT_NE(pf, nullptr) << fd.name;
            EXPECT_EQ(pf->name(), fd.name);
            EXPECT_EQ(pf->type(), type_of(F::kind)) << fd.name;
            // Only the two repeated kinds may be repeated in the schema, and every other kind must
            // be singular.
            EXPECT_EQ(pf->is_repeated(), F::kind == Kind::RepeatedString || F::kind == Kind::RepeatedMessage);
            EXPECT_EQ(pf->real_containing_oneof(), nullptr);
            if (pf->message_type()) {
              EXPECT_EQ(pf->message_type()->name(), nested_name<typename F::Member>::get());
            }
            ++covered;
          }
        };
        (check(f), ...);
      },
      Table<M>::fields);
  // Each checked schema field adds one, so a schema field absent from the table leaves covered
  // short of field_count.
  EXPECT_EQ(covered, d->field_count()) << "a schema field is missing from the table of " << Table<M>::name;
}

// Encodes random records, requires the library to reproduce the exact bytes, then requires our
// decoder to return the original record.
TYPED_TEST(WireDifferential, OursParsesInLibrary) {
  using M = TypeParam;
  ASSERT_NE(new_ref<M>(), nullptr);
  Gen g(0x5eed0001);
  for (int i = 0; i < CASES_PER_TYPE; ++i) {
    M value{};
    fill(value, g);
    const auto ours = encode(value);
    const std::string back = ref_reserialize<M>(as_string(ours));
    ASSERT_EQ(hex(as_span(back)), hex(ours)) << "case " << i;
    auto again = decode<M>(ours);
    ASSERT_TRUE(again.ok()) << again.error();
    // Comparing with the original record also catches a field that both encoders drop alike, which
    // the byte comparison cannot.
    ASSERT_TRUE(*again == value) << "case " << i << ": " << hex(ours);
  }
}

// The library fills messages through reflection and serializes them; our decode then encode must
// give those bytes back exactly.
TYPED_TEST(WireDifferential, LibraryParsesInOurs) {
  using M = TypeParam;
  Gen g(0x5eed0002);
  for (int i = 0; i < CASES_PER_TYPE; ++i) {
    auto ref = new_ref<M>();
    ASSERT_NE(ref, nullptr);
    fill_ref(*ref, g);
    std::string bytes;
    ASSERT_TRUE(ref->SerializeToString(&bytes));
    auto ours = decode<M>(as_span(bytes));
    ASSERT_TRUE(ours.ok()) << ours.error() << "\n" << hex(as_span(bytes));
    ASSERT_EQ(hex(encode(*ours)), hex(as_span(bytes))) << "case " << i;
  }
}

// A message followed by another of the same type is one message with every field repeated:
// singular scalars take the later value, sub-messages and the same oneof variant merge, another
// variant replaces, lists concatenate.
TYPED_TEST(WireDifferential, ConcatenationMergesAlike) {
  using M = TypeParam;
  // Two independent records are concatenated; the library's parse of the joined bytes, serialized
  // again, is the reference our decode must re-encode to.
  Gen g(0x5eed0003);
  for (int i = 0; i < CASES_PER_TYPE; ++i) {
    M a{}, b{};
    fill(a, g);
    fill(b, g);
    const std::string joined = as_string(encode(a)) + as_string(encode(b));
    const std::string want = ref_reserialize<M>(joined);
    auto ours = decode<M>(as_span(joined));
    ASSERT_TRUE(ours.ok()) << ours.error();
    ASSERT_EQ(hex(encode(*ours)), hex(as_span(want))) << "case " << i << ": " << hex(as_span(joined));
  }
}

// Checks enumeration numbers in our code against the schema's value names, and each service
// method's types and streaming mode.
TEST(WireSchema, EnumerationsAndServices) {
  // The file descriptor is reached through a generated message of the schema; Peer is one.
  const pb::FileDescriptor* file = quellmar_ref::v1::Peer::descriptor()->file();
  struct EnumValue {
    const char* enumeration;
    int number;
    const char* name;
  };
  const EnumValue values[] = {
      {"EndpointKind", static_cast<int>(EndpointKind::Host), "ENDPOINT_KIND_HOST"},
      {"EndpointKind", static_cast<int>(EndpointKind::Srflx), "ENDPOINT_KIND_SRFLX"},
      {"EndpointKind", static_cast<int>(EndpointKind::Relay), "ENDPOINT_KIND_RELAY"},
      {"PeerChangeOp", static_cast<int>(PeerChangeOp::Upsert), "PEER_CHANGE_OP_UPSERT"},
      {"PeerChangeOp", static_cast<int>(PeerChangeOp::Remove), "PEER_CHANGE_OP_REMOVE"},
      {"DurabilityClass", static_cast<int>(DurabilityClass::BestEffort), "DURABILITY_CLASS_BEST_EFFORT"},
      {"DurabilityClass", static_cast<int>(DurabilityClass::Durable), "DURABILITY_CLASS_DURABLE"},
  };
  for (const auto& v : values) {
    const pb::EnumDescriptor* e = file->FindEnumTypeByName(v.enumeration);
    ASSERT_NE(e, nullptr) << v.enumeration;
    // Asserted first so that the name comparison below never dereferences null.
    ASSERT_NE(e->FindValueByNumber(v.number), nullptr) << v.name;
    EXPECT_EQ(e->FindValueByNumber(v.number)->name(), v.name);
  }

  struct Method {
    const char* service;
    const char* method;
    const char* input;
    const char* output;
    bool streaming;
  };
  const Method methods[] = {
      {"RegistrationService", "Begin", "BeginRequest", "BeginResponse", false},
      {"RegistrationService", "Complete", "CompleteRequest", "CompleteResponse", false},
      {"MapStreamService", "Stream", "AgentToServer", "ServerToAgent", true},
  };
  // Counts pin the schema exactly: an extra service or method fails even though each listed one
  // matches.
  EXPECT_EQ(file->service_count(), 2);
  for (const auto& m : methods) {
    const pb::ServiceDescriptor* s = file->FindServiceByName(m.service);
    ASSERT_NE(s, nullptr) << m.service;
    const pb::MethodDescriptor* md = s->FindMethodByName(m.method);
    ASSERT_NE(md, nullptr) << m.method;
    EXPECT_EQ(md->input_type()->name(), m.input);
    EXPECT_EQ(md->output_type()->name(), m.output);
    // Stream streams both ways; Begin and Complete stream in neither.
    EXPECT_EQ(md->client_streaming(), m.streaming);
    EXPECT_EQ(md->server_streaming(), m.streaming);
  }
  EXPECT_EQ(file->FindServiceByName("RegistrationService")->method_count(), 2);
  EXPECT_EQ(file->FindServiceByName("MapStreamService")->method_count(), 1);
}

}  // namespace
}  // namespace quellmar::wire
