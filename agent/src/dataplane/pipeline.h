// The data plane's transport crypto on more than one core. The data-plane task stays the only owner
// of every table and every session: it gives each outgoing data message its keypair and counter and
// each incoming one its keypair (the engine's prepare_seal and prepare_open), and collects them in
// batches; workers seal or open a whole batch; the task then finishes the batches in the order it
// made them: it sends the sealed datagrams, and for opened ones checks the replay window, updates the
// sessions and hands the packets to the TUN writer. Each peer's packets thus leave and reach the TUN
// device in their order.
//
// Only the steady state takes this way: a data message with a packet, on a session that is set up.
// Every other step (a handshake message, a keepalive, a timer pass, a new peer set, a packet that
// would start a handshake) first finishes the opening batches in flight (drain_openings), so it sees
// the sessions exactly as if every datagram before it had been handled in line. A batch in flight
// only makes its datagrams leave, or its packets reach the adapter, a little later.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/records.h"
#include "dataplane/transport_batch.h"
#include "rt/udp_batch.h"
#include "rt/worker_pool.h"
#include "wg/tunnel.h"

namespace quellmar::dataplane {

// Workers at most, one fewer than the cores the process may use below that; none on one core, where
// the task does everything in line. At 15 Gbit/s of ChaCha20-Poly1305 per core here, two keep up with
// more than the packet thread gives them; four spent more time polling and waking each other than
// sealing, and shared the cores with the other agent and iperf3 in the tunnel benchmark (1 and 4
// streams: 0.7-0.8 against 0.9-1.0 CPU seconds per Gbit, no more throughput).
inline constexpr unsigned MAX_WORKERS = 2;
// A batch smaller than this is sealed or opened by the task itself: waking a worker and waiting for
// its answer costs more than the crypto of a ping or of a few TCP acknowledgements.
inline constexpr std::size_t INLINE_BYTES = 16 << 10;
// A worker's share of a batch: about 25 full datagrams, so that a sealing batch (about 100 datagrams
// in a 1-stream transfer) and an opening one (a burst of 64) each keep both workers busy once.
inline constexpr std::size_t SLICE_BYTES = 32 << 10;
// Batches in flight per direction; beyond, the task waits for the oldest.
inline constexpr std::size_t MAX_IN_FLIGHT = 4;
// Bursts for the adapter that opening batches hold, one each, beyond those that wait in the TUN
// channel: those in flight, the one being filled, and one just finished.
inline constexpr std::size_t PIPELINE_BURSTS = MAX_IN_FLIGHT + 2;

struct SealBatch : TransportBatch {
  rt::UdpSendBatch datagrams;
  // The large packets from the adapter that its segments are cut from, kept until it is sent.
  std::vector<rt::BurstHandle> sources;
  // Set by the send stage once every datagram went (or failed); the task may then reuse the batch.
  std::atomic<bool> sent{true};
};

// Sends sealing batches on a thread of its own, in the order they are handed over, each once it is
// sealed (helping to seal it meanwhile): the system's UDP send is a quarter of the sending agent's
// packet thread in a 1-stream transfer, which goes on meanwhile. Only the task hands batches over, and
// it sends nothing itself while one is with the stage, so datagrams leave in the order it made them.
class SendStage {
 public:
  explicit SendStage(rt::UdpHandle socket);
  // Stops the thread; batches it did not send yet are not sent.
  ~SendStage();
  SendStage(const SendStage&) = delete;
  SendStage& operator=(const SendStage&) = delete;

  // `batch` stays the caller's, and must stay until its `sent` is set.
  void push(SealBatch& batch);

 private:
  void run() noexcept;

  rt::UdpHandle socket_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<SealBatch*> queue_;
  bool sleeping_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

struct InboundPacket {
  SessionTable::value_type* session;
  PeerPath arrival;
  wg::OpenTicket ticket;
  std::uint16_t slot;  // packet of the batch's burst
};

struct OpenBatch : TransportBatch {
  std::vector<InboundPacket> packets;
  std::vector<rt::BurstHandle> bursts;  // one at most
  // Where the sealed datagrams lie, kept from being received into until the batch is finished.
  std::shared_ptr<rt::UdpReceiveBatch> storage;
};

// Handshake initiations whose scalar multiplications run on the workers: the task defers each into a
// batch (the engine's update_timers and initiate_deferred with an InitiationWork), and makes the
// finished ones its sessions' handshakes, and sends them, oldest batch first. A map of thousands of
// unreachable peers asks for thousands of initiations a second, each about 60 us of X25519 here; on
// the packet thread they would take most of its time.
//
// Initiations per batch: with 2 workers, one batch is about 0.5-1 ms of their time. Batches in flight:
// beyond, an initiation is computed in line, and a timer step ends early so that the packet path
// goes on while the workers catch up. Measured with 40,000 unreachable peers (about 8,000
// initiations a second) and a TCP stream through the exit peer beside them.
inline constexpr std::size_t HANDSHAKE_BATCH = 16;
inline constexpr std::size_t HANDSHAKES_IN_FLIGHT = 8;

struct HandshakeBatch : rt::WorkBatch {
  struct Item {
    std::string node_id;
    bool first = false;  // the tie-break's first initiation, logged and marked when sent
  };
  std::array<wg::InitiationWork, HANDSHAKE_BATCH> work;
  std::array<Item, HANDSHAKE_BATCH> items;
  std::size_t count = 0;
  void run_slice(std::size_t i) noexcept override { wg::compute_initiation(work[i]); }
};

struct Pipeline {
  // `workers` 0: the batches are still made, and sealed or opened by the task itself. Sealed
  // datagrams go out through a send stage on `socket`.
  Pipeline(unsigned workers, rt::UdpHandle socket)
      : pool(workers), handshake_pool(workers, true), sender(socket) {}
  // Batches that workers may still be in go only once they have left them.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  rt::WorkerPool pool;
  // Initiations have workers of their own: behind a queue of them, a batch of datagrams would wait
  // for milliseconds. They run at a lower priority: when cores are short, the retries of thousands of
  // unreachable peers come late rather than the packets of the peers that answer. So that a worker
  // preempted at the wrong moment cannot hold the task up, the task never waits for their lock and
  // they never wake it (submit_handshakes).
  rt::WorkerPool handshake_pool;
  // What a worker calls when it finishes a batch: wakes the task's wait.
  rt::WorkBatch::Wake wake = nullptr;
  void* wake_context = nullptr;

  // Seal jobs of the datagrams in `DataPlane::outbox`, the outbox being filled; the bursts from the
  // adapter that they cut segments from; and whether the burst being handled is one of them.
  TransportBatch seal_jobs;
  std::vector<rt::BurstHandle> seal_sources;
  bool cut_from_burst = false;
  // Handed over, oldest first; their datagrams go out before those of `outbox`.
  std::deque<std::unique_ptr<SealBatch>> sealing;
  std::vector<std::unique_ptr<SealBatch>> spare_seals;
  SendStage sender;

  // The opening batch being filled (null until the first datagram), and those handed over, oldest
  // first.
  std::unique_ptr<OpenBatch> filling;
  std::deque<std::unique_ptr<OpenBatch>> opening;
  std::vector<std::unique_ptr<OpenBatch>> spare_opens;
  // Initiations being deferred into, and those handed over, oldest first.
  std::unique_ptr<HandshakeBatch> filling_handshakes;
  std::deque<std::unique_ptr<HandshakeBatch>> handshaking;
  std::vector<std::unique_ptr<HandshakeBatch>> spare_handshakes;

  // The receive batch being read; its storage is where `filling` finds its datagrams.
  std::shared_ptr<rt::UdpReceiveBatch> received;
  std::vector<std::shared_ptr<rt::UdpReceiveBatch>> spare_received;
};

// Gives `dp` a pipeline with `workers` threads (0: none, the task seals and opens its batches
// itself), and the bursts for the adapter that batches in flight hold.
void enable_pipeline(DataPlane& dp, unsigned workers);

// ---- on the steady-state way (false: the caller takes the way in line, after drain_openings) ----

// A data message for `s` whose payload (`len` bytes) lies at `message` + 16 in the outbox being
// filled, with room for its tag behind: its header is written, the datagram (the last room reserved
// in the outbox, `wire_len` bytes) is queued for `to`, and it is sealed later.
bool seal_later(DataPlane& dp, Session& s, std::span<std::uint8_t> message, std::size_t len,
                std::size_t wire_len, const boost::asio::ip::udp::endpoint& to);
// A segment of a large packet from the adapter (segmentation.h), to be cut into its place later.
struct SegmentOf {
  std::span<const std::uint8_t> packet;
  std::uint16_t segment_size;
  std::size_t index;
  bool udp;
};
// The same for segment `segment` of a large packet, whose `len` is its segment_length: the payload's
// place is left to be cut into by the worker. The packet must stay until the outbox is sent: the
// command step keeps its burst (cut_from_burst).
bool seal_later(DataPlane& dp, Session& s, std::span<std::uint8_t> message, std::size_t len,
                std::size_t wire_len, const boost::asio::ip::udp::endpoint& to, const SegmentOf& segment);
// A datagram from the peer of `session`, lying in the current receive batch: when it is a data
// message that the steady state takes, it is opened later and its packet handed to the adapter then.
bool open_later(DataPlane& dp, SessionTable::value_type& session, std::span<const std::uint8_t> datagram,
                const PeerPath& arrival);

// Where the next initiation of a session may be deferred to (then commit_handshake), or null when
// it is to be computed in line: no workers, or HANDSHAKES_IN_FLIGHT batches with them.
wg::InitiationWork* handshake_slot(DataPlane& dp);
// The slot given last now holds a deferred initiation of `node_id`.
void commit_handshake(DataPlane& dp, const std::string& node_id, bool first);
// Whether the next initiation would be computed in line although there are workers.
bool handshakes_full(const DataPlane& dp) noexcept;
// Whether initiations are being deferred into or computed; the task then polls for them while it
// sleeps, every HANDSHAKE_POLL.
bool handshakes_in_flight(const DataPlane& dp) noexcept;
inline constexpr auto HANDSHAKE_POLL = std::chrono::milliseconds(1);

// ---- the task's turns ----

// Finishes every opening batch, the one being filled and those in flight, waiting for the workers.
void drain_openings(DataPlane& dp);
// Hands the opening batch being filled to the workers (or opens it here when small), and finishes
// the batches that are done, oldest first, up to the first that is not.
void advance_openings(DataPlane& dp);
// Hands the initiations being deferred to the workers, and sends those finished, oldest batch
// first, up to the first batch that is not.
void advance_handshakes(DataPlane& dp);
// The same, waiting for every batch.
void drain_handshakes(DataPlane& dp);
// The outbox being filled becomes a sealing batch when it is worth a worker or others are in flight
// (else its seals are done here), so that what is queued next goes out after it.
void hand_over_outbox(DataPlane& dp);
// The datagrams whose seal failed are not sent: nothing unsealed goes on the wire.
void cancel_failed_seals(rt::UdpSendBatch& datagrams, TransportBatch& jobs) noexcept;
// Seals what the outbox being filled holds, here.
void seal_outbox_here(DataPlane& dp);
// The sealing batches that the send stage sent go back to the spares, oldest first; true when none
// is left with it, so that the outbox may go out as it is.
bool recycle_sent(DataPlane& dp) noexcept;
// Waits until the send stage has sent every sealing batch.
void wait_for_sent(DataPlane& dp) noexcept;
// Whether a worker is on a batch of this data plane; the task then also waits for its wake-up.
bool pipeline_busy(const DataPlane& dp) noexcept;
// The receive batch to read into next: the current one, or a spare when batches still hold it.
rt::UdpReceiveBatch& receive_batch(DataPlane& dp);

}  // namespace quellmar::dataplane
