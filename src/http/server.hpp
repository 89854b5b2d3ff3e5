// The HTTP/1.1 server engine: plain HTTP with keep-alive, read/write/idle time-outs and
// graceful shutdown. Each request's handler runs on a worker of an elastic pool, so a
// handler that blocks (database, agent calls of hours) never stalls other requests.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "http/exchange.hpp"
#include "core/spool_disk.hpp"

namespace hd::http {

struct ServerOptions {
  std::string addr = ":3000";  // "[host]:port"; an empty host means every interface
  std::chrono::milliseconds readTimeout{30'000};
  // A whole answer is written within it, a streamed answer's each flight of queued bytes (at
  // most 256 KiB and a chunk): a client that stops reading frees its handler's worker.
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};
  std::size_t headerLimit = 1 << 20;
  BodyLimit bodyLimit;  // default: 10 MiB for every route, read whole
  // A body limit every route has at least (Engine::SmallestBodyLimit): a declared length
  // within it is read without looking the route up, unless the path begins with one of
  // `streamedPrefixes` (the routes that take their body as a stream) or holds a '%'.
  std::size_t bodyLimitFloor = 0;
  std::vector<std::string> streamedPrefixes;
  // The handler knows Request::guardsOnly (the router's Engine does): a streamed body with
  // a limit is then read by the I/O threads once the guards let it in, kept in memory up to
  // `spoolMemory` and past it in an unlinked temporary file in `spoolDir` (empty: TMPDIR),
  // and the handler takes a worker only once the body is whole. Otherwise the handler pulls
  // it while it runs.
  bool spoolStreamedBodies = false;
  std::size_t spoolMemory = 1u << 20;
  std::string spoolDir;
  // The bodies kept on disk together take at most this many bytes (0: half the space free
  // in `spoolDir` apart from them): one that would pass it, by its declared length or as it
  // grows, is answered 503 "busy" with Retry-After and its connection closes.
  std::uint64_t spoolDiskLimit = 0;
  // The disk shared with what else keeps bytes there (agents' answers held for their
  // clients); when set, its directory and limit stand for the two above.
  std::shared_ptr<SpoolDisk> spoolDisk;
  // A body arrives at least this fast (bytes a second) after `readTimeout`: a body of n bytes
  // is whole within readTimeout + n / minBodyRate, or the connection closes. A body read
  // whole before its handler is bounded by readTimeout alone.
  std::size_t minBodyRate = 4u << 10;
  // A body without a limit (kNoBodyLimit: the handler pulls it as it arrives) holds its
  // worker for as long as the client keeps sending, so all such handlers together hold at
  // most this many workers (0: a quarter of maxWorkers, at least one); one more is answered
  // 503 "busy" with Retry-After at once, before its guards, and its connection closes.
  std::size_t maxPulledBodies = 0;
  // Requests whose handler cannot block (no database, no agent, no streaming: /health) are
  // answered on the I/O thread without the hand-off to a worker.
  std::function<bool(const Request&)> inlineRequest;
  // Threads that run handlers; more requests at once wait for one (main: HTTP_WORKERS).
  std::size_t maxWorkers = kDefaultHTTPWorkers;
  // Handlers running at once, not counting those in a long wait (an agent call, a slow
  // client: see RequestScope::release); more wait their turn, and a worker that finishes one
  // starts the next without a hand-off. Sized to the connections the database pool keeps,
  // so requests do not queue inside it. 0: no limit.
  std::size_t maxActiveRequests = 0;
  // A request waits this long at most for a turn, then runs anyway: handlers that keep their
  // turn long (many statements, no long wait) do not stall the requests behind them.
  std::chrono::milliseconds admitWait{50};
  int ioThreads = 2;
  // Connections open at once, of one client address (an IPv6 address by its /64) and of all
  // together: past an address's bound its new connection is closed at once; with all taken,
  // a new one closes a connection of the address holding the most that waits for a request
  // (between or before requests), for the rest of its head or on a slow client (below), or
  // is closed itself when none does. 0: no bound. Addresses for which `connectionBoundExempt`
  // is true (trusted proxies: they carry many clients) have only the bound of all.
  std::size_t maxConnectionsPerAddress = 256;
  std::size_t maxConnections = 16384;
  std::function<bool(const std::string& address)> connectionBoundExempt;
  // With all taken, a connection whose request body arrives or whose answer is read slower
  // than `minTransferRate` (bytes a second) gives way as well, after the idle ones of its
  // address. Counted only while the connection waits on its client (a read of the body or
  // a write of the answer under way), by the injectable clock: each byte moved buys
  // 1/minTransferRate s; a body or an answer begins with `transferWindow` of time, and holds
  // at most that much ahead or behind. 0: never.
  std::size_t minTransferRate = 1024;
  std::chrono::milliseconds transferWindow{20'000};
};

inline constexpr std::size_t kDefaultBodyLimit = 10u << 20;

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; fails with "listen tcp <addr>: <cause>".
  Status listen();
  unsigned short port() const;
  // Serves until shutdown() completes; an error means serving failed.
  Status serve();
  // Stops accepting, closes idle connections, waits for requests in progress until
  // `grace` passes. On time-out, cancels the remaining requests, closes their
  // connections and fails with "context deadline exceeded".
  Status shutdown(std::chrono::steady_clock::duration grace);
  // After a shutdown whose grace passed: waits up to `limit` for the cancelled requests'
  // handlers to return and their connections to end. False when one still runs then.
  bool waitClosed(std::chrono::steady_clock::duration limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hd::http
