// One agent client per server id, built on first use and kept until invalidated. Lookups
// of an existing client share a read lock; concurrent first lookups of one server build
// exactly one client. Each server id keeps one bound of its calls in flight
// (agent/server_bound.hpp), which a client built anew after an invalidation shares.
#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "agent/client.hpp"
#include "agent/server_bound.hpp"

namespace hd::agent {

class Pool {
 public:
  // The server's pooled client; address, token and fingerprint are used only when it has
  // none yet. Cannot fail: an unusable address yields a client whose calls fail. `name`
  // names the server when its calls are at their bound ("#<id>" when empty). `boundMade`,
  // when given, tells whether this lookup made the server's bound.
  ClientPtr Get(std::uint64_t serverID, std::string_view agentURL, std::string_view token,
                std::string_view fingerprint, std::string_view name = {}, bool* boundMade = nullptr);
  void Invalidate(std::uint64_t serverID);
  // The server's bound (made on first use; `made`, when given, tells whether this call made it).
  ServerBoundPtr Bound(std::uint64_t serverID, std::string_view name = {}, bool* made = nullptr);

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, ClientPtr> clients_;
  std::unordered_map<std::uint64_t, ServerBoundPtr> bounds_;
};

using PoolPtr = std::shared_ptr<Pool>;

PoolPtr NewPool();

}  // namespace hd::agent
