// The managed server whose customer a call serves, stated on the thread that makes it, for
// calls to a server other customers share (the DNS server a new domain's zone goes to).
// Such a call, while the scope stands, is a call of that origin (agent/server_bound.hpp):
// its request worker is charged to the origin's share of the request budget, not the
// shared server's, and the origins' calls and the shared server's own calls each hold at
// most a part of its places (OriginShares), so the customers of hung servers flooding it,
// or its own customers, leave every other server's customers their places. A call without a
// stated origin, or whose origin is the server it calls, is the server's own.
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

// One shared server's calls for other servers' customers, in flight and waiting, by origin
// and class of call, and how a class's places (P) are shared once the server serves others.
// The sums, so that however many origins or own calls hang, each party finds places free:
// - `kept`, a quarter of P (at least one): places the server's own calls find free of the
//   origins', and the origins' find free of the own calls' (own calls hold at most P less
//   `kept` in flight);
// - `newcomers`, an eighth of P (at least one), of the origins' kept places: places only a
//   newcomer takes (the first call of the class of an origin that is not slow); every other
//   call leaves them free;
// - `part`, P less both: what all origins' calls together hold, in flight and waiting;
// - `part` less `newcomers`: what origins' calls other than newcomers hold together; one
//   origin at most that over one more than the origins holding calls of the class (`share`,
//   at least one), so their shares leave a share free for an origin that joins.
// What it cannot hold: newcomers share their places, so more healthy origins' first calls at
// once than `newcomers` (and past them the rest of `part`) to a server that does not answer
// leave a further origin's call refused until one ends; slow origins' calls, whatever their
// number, share `part` less `newcomers`.
class OriginShares {
 public:
  static std::size_t kept(std::size_t places);
  static std::size_t newcomers(std::size_t places);
  static std::size_t part(std::size_t places);
  static std::size_t share(std::size_t places, std::size_t others);

  // Why a call of `origin` (named `name`) of class `kind` (0 to 2) with `places` places is
  // refused now; empty when it is not, and then, with `count`, it is counted until leave.
  // `healthy`: the origin is not slow; `newcomer` tells whether the call counts as a
  // newcomer's (its origin's first of the class, healthy).
  std::string admit(const ServerBound* origin, std::string_view name, std::size_t kind, std::size_t places,
                    bool healthy, bool count, bool& newcomer);
  void leave(const ServerBound* origin, std::size_t kind, bool newcomer);

 private:
  std::mutex mu_;
  std::unordered_map<const ServerBound*, std::array<std::size_t, 3>> calls_;
  std::array<std::size_t, 3> all_{};
  std::array<std::size_t, 3> newcomers_{};  // of all_, newcomers' calls
};

}  // namespace hd::agent
