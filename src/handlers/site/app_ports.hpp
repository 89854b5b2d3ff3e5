// Ports of application sites (Node.js, Python), process-wide. One lock serialises the
// choices; a port handed out stays held, so no concurrent creation or update picks it too,
// until its PortHold is dropped, which the caller does once the row carrying the port is
// written (or given up).
//
//   auto hold = appPorts().next(db);            // lowest free port from 3001
//   site.AppPort = hold.port();  insert(site);  // hold released at the end of the scope
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::handlers {

class AppPortAllocator;

class PortHold {
 public:
  PortHold() = default;
  PortHold(AppPortAllocator* owner, std::int64_t port) : owner_(owner), port_(port) {}
  PortHold(PortHold&& o) noexcept : owner_(o.owner_), port_(o.port_) { o.owner_ = nullptr; }
  PortHold& operator=(PortHold&& o) noexcept;
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  ~PortHold() { release(); }

  std::int64_t port() const { return port_; }
  void release();

 private:
  AppPortAllocator* owner_ = nullptr;
  std::int64_t port_ = 0;
};

// Whether `port` is one a managed server's own services listen on (FTP with its passive
// range, SSH, mail, DNS, web, MariaDB, PostgreSQL, Redis, PHP-FPM, the DNS server's API,
// the spam filter, memcached, ManageSieve, the DKIM milter, the mail content filter,
// monitoring, 8080, the agent's default 50000) or the port of a stored agent address: an
// application's virtual host there would sit in front of them. Fails only when the servers
// cannot be read.
Result<bool> isReservedAppPort(db::Session& db, std::int64_t port);

// What a claim of a chosen port gave: the hold, or why the port cannot be had (outside
// 3001-65534 or reserved: Unfit; another site's or held by a concurrent choice: Taken).
struct PortClaim {
  enum class Outcome { Held, Unfit, Taken };
  Outcome outcome = Outcome::Unfit;
  PortHold hold;
};

class AppPortAllocator {
 public:
  // The lowest port from 3001 through 65534 that no site carries, no hold keeps and no
  // server service uses (isReservedAppPort); 3001 when every one is taken. A failed read of
  // the sites' ports counts as none in use.
  PortHold next(db::Session& db);
  // Holds `port` when it lies in 3001-65534, is not reserved, and no site but
  // `exceptSiteID` carries it (on any server: ports stay unique, so a site can move) and no
  // hold keeps it. `anyPort`: an administrator's choice, any port 1-65535 that is not
  // reserved. Fails only when the sites or servers cannot be read.
  Result<PortClaim> claim(db::Session& db, std::int64_t port, std::uint64_t exceptSiteID = 0, bool anyPort = false);

 private:
  friend class PortHold;
  void free(std::int64_t port);

  std::mutex mu_;
  std::multiset<std::int64_t> held_;
};

// The process-wide allocator.
AppPortAllocator& appPorts();

}  // namespace hd::handlers
