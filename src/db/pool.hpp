// PostgreSQL connection pool: at most `maxOpen` connections, at most `maxIdle` kept idle,
// each closed after `maxLifetime`. A caller waits for a free connection up to `maxWait`, then
// fails with kind kPoolBusy (its request answers 503, see core/request_scope.hpp).
// A returned connection goes straight to a waiting caller; once `maxIdle` are open, a caller
// waits up to 50 ms for one to come back before opening another, so a steady load does not
// open and close connections all the time. A connection the server closed while it sat
// idle is replaced before it is handed out. A lease counts as held by the thread that took
// it (core/thread_holds.hpp) until it is given back: no agent call is sent while one is.
#pragma once
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <pqxx/connection>

#include <algorithm>
#include <optional>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/thread_holds.hpp"

namespace hd::db {

struct PoolLimits {
  int maxOpen = 25;
  int maxIdle = 5;
  std::chrono::seconds maxLifetime{300};
  std::chrono::milliseconds maxWait{5'000};
};

// The error kind of a wait for a connection or a hold ticket that ran out.
inline constexpr std::string_view kPoolBusy = "pool busy";
// The error kind of a connection that could not be opened or was lost under a statement;
// noted in the request's scope, whose answer is 503 "database_unavailable" with Retry-After.
inline constexpr std::string_view kConnectionLost = "database connection lost";

// libpq keyword/value text with every value quoted, so no value can add a keyword.
std::string conninfo(const Config& c);
// The session settings every connection of conninfo() asks for (libpq's "options").
inline constexpr std::string_view kSessionOptions = "-c TimeZone=UTC";
std::string quoteConninfoValue(std::string_view v);

class Pool : public std::enable_shared_from_this<Pool> {
  struct Slot {
    std::unique_ptr<pqxx::connection> conn;
    std::chrono::steady_clock::time_point born;
    std::unordered_map<std::string, std::string> prepared;  // statement text -> name
  };

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    pqxx::connection& operator*() const { return *slot_.conn; }
    pqxx::connection* operator->() const { return slot_.conn.get(); }
    // Drops the connection instead of returning it (after a protocol or I/O failure).
    void discard() { discard_ = true; }
    // Statements prepared on this connection, by text; they live as long as it does.
    std::unordered_map<std::string, std::string>& prepared() { return slot_.prepared; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> p, Slot s) : pool_(std::move(p)), slot_(std::move(s)), held_(std::in_place) {}
    void release();
    std::shared_ptr<Pool> pool_;
    Slot slot_;
    std::optional<holds::Held> held_;
    bool discard_ = false;
  };

  // Opens the first connection at once, so an unreachable server fails here.
  static Result<std::shared_ptr<Pool>> open(std::string conninfo, PoolLimits limits = {});

  Result<Lease> acquire();
  // The text the pool opens its connections with.
  const std::string& conninfo() const { return conninfo_; }

  // A transaction that holds its connection while it waits in PostgreSQL's lock queue (a
  // claim) holds one of these. At most half the connections are so held, so such holders,
  // each taking at most one more connection meanwhile, never leave the pool without one.
  class HoldTicket {
   public:
    HoldTicket() = default;
    HoldTicket(HoldTicket&& o) noexcept : pool_(std::move(o.pool_)) {}
    HoldTicket& operator=(HoldTicket&& o) noexcept {
      if (this != &o) {
        HoldTicket gone(std::move(*this));
        pool_ = std::move(o.pool_);
      }
      return *this;
    }
    ~HoldTicket();

   private:
    friend class Pool;
    explicit HoldTicket(std::shared_ptr<Pool> p) : pool_(std::move(p)) {}
    std::shared_ptr<Pool> pool_;
  };
  // A ticket at once, or nullopt when all are held.
  std::optional<HoldTicket> tryHoldTicket();
  // Waits for one until `deadline`; kPoolBusy then.
  Result<HoldTicket> holdTicket(std::chrono::steady_clock::time_point deadline);
  std::chrono::milliseconds maxWait() const { return limits_.maxWait; }
  int holdTickets() const { return std::max(1, (limits_.maxOpen - 1) / 2); }

  struct Stats {
    int open;
    int idle;
    std::int64_t opened;  // connections opened since the pool was made
    int waiting;          // callers waiting for a connection right now
  };
  Stats stats() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    std::optional<Slot> slot;  // a returned connection handed over
    bool poked = false;        // a connection was closed: there may be room to open one
  };

  Pool(std::string conninfo, PoolLimits limits) : conninfo_(std::move(conninfo)), limits_(limits) {}
  Result<Slot> connect();
  void giveBack(Slot s, bool discard);
  bool usable(const Slot& s, std::chrono::steady_clock::time_point now) const;
  void closeLocked(std::unique_lock<std::mutex>& lk, Slot s);
  void pokeWaiter();

  std::string conninfo_;
  PoolLimits limits_;
  std::mutex ticketMu_;
  std::condition_variable ticketCv_;
  int ticketsHeld_ = 0;
  mutable std::mutex mu_;
  std::deque<Slot> idle_;
  std::deque<Waiter*> waiters_;
  int open_ = 0;
  std::int64_t opened_ = 0;
  static constexpr std::chrono::milliseconds kReturnWait{50};
};

using PoolPtr = std::shared_ptr<Pool>;

}  // namespace hd::db
