#include "dataplane/due_timers.h"

#include <algorithm>

#include "dataplane/records.h"

namespace quellmar::dataplane {

namespace {
using namespace std::chrono_literals;

// Past this many stale entries beyond the sessions queued, the heap is compacted: its memory stays
// within a small multiple of the map's, at an amortised cost of O(1) per push.
constexpr std::size_t STALE_SLACK = 64;

// The heap's order: the earliest time on top.
struct Later {
  template <class E>
  bool operator()(const E& x, const E& y) const noexcept {
    return x.at > y.at;
  }
};
}  // namespace

DueTimers::Time DueTimers::time_of(const SessionEntry& s) noexcept { return s.second.timer_due; }

void DueTimers::make_heap() { std::make_heap(heap_.begin(), heap_.end(), Later{}); }

void DueTimers::schedule(SessionEntry& session, Time deadline) {
  if (deadline == NOT_QUEUED) return;
  const Time at = std::max(deadline, pass_ + 1ns);
  Time& queued = session.second.timer_due;
  if (at >= queued) return;
  live_ += queued == NOT_QUEUED;
  queued = at;
  heap_.push_back({at, &session});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  if (heap_.size() <= 2 * live_ + STALE_SLACK) return;
  // Compaction: one entry per queued session. A session may hold several entries of its queued time
  // (queued earlier, visited, queued again at the same time): the first is kept and the session
  // marked, then the marks are undone.
  std::size_t kept = 0;
  for (const Entry& e : heap_) {
    if (e.at != e.session->second.timer_due) continue;
    e.session->second.timer_due = NOT_QUEUED;
    heap_[kept++] = e;
  }
  heap_.resize(kept);
  for (const Entry& e : heap_) e.session->second.timer_due = e.at;
  make_heap();
}

void DueTimers::begin_pass(Time now) { pass_ = now; }

SessionEntry* DueTimers::next_due() {
  while (!heap_.empty() && heap_.front().at <= pass_) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    const Entry e = heap_.back();
    heap_.pop_back();
    Time& queued = e.session->second.timer_due;
    if (e.at != queued) continue;  // stale: the session was queued at another time since
    queued = NOT_QUEUED;
    --live_;
    return e.session;
  }
  return nullptr;
}

bool DueTimers::holds(const SessionEntry& session) const noexcept {
  return std::any_of(heap_.begin(), heap_.end(), [&](const Entry& e) {
    return e.session == &session && e.at == session.second.timer_due;
  });
}

}  // namespace quellmar::dataplane
