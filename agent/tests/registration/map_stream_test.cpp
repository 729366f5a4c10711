// The map stream through MapStreamServiceClient against the official gRPC server: messages both
// ways, the three ways it ends, and a message that does not decode.
#include <gtest/gtest.h>

#include "agent/control_plane.h"
#include "control_plane_fixture.h"
#include "rt/channels.h"
#include "rt/runtime.h"

namespace quellmar::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::ControlPlaneFixture;
using Item = Result<v1::ServerToAgent, grpc::Status>;

// Server-to-agent messages in the JSON form the fixture's "send" action takes: a snapshot at
// version (1, 2) with one peer, and a delta at version (1, 3) that removes that peer.
const json SNAPSHOT = {
    {"snapshot",
     {{"version", {{"lease_epoch", 1}, {"version", 2}}},
      {"self_mesh_ip", "100.64.0.2"},
      {"peers",
       {{{"node_id", "p1"},
         {"mesh_ip", "100.64.0.3"},
         {"endpoints", {{{"kind", "ENDPOINT_KIND_HOST"}, {"addr", "192.0.2.1:51820"}}}}}}}}}};
const json DELTA = {{"delta",
                     {{"version", {{"lease_epoch", 1}, {"version", 3}}},
                      {"changes", {{{"op", "PEER_CHANGE_OP_REMOVE"}, {"node_id", "p1"}}}}}}};

// open_error is set only when the stream could not be opened, and items is then empty; otherwise
// items holds every item read, the last of which may be the error that ended the stream.
struct Outcome {
  std::optional<grpc::Status> open_error;
  std::vector<Item> items;
};

// Opens the stream, sends the hello, then `after_first` once the first item has arrived, and reads
// until the end (or the first error item).
Outcome run_stream(rt::Runtime& rt, const std::string& url, std::vector<v1::AgentToServer> after_first = {}) {
  // block_on runs the coroutine on the runtime's threads and hands its result back to the test
  // thread.
  return rt.block_on([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto channel = co_await connect_control_plane(url);
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::make_queue<v1::AgentToServer>(ex, 8);
    v1::AgentToServer hello;
    // The hello is queued before the stream opens, so the server gets it as the first request.
    hello.msg = v1::AgentHello{"token-1", std::nullopt};
    co_await tx.send(std::move(hello));
    MapStreamServiceClient client(channel);
    auto opened = co_await client.stream(std::move(rx));
    if (!opened) {
      out.open_error = opened.error();
      co_return out;
    }
    // The loop ends when next() reports the end of the stream; an error item is kept, then ends
    // the loop.
    while (auto item = co_await opened->next()) {
      bool failed = !item->ok();
      out.items.push_back(std::move(*item));
      if (failed) break;
      // after_first goes out once, after the first item, and is cleared so later items send
      // nothing; in the first test the report sent after the snapshot is the second request the
      // script waits for.
      for (auto& m : after_first) co_await tx.send(std::move(m));
      after_first.clear();
    }
    co_return out;
  }());
}

class MapStreamTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

TEST_F(MapStreamTest, MessagesFlowBothWaysUntilTheServerEndsWithOk) {
  // The script waits for the hello, sends the snapshot, waits for the report, sends the delta and
  // ends with OK; a clean end adds no item, so exactly two are read.
  ControlPlaneFixture cp(json{{"stream",
                               {{"actions",
                                 {{{"wait_requests", 1}},
                                  {{"send", SNAPSHOT}},
                                  {{"wait_requests", 2}},
                                  {{"send", DELTA}},
                                  {{"end", "ok"}}}}}}});
  v1::AgentToServer report;
  report.msg = v1::EndpointReport{{v1::Endpoint{v1::EndpointKind::Host, "198.51.100.7:51820", 0}}};
  auto out = run_stream(rt_, cp.url(), {report});
  ASSERT_FALSE(out.open_error);
  ASSERT_EQ(out.items.size(), 2u);
  ASSERT_TRUE(out.items[0].ok()) << to_string(out.items[0].error());
  auto& snapshot = std::get<v1::MapSnapshot>(out.items[0]->msg);
  EXPECT_EQ(snapshot.version, (v1::Version{1, 2}));
  ASSERT_EQ(snapshot.peers.size(), 1u);
  EXPECT_EQ(snapshot.peers[0].endpoints.at(0).addr, "192.0.2.1:51820");
  ASSERT_TRUE(out.items[1].ok());
  EXPECT_EQ(std::get<v1::Delta>(out.items[1]->msg).changes.at(0).op, v1::PeerChangeOp::Remove);

  // The fixture records each request the server received as JSON, in order of arrival.
  auto requests = cp.requests("Stream");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["request"], (json{{"hello", {{"auth_token", "token-1"}}}}));
  EXPECT_EQ(requests[1]["request"]["endpoints"]["endpoints"][0]["addr"], "198.51.100.7:51820");
}

TEST_F(MapStreamTest, EndsWithTheServersStatusOrALostConnection) {
  // "streams" gives one script per call in turn, so the first run meets the status and the second
  // the dropped connection.
  ControlPlaneFixture cp(
      json{{"streams",
            {{{"actions", {{{"send", SNAPSHOT}}, {{"status", {{"code", 14}, {"message", "draining"}}}}}}},
             {{"actions", {{{"send", SNAPSHOT}}, {{"sleep", 0.2}}, {{"drop", true}}}}}}}});
  // Status code 14 is gRPC's UNAVAILABLE; it arrives as an error item after the snapshot, with the
  // server's message unchanged.
  auto by_status = run_stream(rt_, cp.url());
  ASSERT_EQ(by_status.items.size(), 2u);
  EXPECT_TRUE(by_status.items[0].ok());
  ASSERT_FALSE(by_status.items[1].ok());
  EXPECT_EQ(by_status.items[1].error().code, grpc::Code::Unavailable);
  EXPECT_EQ(by_status.items[1].error().message, "draining");

  // A dropped connection is also reported as Unavailable, told apart only by its message.
  auto by_drop = run_stream(rt_, cp.url());
  ASSERT_EQ(by_drop.items.size(), 2u);
  EXPECT_TRUE(by_drop.items[0].ok());
  ASSERT_FALSE(by_drop.items[1].ok());
  EXPECT_EQ(by_drop.items[1].error().code, grpc::Code::Unavailable);
  EXPECT_TRUE(by_drop.items[1].error().message.starts_with("connection lost: "))
      << by_drop.items[1].error().message;
}

TEST_F(MapStreamTest, UndecodableMessageIsAnInternalItem) {
  // A snapshot whose self_mesh_ip is not UTF-8.
  ControlPlaneFixture cp(json{{"stream", {{"actions", {{{"send_raw", "0a041202c328"}}, {{"hold", true}}}}}}});
  auto out = run_stream(rt_, cp.url());
  ASSERT_EQ(out.items.size(), 1u);
  ASSERT_FALSE(out.items[0].ok());
  EXPECT_EQ(out.items[0].error().code, grpc::Code::Internal);
  EXPECT_EQ(
      out.items[0].error().message,
      "failed to decode Protobuf message: MapSnapshot.self_mesh_ip: ServerToAgent.msg: invalid string value: "
      "data is not UTF-8 encoded");
}

TEST_F(MapStreamTest, RefusedAtOnceIsAnOpenError) {
  // With headers_first false, the status comes without response headers first, so the failure
  // surfaces from client.stream as an open error rather than as an item.
  ControlPlaneFixture cp(json{
      {"stream",
       {{"headers_first", false}, {"actions", {{{"status", {{"code", 16}, {"message", "bad token"}}}}}}}}});
  auto out = run_stream(rt_, cp.url());
  ASSERT_TRUE(out.open_error);
  EXPECT_EQ(out.open_error->code, grpc::Code::Unauthenticated);
  EXPECT_EQ(out.open_error->message, "bad token");
  EXPECT_TRUE(out.items.empty());
}

}  // namespace
}  // namespace quellmar::agent
