// The sealing or opening of a batch of data messages, as work for the worker pool: the data-plane task
// fills it with what its tunnels prepared (each message's key, counter and place), a worker seals or
// opens each in place, and the task finishes the batch in order. The batch keeps its own copies of
// the keys, wiped when it is cleared, so nothing in it refers to a tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rt/worker_pool.h"
#include "wg/transport.h"

namespace quellmar::dataplane {

class TransportBatch : public rt::WorkBatch {
 public:
  TransportBatch() = default;
  ~TransportBatch() override { clear(); }

  // A payload of `len` bytes at `offset` of the arena given to submit-time `set_arena`, sealed in
  // place: the tag goes right behind it. `tag` is the caller's (the datagram it belongs to). A payload
  // that fails to seal is wiped.
  void add_seal(const wg::TransportKey& key, std::uint64_t counter, std::size_t offset, std::size_t len,
                std::size_t tag);
  // The same for segment `index` of the large packet `source` (segmentation.h), which is first cut
  // into the payload's place; `len` is its segment_length. `source` must stay until the batch is done.
  void add_cut_seal(const wg::TransportKey& key, std::uint64_t counter, std::size_t offset, std::size_t len,
                    std::size_t tag, std::span<const std::uint8_t> source, std::uint16_t segment_size,
                    std::size_t index, bool udp);
  // `sealed` (payload and tag, `sealed_len` bytes, at least 16) opened into `plain`; `ok` of its job
  // tells whether it authenticated.
  void add_open(const wg::TransportKey& key, std::uint64_t counter, const std::uint8_t* sealed,
                std::size_t sealed_len, std::uint8_t* plain);

  // The messages and their bytes, in the order they were added.
  std::size_t size() const noexcept { return jobs_.size(); }
  bool empty() const noexcept { return jobs_.empty(); }
  std::size_t bytes() const noexcept { return bytes_; }
  bool ok(std::size_t i) const noexcept { return jobs_[i].ok; }
  std::size_t tag(std::size_t i) const noexcept { return jobs_[i].tag; }

  // Before a hand-over: where the seal offsets point, and how the jobs are cut into slices.
  void set_arena(std::uint8_t* arena) noexcept { arena_ = arena; }
  void slice_by_bytes(std::size_t bytes_per_slice) noexcept;

  void run_slice(std::size_t i) noexcept override;
  // Runs every job on the calling thread.
  void run_all() noexcept;

  // Takes over the jobs and keys of `other`, which is left empty; both finished.
  void take_jobs(TransportBatch& other) noexcept;
  // Forgets the jobs and wipes the keys; for a finished batch.
  void clear() noexcept;

 private:
  enum class Kind : std::uint8_t { Seal, CutSeal, Open };
  struct Job {
    // Open: the sealed payload. CutSeal: the large packet to cut from. Seal: null, the payload is at
    // arena + offset, as for CutSeal.
    const std::uint8_t* in;
    std::uint8_t* out;
    std::uint32_t in_len;
    std::uint16_t segment_size;
    std::uint32_t index;
    bool udp;
    Kind kind;
    std::size_t offset;
    std::size_t tag;
    std::uint32_t len;  // payload bytes (a seal) or payload and tag (an open)
    std::uint16_t key;
    bool ok;
    std::uint64_t counter;
  };
  std::uint16_t key_slot(const wg::TransportKey& key);
  void run(std::size_t from, std::size_t to) noexcept;

  std::vector<wg::TransportKey> keys_;
  std::vector<Job> jobs_;
  std::vector<std::size_t> slice_starts_;  // first job of each slice, then the end
  std::size_t bytes_ = 0;
  std::uint8_t* arena_ = nullptr;
};

}  // namespace quellmar::dataplane
