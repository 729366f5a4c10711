// The map consumer: applies every message of the map stream to the shared map state and hands the
// whole peer set to the WireGuard backend that runs after each change.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/map_state.h"
#include "dataplane/peer_config.h"
#include "rt/channels.h"

namespace quellmar::agent {

// The map state and the one lock that guards it, shared by the consumer and the session.
struct SharedMapState {
  explicit SharedMapState(boost::asio::any_io_executor ex) : mutex(std::move(ex)) {}
  rt::AsyncMutex mutex;
  MapState state;
};

// The inbound half of the map stream as the consumer sees it: the next message, or nullopt once the
// stream has ended or failed (both end the consumer the same way).
class ServerMessageSource {
 public:
  virtual ~ServerMessageSource() = default;
  virtual boost::asio::awaitable<std::optional<v1::ServerToAgent>> next() = 0;
};

// Where the peer sets go when the userspace data plane runs.
struct DataPlaneLink {
  rt::WatchSender<std::vector<dataplane::PeerConfig>> peer_set_tx;
};

dataplane::PeerSummary peer_summary(const MapPeer& peer);

// Runs until the stream ends or fails ("mapstream closed"), or until the task is aborted.
boost::asio::awaitable<void> consume_map_stream(std::unique_ptr<ServerMessageSource> stream,
                                                std::shared_ptr<SharedMapState> map,
                                                std::optional<DataPlaneLink> link);

}  // namespace quellmar::agent
