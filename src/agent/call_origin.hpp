// The managed server whose customer a call serves, stated on the thread that makes it, for
// calls to a server other customers share (the DNS server a new domain's zone goes to).
// Such a call, while the scope stands, is a call of that origin (agent/server_bound.hpp):
// its request worker is charged to the origin's share of the request budget, not the
// shared server's, and the origin holds at most a shrinking share of the shared server's
// places (OriginShares), so the customers of hung servers flooding it leave every other
// server's customers their places. A call without a stated origin, or whose origin is the
// server it calls, is the server's own and bounded as before.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hd::agent {

class ServerBound;
using ServerBoundPtr = std::shared_ptr<ServerBound>;

class CallOrigin {
 public:
  // `origin`: the bound of the server whose customer the calls serve (Resolver::BoundOf);
  // nullptr states none.
  explicit CallOrigin(ServerBoundPtr origin);
  ~CallOrigin();
  CallOrigin(const CallOrigin&) = delete;
  CallOrigin& operator=(const CallOrigin&) = delete;

  // The origin stated on this thread; nullptr when none.
  static const ServerBoundPtr& current();

 private:
  ServerBoundPtr previous_;
};

// One server's calls for other servers' customers, in flight and waiting, by origin and
// class of call. Of a class's places, all origins together hold at most all but a quarter
// (at least one), `part`, and one origin at most `part` over one more than the origins
// holding calls of the class (`share`, at least one), as the servers share the request
// budget; an origin's first call may take the last quarter, so a server whose calls end
// finds a place however the others' shares were taken.
class OriginShares {
 public:
  static std::size_t part(std::size_t places);
  static std::size_t share(std::size_t places, std::size_t others);

  // Why a call of `origin` (named `name`) of class `kind` (0 to 2) with `places` places is
  // refused now; empty when it is not, and then, with `count`, it is counted until leave.
  std::string admit(const ServerBound* origin, std::string_view name, std::size_t kind, std::size_t places,
                    bool count);
  void leave(const ServerBound* origin, std::size_t kind);

 private:
  std::mutex mu_;
  std::unordered_map<const ServerBound*, std::array<std::size_t, 3>> calls_;
  std::array<std::size_t, 3> all_{};
};

}  // namespace hd::agent
