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

std::size_t OriginShares::part(std::size_t places) {
  const std::size_t kept = std::max<std::size_t>(1, places / 4);
  return places > kept ? places - kept : 1;
}

std::size_t OriginShares::share(std::size_t places, std::size_t others) {
  // Together the shares leave a share free for an origin that joins.
  return std::max<std::size_t>(1, part(places) / (others + 2));
}

std::string OriginShares::admit(const ServerBound* origin, std::string_view name, std::size_t kind,
                                std::size_t places, bool count) {
  std::lock_guard lk(mu_);
  std::size_t mine = 0, others = 0;
  for (const auto& [o, calls] : calls_) {
    if (o == origin) {
      mine = calls[kind];
    } else if (calls[kind] > 0) {
      ++others;
    }
  }
  if (mine >= share(places, others)) return fmt::format("{} calls for customers of {} hold their share", mine, name);
  if (mine > 0 && all_[kind] >= part(places))
    return fmt::format("{} calls for other servers' customers hold their part", all_[kind]);
  if (count) {
    ++calls_[origin][kind];
    ++all_[kind];
  }
  return {};
}

void OriginShares::leave(const ServerBound* origin, std::size_t kind) {
  std::lock_guard lk(mu_);
  auto it = calls_.find(origin);
  if (it == calls_.end()) return;
  if (it->second[kind] > 0) --it->second[kind];
  if (all_[kind] > 0) --all_[kind];
  if (it->second == std::array<std::size_t, 3>{}) calls_.erase(it);
}

}  // namespace hd::agent
