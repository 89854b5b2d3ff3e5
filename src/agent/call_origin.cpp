/*
 * Keeps a per-thread origin that nests by scope, and does the counting that divides a shared
 * server's places among origins. The static functions derive limits from the number of places;
 * `blocked` compares them with the counts that `take` and `leave` maintain. Queued calls are
 * counted apart, so one that gets its place needs both `unwait` and `take`. An origin's counts go
 * once it is idle, but `served_` outlives them to settle ties in `before`.
 */
#include "agent/call_origin.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace hd::agent {

namespace {
thread_local ServerBoundPtr callOriginOfThread;
}  // namespace

CallOrigin::CallOrigin(ServerBoundPtr origin) : previous_(std::exchange(callOriginOfThread, std::move(origin))) {}

// Puts back the enclosing scope's origin, so scopes must end on the thread that opened them, in
// reverse order.
CallOrigin::~CallOrigin() { callOriginOfThread = std::move(previous_); }

// The reference is to the thread's own variable, which changes as scopes open and end: copy the
// pointer to keep it.
const ServerBoundPtr& CallOrigin::current() { return callOriginOfThread; }

std::size_t OriginShares::kept(std::size_t places) { return std::max<std::size_t>(1, places / 4); }

std::size_t OriginShares::newcomers(std::size_t places) { return std::max<std::size_t>(1, places / 8); }

std::size_t OriginShares::part(std::size_t places) {
  // 16 places keep 4 and 2 back, leaving 10; with 1 or 2 places nothing would be left, hence the
  // floor of 1.
  const std::size_t reserved = kept(places) + newcomers(places);
  return places > reserved ? places - reserved : 1;
}

std::size_t OriginShares::share(std::size_t places, std::size_t others) {
  // With 16 places, 10 - 2 = 8 are divided: a lone origin gets 8 / 2 = 4, one beside two others 8
  // / 4 = 2.
  const std::size_t p = part(places), n = newcomers(places);
  // Together the shares leave a share free for an origin that joins.
  return std::max<std::size_t>(1, (p > n ? p - n : 1) / (others + 2));
}

namespace {
// Origins whose last service is remembered; past it the oldest is forgotten.
constexpr std::size_t kServedRemembered = 1024;
}  // namespace

std::size_t OriginShares::holds(const ServerBound* origin, std::size_t kind) const {
  auto it = calls_.find(origin);
  return it == calls_.end() ? 0 : it->second.flight[kind] + it->second.waiting[kind];
}

std::string OriginShares::blocked(const ServerBound* origin, std::string_view name, std::size_t kind,
                                  std::size_t places, bool newcomer) const {
  std::size_t mine = 0, others = 0;
  for (const auto& [o, calls] : calls_) {
    if (o == origin) {
      // Its own waiting calls don't count here, while another origin that merely waits already
      // shrinks the share.
      mine = calls.flight[kind];
    } else if (calls.flight[kind] + calls.waiting[kind] > 0) {
      ++others;
    }
  }
  const std::size_t p = part(places), n = newcomers(places);
  const std::size_t rest = p > n ? p - n : 1;
  if (mine >= share(places, others)) return fmt::format("{} calls for customers of {} hold their share", mine, name);
  // With 16 places ordinary calls stop at 8 in flight, newcomers only when all together reach 10.
  if (all_[kind] >= p || (!newcomer && all_[kind] - newcomers_[kind] >= rest))
    return fmt::format("{} calls for other servers' customers hold their part", all_[kind]);
  return {};
}

bool OriginShares::behindOthers(const ServerBound* origin, std::size_t kind) const {
  const std::size_t mine = holds(origin, kind);
  return std::ranges::any_of(calls_, [&](const auto& c) {
    return c.first != origin && c.second.flight[kind] + c.second.waiting[kind] > mine;
  });
}

std::uint64_t OriginShares::servedAt(const ServerBound* origin, std::size_t kind) const {
  auto it = served_.find(origin);
  return it == served_.end() ? 0 : it->second[kind];
}

bool OriginShares::before(const ServerBound* a, const ServerBound* b, std::size_t kind) const {
  auto flight = [&](const ServerBound* o) {
    auto it = calls_.find(o);
    return it == calls_.end() ? 0 : it->second.flight[kind];
  };
  const std::size_t fa = flight(a), fb = flight(b);
  if (fa != fb) return fa < fb;
  return servedAt(a, kind) < servedAt(b, kind);
}

// Erasing invalidates `it`, so callers do this last.
void OriginShares::dropIfIdle(std::unordered_map<const ServerBound*, Calls>::iterator it) {
  if (it->second.flight == std::array<std::size_t, 3>{} && it->second.waiting == std::array<std::size_t, 3>{})
    calls_.erase(it);
}

void OriginShares::wait(const ServerBound* origin, std::size_t kind) { ++calls_[origin].waiting[kind]; }

void OriginShares::unwait(const ServerBound* origin, std::size_t kind) {
  auto it = calls_.find(origin);
  if (it == calls_.end()) return;
  if (it->second.waiting[kind] > 0) --it->second.waiting[kind];
  dropIfIdle(it);
}

// `leave` must get the same `newcomer` value, or `newcomers_` no longer matches the calls in
// flight.
void OriginShares::take(const ServerBound* origin, std::size_t kind, bool newcomer) {
  ++calls_[origin].flight[kind];
  ++all_[kind];
  if (newcomer) ++newcomers_[kind];
  served_[origin][kind] = ++serves_;
  // The entry just stamped has the highest count, so it is not the one dropped.
  if (served_.size() > kServedRemembered) {
    // The oldest service forgotten counts as long ago still: the order of the rest holds.
    auto oldest = std::ranges::min_element(served_, {}, [](const auto& e) { return std::ranges::max(e.second); });
    served_.erase(oldest);
  }
}

void OriginShares::leave(const ServerBound* origin, std::size_t kind, bool newcomer) {
  auto it = calls_.find(origin);
  if (it == calls_.end()) return;
  if (it->second.flight[kind] > 0) --it->second.flight[kind];
  if (all_[kind] > 0) --all_[kind];
  if (newcomer && newcomers_[kind] > 0) --newcomers_[kind];
  dropIfIdle(it);
}

}  // namespace hd::agent
