// The sessions whose timers can fire, by the time from which they can: a tick's timer pass visits
// these alone, so its cost follows what is due, not the size of the map.
//
// A min-heap with lazy deletion. Each session keeps the time it is queued at (`Session::timer_due`,
// NOT_QUEUED when it is not); an entry of another time is stale and skipped when it comes up. A
// deadline that moves earlier costs one push; one that moves later costs nothing until the old entry
// comes up, when the visit finds nothing to do and queues the session at its real deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::dataplane {

struct Session;
// A session with its node id, as the session table holds it (SessionTable::value_type).
using SessionEntry = std::pair<const std::string, Session>;

class DueTimers {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr Time NOT_QUEUED = Time::max();

  // Queues the session for the first pass at or after `deadline`, unless it is queued no later
  // already. A pass is one instant, the tick's: what a step of it or an event served in between
  // makes due belongs to the next pass, so no session is visited twice in one.
  void schedule(SessionEntry& session, Time deadline);
  // Starts the pass of a tick at `now`: next_due gives, once each, the sessions due by then.
  void begin_pass(Time now);
  // The next session due by the pass's time, taken out of the queue; null when the pass is done.
  SessionEntry* next_due();
  // Makes the queue anew from the sessions' own times: after sessions were removed (no entry may
  // outlive its session), or when stale entries pile up.
  template <class Sessions>
  void rebuild(Sessions& sessions) {
    heap_.clear();
    for (auto& s : sessions)
      if (auto at = time_of(s); at != NOT_QUEUED) heap_.push_back({at, &s});
    make_heap();
    live_ = heap_.size();
  }
  // Entries held, stale ones included.
  std::size_t size() const noexcept { return heap_.size(); }
  // Whether an entry holds the session at its queued time (tests).
  bool holds(const SessionEntry& session) const noexcept;

 private:
  struct Entry {
    Time at;
    SessionEntry* session;
  };
  static Time time_of(const SessionEntry& s) noexcept;
  void make_heap();

  std::vector<Entry> heap_;
  std::size_t live_ = 0;  // sessions queued: a stale entry is one of heap_.size() - live_
  Time pass_ = Time::min();
};

}  // namespace quellmar::dataplane
