#include "agent/pool.hpp"

#include <mutex>

namespace hd::agent {

PoolPtr NewPool() { return std::make_shared<Pool>(); }

ClientPtr Pool::Get(std::uint64_t serverID, std::string_view agentURL, std::string_view token,
                    std::string_view fingerprint) {
  {
    std::shared_lock lk(mu_);
    if (auto it = clients_.find(serverID); it != clients_.end()) return it->second;
  }
  std::unique_lock lk(mu_);
  auto& slot = clients_[serverID];  // another thread may have built it meanwhile
  if (!slot) slot = NewClient(std::string(agentURL), std::string(token), std::string(fingerprint));
  return slot;
}

void Pool::Invalidate(std::uint64_t serverID) {
  std::unique_lock lk(mu_);
  clients_.erase(serverID);
}

}  // namespace hd::agent
