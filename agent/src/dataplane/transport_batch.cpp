/*
 * Collects sealing and opening jobs into one batch so they can be run apart from where they were
 * planned. Each add_* call appends a Job that names its key by a slot in keys_ and adds the job's
 * length to bytes_. slice_by_bytes cuts the job list into runs of similar byte counts, and
 * run_slice or run_all then works through them. Seals happen in place in arena_ at each job's
 * offset, with 16 bytes of tag after the data, and opens go from a borrowed input to a borrowed
 * output. clear() wipes every held key, and take_jobs moves another batch's keys and jobs into
 * this one.
 */
#include "dataplane/transport_batch.h"

#include "dataplane/segmentation.h"

#include <algorithm>
#include <utility>

namespace quellmar::dataplane {

namespace {

// Each thread seals and opens with contexts of its own. Made at a thread's first batch; should that
// fail, the batch's jobs all fail (datagrams cancelled, packets dropped) instead of the thread.
wg::TransportAead* thread_aead() noexcept {
  // this_thread() may throw while making the thread's contexts; the exception ends here, since run
  // is noexcept.
  try {
    return &wg::TransportAead::this_thread();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// One slot per distinct key id: a later key whose id is already stored shares that slot and is not
// stored itself, so equal ids must mean equal keys. The slot index must fit in 16 bits.
std::uint16_t TransportBatch::key_slot(const wg::TransportKey& key) {
  // Messages come in runs of one peer: the last key first.
  if (!keys_.empty() && keys_.back().id == key.id) return static_cast<std::uint16_t>(keys_.size() - 1);
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].id == key.id) return static_cast<std::uint16_t>(i);
  keys_.push_back(key);
  return static_cast<std::uint16_t>(keys_.size() - 1);
}

void TransportBatch::add_seal(const wg::TransportKey& key, std::uint64_t counter, std::size_t offset,
                              std::size_t len, std::size_t tag) {
  Job& j = jobs_.emplace_back();
  j.kind = Kind::Seal;
  j.offset = offset;
  j.tag = tag;
  // len is the plaintext length; the tag goes right after it, so a job owns arena bytes offset to
  // offset + len + 16.
  j.len = static_cast<std::uint32_t>(len);
  j.key = key_slot(key);
  j.counter = counter;
  bytes_ += len;
}

void TransportBatch::add_cut_seal(const wg::TransportKey& key, std::uint64_t counter, std::size_t offset,
                                  std::size_t len, std::size_t tag, std::span<const std::uint8_t> source,
                                  std::uint16_t segment_size, std::size_t index, bool udp) {
  // Planned as a plain seal first, then turned into a cut: same key slot, counter and length, plus
  // the packet to cut from.
  add_seal(key, counter, offset, len, tag);
  Job& j = jobs_.back();
  j.kind = Kind::CutSeal;
  // Only a pointer to source is kept, so its bytes must stay alive and unchanged until the batch
  // has run.
  j.in = source.data();
  j.in_len = static_cast<std::uint32_t>(source.size());
  j.segment_size = segment_size;
  j.index = static_cast<std::uint32_t>(index);
  j.udp = udp;
  // Cutting reads and writes every byte once more.
  bytes_ += len;
}

void TransportBatch::add_open(const wg::TransportKey& key, std::uint64_t counter, const std::uint8_t* sealed,
                              std::size_t sealed_len, std::uint8_t* plain) {
  Job& j = jobs_.emplace_back();
  j.kind = Kind::Open;
  // sealed and plain are borrowed, read and written only when the job runs; plain needs room for
  // the opened bytes.
  j.in = sealed;
  j.out = plain;
  j.len = static_cast<std::uint32_t>(sealed_len);
  j.key = key_slot(key);
  j.counter = counter;
  bytes_ += sealed_len;
}

// Greedy: a new slice starts once the bytes already in the current one reach bytes_per_slice, so a
// slice may pass the limit by one job. With a limit of 3000 and lengths 1400, 1400, 1400 and 200,
// the first slice takes the first three jobs (4200 bytes) and the last job starts a second. No
// jobs give no slices; a limit of 0 gives one slice per job.
void TransportBatch::slice_by_bytes(std::size_t bytes_per_slice) noexcept {
  slice_starts_.clear();
  std::size_t in_slice = 0;
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    if (i == 0 || in_slice >= bytes_per_slice) {
      slice_starts_.push_back(i);
      in_slice = 0;
    }
    in_slice += jobs_[i].len;
  }
  // The count is taken before the end sentinel is pushed; the sentinel lets run_slice read
  // slice_starts_[i + 1] for the last slice too.
  set_slices(slice_starts_.size());
  slice_starts_.push_back(jobs_.size());
}

void TransportBatch::run(std::size_t from, std::size_t to) noexcept {
  wg::TransportAead* aead = thread_aead();
  for (std::size_t i = from; i < to; ++i) {
    Job& j = jobs_[i];
    // Without contexts every job fails; seal outputs are zeroed over data and tag, while opens
    // only report failure.
    if (!aead) {
      j.ok = false;
      if (j.kind != Kind::Open) std::fill(arena_ + j.offset, arena_ + j.offset + j.len + 16, std::uint8_t{0});
      continue;
    }
    const wg::TransportKey& key = keys_[j.key];
    if (j.kind != Kind::Open) {
      std::uint8_t* p = arena_ + j.offset;
      if (j.kind == Kind::CutSeal) {
        const std::span<const std::uint8_t> source(j.in, j.in_len);
        const std::span<std::uint8_t> out(p, j.len);
        const std::size_t n = j.udp ? udp4_segment(source, j.segment_size, j.index, out)
                                    : tcp4_segment(source, j.segment_size, j.index, out);
        // A cut whose length differs from the planned len fails the job and is not sealed.
        j.ok = n == j.len && aead->seal(key, j.counter, p, j.len, p);
      } else {
        j.ok = aead->seal(key, j.counter, p, j.len, p);
      }
      // Never plaintext on the wire, even if the owner failed to hold the datagram back.
      if (!j.ok) std::fill(p, p + j.len + 16, std::uint8_t{0});
    } else {
      // len here is the sealed length, tag included, as add_open stored it.
      j.ok = aead->open(key, j.counter, j.in, j.len, j.out);
    }
  }
}

void TransportBatch::run_slice(std::size_t i) noexcept { run(slice_starts_[i], slice_starts_[i + 1]); }

void TransportBatch::run_all() noexcept { run(0, jobs_.size()); }

// Clears this batch first, wiping its own keys, then swaps: other gets this batch's emptied
// vectors back, and its byte count is zeroed.
void TransportBatch::take_jobs(TransportBatch& other) noexcept {
  clear();
  keys_.swap(other.keys_);
  jobs_.swap(other.jobs_);
  bytes_ = std::exchange(other.bytes_, 0);
}

void TransportBatch::clear() noexcept {
  // Keys are wiped before the vector drops them, so no key material stays in its storage.
  for (auto& k : keys_) wg::wipe(k);
  keys_.clear();
  jobs_.clear();
  slice_starts_.clear();
  bytes_ = 0;
  // arena_ is dropped with the jobs whose offsets pointed into it.
  arena_ = nullptr;
}

}  // namespace quellmar::dataplane
