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
#include <cstdint>
#include <memory>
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

// One shared server's calls for other servers' customers, by origin and class of call: in
// flight (holding a place) and waiting in its line, and how a class's places (P) are shared
// once the server serves others. The sums, so that however many origins or own calls hang,
// each party finds places free:
// - `kept`, a quarter of P (at least one): places the server's own calls find free of the
//   origins', and the origins' find free of the own calls' (own calls hold at most P less
//   `kept` in flight);
// - `newcomers`, an eighth of P (at least one), of the origins' kept places: places only a
//   newcomer takes (the first call of the class of an origin that is not slow); every other
//   call leaves them free;
// - `part`, P less both: what all origins' calls together hold in flight;
// - `part` less `newcomers`: what origins' calls other than newcomers hold in flight
//   together; one origin at most that over one more than the origins holding calls of the
//   class, in flight or waiting (`share`, at least one), so their shares leave a share free
//   for an origin that joins.
// Past its share or the part, a call of an origin that holds (in flight and waiting) fewer
// calls of the class than another origin waits in the server's line; one of an origin that
// holds as many as any other is refused at once. A freed place goes to the waiting call of the
// origin with the fewest calls in flight (ties: the origin served longest ago), so however
// many origins flood the server, a further one is served within about one call's time.
// Not thread-safe: guarded by the lock of the server whose places it shares.
class OriginShares {
 public:
  static std::size_t kept(std::size_t places);
  static std::size_t newcomers(std::size_t places);
  static std::size_t part(std::size_t places);
  static std::size_t share(std::size_t places, std::size_t others);

  // Why a call of `origin` (named `name`) of class `kind` (0 to 2) with `places` places may
  // not take a place now for the origins' sums; empty when it may. `newcomer`: its origin's
  // first call of the class, the origin not slow.
  std::string blocked(const ServerBound* origin, std::string_view name, std::size_t kind, std::size_t places,
                      bool newcomer) const;
  // The origin's calls of the class, in flight and waiting.
  std::size_t holds(const ServerBound* origin, std::size_t kind) const;
  // Whether another origin holds more calls of the class: then a call of this one that finds
  // its share or the part full waits for a place instead of being refused.
  bool behindOthers(const ServerBound* origin, std::size_t kind) const;
  // Of two origins with calls waiting, whether `a`'s goes before `b`'s for a freed place:
  // fewer calls in flight, then served longer ago.
  bool before(const ServerBound* a, const ServerBound* b, std::size_t kind) const;

  void wait(const ServerBound* origin, std::size_t kind);
  void unwait(const ServerBound* origin, std::size_t kind);
  // A place taken (the origin is served now), and given back.
  void take(const ServerBound* origin, std::size_t kind, bool newcomer);
  void leave(const ServerBound* origin, std::size_t kind, bool newcomer);

 private:
  struct Calls {
    std::array<std::size_t, 3> flight{};
    std::array<std::size_t, 3> waiting{};
  };
  std::uint64_t servedAt(const ServerBound* origin, std::size_t kind) const;
  void dropIfIdle(std::unordered_map<const ServerBound*, Calls>::iterator it);

  std::unordered_map<const ServerBound*, Calls> calls_;  // origins holding calls
  std::array<std::size_t, 3> all_{};        // in flight, of every origin
  std::array<std::size_t, 3> newcomers_{};  // of all_, newcomers' calls
  // When each origin was last served, by class (a count of places taken); the oldest
  // forgotten past a bound: forgotten, an origin counts as served longest ago, as it was.
  std::unordered_map<const ServerBound*, std::array<std::uint64_t, 3>> served_;
  std::uint64_t serves_ = 0;
};

}  // namespace hd::agent
