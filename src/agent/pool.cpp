/*
 * Hands out shared agent clients by server id, with the client and bound maps guarded by one
 * shared mutex. Get tries a shared lock first, then obtains the bound and builds the client under
 * the exclusive lock.
 */
#include "agent/pool.hpp"

#include <mutex>

#include <fmt/format.h>

namespace hd::agent {

PoolPtr NewPool() { return std::make_shared<Pool>(); }

ClientPtr Pool::Get(std::uint64_t serverID, std::string_view agentURL, std::string_view token,
                    std::string_view fingerprint, std::string_view name, bool* boundMade) {
  if (boundMade) *boundMade = false;
  {
    std::shared_lock lk(mu_);
    if (auto it = clients_.find(serverID); it != clients_.end()) return it->second;
  }
  // Called with no lock held: Bound locks mu_ itself, and the mutex is not recursive.
  auto bound = Bound(serverID, name, boundMade);
  std::unique_lock lk(mu_);
  auto& slot = clients_[serverID];  // another thread may have built it meanwhile
  if (!slot) slot = NewClient(std::string(agentURL), std::string(token), std::string(fingerprint), std::move(bound));
  return slot;
}

ServerBoundPtr Pool::Bound(std::uint64_t serverID, std::string_view name, bool* made) {
  std::unique_lock lk(mu_);
  auto& b = bounds_[serverID];
  // Must be read before the next line fills the slot.
  if (made) *made = !b;
  if (!b) b = std::make_shared<ServerBound>(name.empty() ? fmt::format("#{}", serverID) : std::string(name));
  return b;
}

// Leaves bounds_ alone; clients already handed out live on through their shared pointers.
void Pool::Invalidate(std::uint64_t serverID) {
  std::unique_lock lk(mu_);
  clients_.erase(serverID);
}

}  // namespace hd::agent
