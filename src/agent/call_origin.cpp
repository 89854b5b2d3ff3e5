#include "agent/call_origin.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace hd::agent {

namespace {
thread_local ServerBoundPtr callOriginOfThread;
}  // namespace

CallOrigin::CallOrigin(ServerBoundPtr origin) : previous_(std::exchange(callOriginOfThread, std::move(origin))) {}

CallOrigin::~CallOrigin() { callOriginOfThread = std::move(previous_); }

const ServerBoundPtr& CallOrigin::current() { return callOriginOfThread; }

std::size_t OriginShares::kept(std::size_t places) { return std::max<std::size_t>(1, places / 4); }

std::size_t OriginShares::newcomers(std::size_t places) { return std::max<std::size_t>(1, places / 8); }

std::size_t OriginShares::part(std::size_t places) {
  const std::size_t reserved = kept(places) + newcomers(places);
  return places > reserved ? places - reserved : 1;
}

std::size_t OriginShares::share(std::size_t places, std::size_t others) {
  const std::size_t p = part(places), n = newcomers(places);
  // Together the shares leave a share free for an origin that joins.
  return std::max<std::size_t>(1, (p > n ? p - n : 1) / (others + 2));
}

std::string OriginShares::admit(const ServerBound* origin, std::string_view name, std::size_t kind,
                                std::size_t places, bool healthy, bool count, bool& newcomer) {
  std::lock_guard lk(mu_);
  std::size_t mine = 0, others = 0;
  for (const auto& [o, calls] : calls_) {
    if (o == origin) {
      mine = calls[kind];
    } else if (calls[kind] > 0) {
      ++others;
    }
  }
  newcomer = healthy && mine == 0;
  const std::size_t p = part(places), n = newcomers(places);
  const std::size_t rest = p > n ? p - n : 1;
  if (mine >= share(places, others)) return fmt::format("{} calls for customers of {} hold their share", mine, name);
  if (all_[kind] >= p || (!newcomer && all_[kind] - newcomers_[kind] >= rest))
    return fmt::format("{} calls for other servers' customers hold their part", all_[kind]);
  if (count) {
    ++calls_[origin][kind];
    ++all_[kind];
    if (newcomer) ++newcomers_[kind];
  }
  return {};
}

void OriginShares::leave(const ServerBound* origin, std::size_t kind, bool newcomer) {
  std::lock_guard lk(mu_);
  auto it = calls_.find(origin);
  if (it == calls_.end()) return;
  if (it->second[kind] > 0) --it->second[kind];
  if (all_[kind] > 0) --all_[kind];
  if (newcomer && newcomers_[kind] > 0) --newcomers_[kind];
  if (it->second == std::array<std::size_t, 3>{}) calls_.erase(it);
}

}  // namespace hd::agent
