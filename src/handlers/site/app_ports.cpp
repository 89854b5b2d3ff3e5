#include "handlers/site/app_ports.hpp"

#include <charconv>
#include <iterator>
#include <unordered_set>

#include "handlers/site/site_rules.hpp"

namespace hd::handlers {
namespace {

struct appPortRange {
  std::int64_t first, last;
};

// Ports a managed server's own services listen on, locally or outside. An application's
// virtual host proxies the customer's domain to 127.0.0.1:<port>, so any of them would be
// served to the world under that domain (an FTP passive port: another tenant's transfer).
constexpr appPortRange kAppPortServerServices[] = {
    {21, 22},        // FTP, SSH
    {25, 25},        // SMTP
    {53, 53},        // DNS
    {80, 80},        // HTTP
    {110, 110},      // POP3
    {143, 143},      // IMAP
    {443, 443},      // HTTPS
    {465, 465},      // SMTPS
    {587, 587},      // submission
    {993, 993},      // IMAPS
    {995, 995},      // POP3S
    {3306, 3306},    // MariaDB
    {4190, 4190},    // ManageSieve
    {5432, 5432},    // PostgreSQL
    {6379, 6379},    // Redis
    {8080, 8080},    // the web server's second port
    {8081, 8081},    // the DNS server's API
    {8891, 8891},    // DKIM milter
    {9000, 9000},    // PHP-FPM
    {10024, 10025},  // mail content filter and its return
    {11211, 11211},  // memcached
    {11332, 11334},  // spam filter: milter, worker, controller
    {19999, 19999},  // monitoring
    {40000, 40100},  // FTP passive ports
    {50000, 50000},  // the agent's default
};

bool appPortOfServerService(std::int64_t port) {
  for (const auto& r : kAppPortServerServices)
    if (port >= r.first && port <= r.last) return true;
  return false;
}

// The explicit port of an agent address ("https://host:50001/..."); 0 without one.
std::int64_t appPortOfAgentURL(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (auto bracket = url.rfind(']'); bracket != std::string_view::npos) url.remove_prefix(bracket + 1);
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::int64_t port = 0;
  auto digits = url.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

// The ports of the stored agent addresses.
Result<std::unordered_set<std::int64_t>> appPortsOfAgents(db::Session& db) {
  std::unordered_set<std::int64_t> out;
  auto rows = db.query("SELECT agent_url FROM servers");
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows)
    if (auto p = appPortOfAgentURL(row[0].is_null() ? "" : row[0].c_str()); p > 0) out.insert(p);
  return out;
}

}  // namespace

Result<bool> isReservedAppPort(db::Session& db, std::int64_t port) {
  if (appPortOfServerService(port)) return true;
  auto agents = appPortsOfAgents(db);
  if (!agents) return std::unexpected(agents.error());
  return agents->contains(port);
}

PortHold& PortHold::operator=(PortHold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    port_ = o.port_;
    o.owner_ = nullptr;
  }
  return *this;
}

void PortHold::release() {
  if (owner_) owner_->free(port_);
  owner_ = nullptr;
}

PortHold AppPortAllocator::next(db::Session& db) {
  std::lock_guard lk(mu_);
  std::unordered_set<std::int64_t> used;
  if (auto rows = db.query("SELECT DISTINCT app_port FROM sites WHERE app_port > 0"))
    for (const auto& row : *rows) used.insert(row[0].as<std::int64_t>());
  if (auto agents = appPortsOfAgents(db)) used.insert(agents->begin(), agents->end());
  std::int64_t port = siterules::kFirstAppPort;
  for (std::int64_t p = siterules::kFirstAppPort; p <= siterules::kLastAppPort; ++p) {
    if (!used.contains(p) && !held_.contains(p) && !appPortOfServerService(p)) {
      port = p;
      break;
    }
  }
  held_.insert(port);
  return PortHold(this, port);
}

Result<PortClaim> AppPortAllocator::claim(db::Session& db, std::int64_t port, std::uint64_t exceptSiteID,
                                          bool anyPort) {
  using enum PortClaim::Outcome;
  const std::int64_t first = anyPort ? 1 : siterules::kFirstAppPort, last = anyPort ? 65535 : siterules::kLastAppPort;
  if (port < first || port > last) return PortClaim{Unfit, {}};
  auto reserved = isReservedAppPort(db, port);
  if (!reserved) return std::unexpected(reserved.error());
  if (*reserved) return PortClaim{Unfit, {}};
  std::lock_guard lk(mu_);
  if (held_.contains(port)) return PortClaim{Taken, {}};
  auto n = db.count<models::Site>(db::where("app_port = $1 AND id <> $2", port, exceptSiteID));
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return PortClaim{Taken, {}};
  held_.insert(port);
  return PortClaim{Held, PortHold(this, port)};
}

void AppPortAllocator::free(std::int64_t port) {
  std::lock_guard lk(mu_);
  if (auto it = held_.find(port); it != held_.end()) held_.erase(it);
}

AppPortAllocator& appPorts() {
  static AppPortAllocator allocator;
  return allocator;
}

}  // namespace hd::handlers
