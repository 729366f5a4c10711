/*
 * Moves WireGuard transport and handshake work off the data plane's task onto worker pools without
 * reordering it. Received datagrams gather into open batches that point into a shared receive
 * buffer and write into a TUN burst; a small batch runs in line when nothing is queued, any other
 * goes to workers, and batches always finish oldest first. Outgoing seals are queued against the
 * outbox, which is then sealed in line or swapped whole into a seal batch for workers and the
 * sender. Handshake initiations batch the same way for a separate, polled pool, and every batch
 * returns to a spare list.
 */
#include "dataplane/pipeline.h"

#include <utility>

#include "dataplane/inbound_source.h"
#include "dataplane/wg_sessions.h"

namespace quellmar::dataplane {

namespace {

// Batches cycle between their in-flight queue and this spare list; a new one is made only when the
// list is empty.
template <class T>
std::unique_ptr<T> take_spare(std::vector<std::unique_ptr<T>>& spares) {
  if (spares.empty()) return std::make_unique<T>();
  auto b = std::move(spares.back());
  spares.pop_back();
  return b;
}

// The pool gets a reference: the caller keeps the batch in a queue until it is finished.
void hand_to_workers(Pipeline& p, TransportBatch& b) {
  b.slice_by_bytes(SLICE_BYTES);
  b.set_wake(p.wake, p.wake_context);
  p.pool.submit(b);
}

// ---- opening ----

// Hands what it opened to the sessions and its bursts to the TUN writer, in the order the datagrams
// came; the way in line (handle_inbound) does the same for one datagram.
void finish_open_batch(DataPlane& dp, OpenBatch& b) {
  // A batch holds a single burst, so each packet's slot is in the front one.
  for (std::size_t i = 0; i < b.packets.size(); ++i) {
    InboundPacket& pk = b.packets[i];
    Session& s = pk.session->second;
    rt::PacketBurst& burst = *b.bursts.front();
    // b.ok(i) is the worker's outcome for packet i; the tunnel settles it against the ticket taken
    // at prepare_open.
    const wg::TunnResult r = s.tunnel->finish_open(pk.ticket, b.ok(i), burst[pk.slot]);
    std::size_t keep = 0;
    if (r.kind == wg::TunnResult::Kind::WriteToTunnelV4 || r.kind == wg::TunnResult::Kind::WriteToTunnelV6) {
      // Only a packet that decrypted moves the active path; one that fails leaves the peer's path
      // as it was.
      s.active_path = pk.arrival;
      ++dp.decrypted;
      if (!s.handshake_established) mark_handshake_established(dp, pk.session->first);
      if (inbound_source_allowed(dp, pk.session->first, r.data)) keep = r.data.size();
    }
    // A slot kept at zero length carries nothing to the adapter, so a refused or failed packet
    // simply vanishes from the burst.
    burst.trim(pk.slot, keep);
    // Runs for every packet, decrypted or not, after the tunnel has seen its outcome.
    note_timers(dp, *pk.session);
  }
  // A full or closed channel drops the burst, as it drops a packet.
  for (auto& burst : b.bursts) send_tun_burst(dp, std::move(burst));
}

void recycle(Pipeline& p, std::unique_ptr<OpenBatch> b) {
  b->clear();
  b->packets.clear();
  b->bursts.clear();
  // Dropping the hold on the receive buffer lets its use count fall back to one, which is what
  // receive_batch waits for before reusing it.
  b->storage.reset();
  p.spare_opens.push_back(std::move(b));
}

void complete_oldest_opening(DataPlane& dp) {
  Pipeline& p = *dp.pipeline;
  auto b = std::move(p.opening.front());
  p.opening.pop_front();
  // Blocks until the workers are done with this batch; only the front is ever taken, so sessions
  // and the writer see datagrams in arrival order.
  b->wait();
  finish_open_batch(dp, *b);
  recycle(p, std::move(b));
}

void submit_filling(DataPlane& dp) {
  Pipeline& p = *dp.pipeline;
  if (!p.filling) return;
  auto b = std::move(p.filling);
  if (b->empty()) {
    recycle(p, std::move(b));
    return;
  }
  // In line only when no older batch is still with the workers, so this one cannot overtake them;
  // and only when small or when there are no worker threads.
  if (p.opening.empty() && (b->bytes() < INLINE_BYTES || p.pool.threads() == 0)) {
    b->run_all();
    finish_open_batch(dp, *b);
    recycle(p, std::move(b));
    return;
  }
  // At MAX_IN_FLIGHT the oldest batch is finished here first, bounding the buffers held.
  if (p.opening.size() >= MAX_IN_FLIGHT) complete_oldest_opening(dp);
  hand_to_workers(p, *b);
  p.opening.push_back(std::move(b));
}

OpenBatch& filling_batch(DataPlane& dp) {
  Pipeline& p = *dp.pipeline;
  // A batch's payload pointers refer to one receive buffer, so a batch bound to an older one is
  // submitted before adding to it.
  if (p.filling && p.filling->storage != p.received) submit_filling(dp);
  if (!p.filling) {
    // Decrypted packets that went in line are older than these: to the writer first.
    hand_over_tun(dp);
    p.filling = take_spare(p.spare_opens);
    p.filling->storage = p.received;
  }
  return *p.filling;
}

}  // namespace

void enable_pipeline(DataPlane& dp, unsigned workers) {
  // Without a TUN sender no burst pool is made, and open_later then always declines.
  dp.pipeline = std::make_unique<Pipeline>(workers, dp.socket.native_handle());
  if (dp.tun_tx) dp.tun_pool = make_tun_pool(PIPELINE_BURSTS);
}

bool seal_later(DataPlane& dp, Session& s, std::span<std::uint8_t> message, std::size_t len,
                std::size_t wire_len, const boost::asio::ip::udp::endpoint& to) {
  // The first 16 bytes of message go to the tunnel for the header; none means nothing was
  // committed and the caller keeps the datagram.
  auto ticket = s.tunnel->prepare_seal(len, message.first<16>());
  if (!ticket) return false;
  // The job names its payload and entry by offsets into the outbox, resolved against whatever
  // arena the jobs are given before they run.
  const std::size_t payload = dp.outbox.offset_of(message.data() + 16);
  const std::size_t entry = dp.outbox.commit(wire_len, to);
  dp.pipeline->seal_jobs.add_seal(*ticket->key, ticket->counter, payload, len, entry);
  return true;
}

bool seal_later(DataPlane& dp, Session& s, std::span<std::uint8_t> message, std::size_t len,
                std::size_t wire_len, const boost::asio::ip::udp::endpoint& to, const SegmentOf& segment) {
  auto ticket = s.tunnel->prepare_seal(len, message.first<16>());
  if (!ticket) return false;
  const std::size_t payload = dp.outbox.offset_of(message.data() + 16);
  const std::size_t entry = dp.outbox.commit(wire_len, to);
  // Also records which segment of a larger packet this datagram is cut from.
  dp.pipeline->seal_jobs.add_cut_seal(*ticket->key, ticket->counter, payload, len, entry, segment.packet,
                                      segment.segment_size, segment.index, segment.udp);
  dp.pipeline->cut_from_burst = true;
  return true;
}

bool open_later(DataPlane& dp, SessionTable::value_type& session, std::span<const std::uint8_t> datagram,
                const PeerPath& arrival) {
  // False means the caller opens the datagram in line: no TUN path, a length outside what fits one
  // slot, no ticket, or no free burst.
  if (!dp.tun_tx || !dp.tun_pool) return false;
  // The length after DATA_OVERHEAD must be at least one byte and fit in TUN_PACKET_ROOM.
  if (datagram.size() <= wg::DATA_OVERHEAD || datagram.size() - wg::DATA_OVERHEAD > TUN_PACKET_ROOM)
    return false;
  const std::size_t len = datagram.size() - wg::DATA_OVERHEAD;
  // First: making room may finish batches, which the ticket must see.
  OpenBatch* b = &filling_batch(dp);
  // One burst per batch, which it hands to the writer full: a batch ends where its burst does.
  std::ptrdiff_t slot = b->bursts.empty() ? -1 : b->bursts.back()->reserve(len);
  // The burst is full: its batch is submitted and a fresh one taken, and slot stays -1 so a new
  // burst is fetched below.
  if (slot < 0 && !b->bursts.empty()) {
    submit_filling(dp);
    b = &filling_batch(dp);
  }
  auto ticket = session.second.tunnel->prepare_open(datagram);
  if (!ticket) return false;
  if (slot < 0) {
    auto burst = dp.tun_pool->take();
    // Every burst is out: the way in line drops the packet, as a full channel would.
    if (!burst) return false;
    b->bursts.push_back(std::move(burst));
    slot = b->bursts.back()->reserve(len);
  }
  // Workers read the datagram past its 16-byte header straight from the receive buffer and write
  // plaintext into the reserved slot, with no copy either way.
  b->add_open(*ticket->key, ticket->counter, datagram.data() + 16, datagram.size() - 16,
              (*b->bursts.back())[static_cast<std::size_t>(slot)].data());
  b->packets.push_back({&session, arrival, *ticket, static_cast<std::uint16_t>(slot)});
  return true;
}

void drain_openings(DataPlane& dp) {
  if (!dp.pipeline) return;
  submit_filling(dp);
  while (!dp.pipeline->opening.empty()) complete_oldest_opening(dp);
}

void advance_openings(DataPlane& dp) {
  if (!dp.pipeline) return;
  submit_filling(dp);
  auto& opening = dp.pipeline->opening;
  while (!opening.empty() && opening.front()->finished()) complete_oldest_opening(dp);
}

// ---- sealing ----

void seal_outbox_here(DataPlane& dp) {
  TransportBatch& jobs = dp.pipeline->seal_jobs;
  if (jobs.empty()) return;
  // Sealing here writes into the outbox's own arena; failed seals are then cancelled and the
  // datagrams stay in the outbox.
  jobs.set_arena(dp.outbox.arena());
  jobs.run_all();
  cancel_failed_seals(dp.outbox, jobs);
  jobs.clear();
  dp.pipeline->seal_sources.clear();
}

void hand_over_outbox(DataPlane& dp) {
  if (!dp.pipeline || dp.outbox.empty()) return;
  Pipeline& p = *dp.pipeline;
  // In line only when no seal batch is still unsent, so this outbox cannot leave before older
  // ones.
  if (recycle_sent(dp) && (p.seal_jobs.bytes() < INLINE_BYTES || p.pool.threads() == 0)) {
    seal_outbox_here(dp);
    return;
  }
  if (p.sealing.size() >= MAX_IN_FLIGHT) {
    // Enough with the workers and the stage: the oldest goes first.
    while (!p.sealing.front()->sent.load(std::memory_order_acquire)) std::this_thread::yield();
    // Reclaims the front batch, now sent, and any sent behind it.
    recycle_sent(dp);
  }
  auto b = take_spare(p.spare_seals);
  // The outbox's datagrams move into the batch and the data plane gets the batch's previous buffer
  // in their place, so the jobs are rebound to the batch's arena.
  std::swap(b->datagrams, dp.outbox);
  b->take_jobs(p.seal_jobs);
  b->sources.swap(p.seal_sources);
  b->set_arena(b->datagrams.arena());
  // Reset before the batch is handed on, so recycle_sent cannot reclaim it until it is marked sent
  // again.
  b->sent.store(false, std::memory_order_relaxed);
  hand_to_workers(p, *b);
  // The same batch goes to the workers and to the sender.
  p.sender.push(*b);
  p.sealing.push_back(std::move(b));
}

bool recycle_sent(DataPlane& dp) noexcept {
  if (!dp.pipeline) return true;
  Pipeline& p = *dp.pipeline;
  // Reclaims from the front only, stopping at the first unsent batch; true when none is left, and
  // always true without a pipeline.
  while (!p.sealing.empty() && p.sealing.front()->sent.load(std::memory_order_acquire)) {
    auto b = std::move(p.sealing.front());
    p.sealing.pop_front();
    b->clear();
    b->sources.clear();
    p.spare_seals.push_back(std::move(b));
  }
  return p.sealing.empty();
}

void wait_for_sent(DataPlane& dp) noexcept {
  if (!dp.pipeline) return;
  while (!recycle_sent(dp)) std::this_thread::yield();
}

// ---- handshakes ----

namespace {

// The workers, at a lower priority, take no lock that the task waits for and wake nothing: the
// task sees their batches finished on its passes (polling while it sleeps, every HANDSHAKE_POLL), and
// a hand-over that finds the pool's lock taken is tried again on a later pass.
void submit_handshakes(Pipeline& p) {
  if (!p.filling_handshakes || p.filling_handshakes->count == 0) return;
  HandshakeBatch& b = *p.filling_handshakes;
  // One slice per initiation.
  b.set_slices(b.count);
  b.set_wake(nullptr, nullptr);
  // On failure the batch stays the filling one and is offered again later.
  if (!p.handshake_pool.try_submit(b)) return;
  p.handshaking.push_back(std::move(p.filling_handshakes));
}

void finish_handshakes(DataPlane& dp, HandshakeBatch& b) {
  std::array<std::uint8_t, wg::HANDSHAKE_INITIATION_SIZE> message;
  // Sessions are looked up again by node id, so one removed since commit_handshake is skipped.
  for (std::size_t i = 0; i < b.count; ++i) {
    wg::InitiationWork& work = b.work[i];
    HandshakeBatch::Item& item = b.items[i];
    // A session made anew since (an expiry, a new key) has a tunnel that drops the work.
    auto it = dp.sessions.find(item.node_id);
    if (it != dp.sessions.end() && it->second.tunnel) {
      Session& s = it->second;
      const auto r = s.tunnel->finish_initiation(work, message);
      if (r.kind == wg::TunnResult::Kind::WriteToNetwork) {
        send_to_peer(dp, it->first, r.data);
        // Only an initiation that produced a message counts as the first sent.
        if (item.first) note_first_initiation_sent(it->first, s);
      }
      note_timers(dp, *it);
    }
    // Cleared so the slot can be handed out again once the batch is spare.
    work.clear();
  }
  b.count = 0;
}

void finish_oldest_handshakes(DataPlane& dp) {
  Pipeline& p = *dp.pipeline;
  auto b = std::move(p.handshaking.front());
  p.handshaking.pop_front();
  // Blocks on the oldest batch; its count is reset in finish_handshakes before it goes back to the
  // spares.
  b->wait();
  finish_handshakes(dp, *b);
  p.spare_handshakes.push_back(std::move(b));
}

}  // namespace

wg::InitiationWork* handshake_slot(DataPlane& dp) {
  // Null means the caller does the initiation in line or later: no handshake threads, a full batch
  // not yet accepted, or HANDSHAKES_IN_FLIGHT batches still running.
  if (!dp.pipeline || dp.pipeline->handshake_pool.threads() == 0) return nullptr;
  Pipeline& p = *dp.pipeline;
  if (p.filling_handshakes && p.filling_handshakes->count == HANDSHAKE_BATCH) {
    submit_handshakes(p);
    if (p.filling_handshakes) return nullptr;  // not handed over yet
  }
  if (!p.filling_handshakes) {
    while (!p.handshaking.empty() && p.handshaking.front()->finished()) finish_oldest_handshakes(dp);
    if (p.handshaking.size() >= HANDSHAKES_IN_FLIGHT) return nullptr;
    p.filling_handshakes = take_spare(p.spare_handshakes);
  }
  // The slot must be committed with commit_handshake before the next call, or it is handed out
  // again.
  return &p.filling_handshakes->work[p.filling_handshakes->count];
}

void commit_handshake(DataPlane& dp, const std::string& node_id, bool first) {
  Pipeline& p = *dp.pipeline;
  // Precondition: handshake_slot just returned a slot, so the filling batch exists and has room.
  HandshakeBatch& b = *p.filling_handshakes;
  b.items[b.count].node_id = node_id;
  b.items[b.count].first = first;
  if (++b.count == HANDSHAKE_BATCH) submit_handshakes(p);
}

bool handshakes_full(const DataPlane& dp) noexcept {
  if (!dp.pipeline || dp.pipeline->handshake_pool.threads() == 0) return false;
  const Pipeline& p = *dp.pipeline;
  if (p.filling_handshakes) return p.filling_handshakes->count == HANDSHAKE_BATCH;
  // The same refusals as handshake_slot, without its side effects; a finished front batch could be
  // retired to make room, so it does not count as full.
  return p.handshaking.size() >= HANDSHAKES_IN_FLIGHT && !p.handshaking.front()->finished();
}

bool handshakes_in_flight(const DataPlane& dp) noexcept {
  if (!dp.pipeline) return false;
  const Pipeline& p = *dp.pipeline;
  // True while any initiation is committed but not yet finished.
  return (p.filling_handshakes && p.filling_handshakes->count > 0) || !p.handshaking.empty();
}

void advance_handshakes(DataPlane& dp) {
  if (!dp.pipeline) return;
  Pipeline& p = *dp.pipeline;
  submit_handshakes(p);
  while (!p.handshaking.empty() && p.handshaking.front()->finished()) finish_oldest_handshakes(dp);
}

void drain_handshakes(DataPlane& dp) {
  if (!dp.pipeline) return;
  Pipeline& p = *dp.pipeline;
  // Spins until the pool accepts the filling batch, then blocks on every batch in order.
  while (p.filling_handshakes && p.filling_handshakes->count > 0) {
    submit_handshakes(p);
    if (p.filling_handshakes) std::this_thread::yield();
  }
  while (!p.handshaking.empty()) finish_oldest_handshakes(dp);
}

bool pipeline_busy(const DataPlane& dp) noexcept {
  // Looks only at batches with the workers; the filling batches and the sender's progress are not
  // counted.
  if (!dp.pipeline) return false;
  for (const auto& b : dp.pipeline->handshaking)
    if (!b->finished()) return true;
  for (const auto& b : dp.pipeline->sealing)
    if (!b->finished()) return true;
  for (const auto& b : dp.pipeline->opening)
    if (!b->finished()) return true;
  return false;
}

rt::UdpReceiveBatch& receive_batch(DataPlane& dp) {
  Pipeline& p = *dp.pipeline;
  // The batch being filled refers to the datagrams about to be received over.
  if (p.filling && p.filling->storage == p.received) submit_filling(dp);
  // Still held by batches in flight: read into another.
  if (!p.received || p.received.use_count() > 1) {
    if (p.received) p.spare_received.push_back(std::move(p.received));
    // A spare buffer is reused only once no batch holds it; otherwise a new one is made, so spares
    // grow with the batches in flight.
    for (auto it = p.spare_received.begin(); it != p.spare_received.end(); ++it) {
      if (it->use_count() == 1) {
        p.received = std::move(*it);
        p.spare_received.erase(it);
        break;
      }
    }
    if (!p.received) p.received = std::make_shared<rt::UdpReceiveBatch>(RECEIVE_BATCH, RECEIVE_BUFFER);
  }
  return *p.received;
}

}  // namespace quellmar::dataplane
