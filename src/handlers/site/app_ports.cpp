#include "handlers/site/app_ports.hpp"

#include <charconv>
#include <iterator>
#include <unordered_set>

#include "handlers/site/site_rules.hpp"

namespace hd::handlers {
namespace {

constexpr std::int64_t kAppPortServerServices[] = {21,  22,  25,  53,   80,   110,  143,  443,  465,
                                                   587, 993, 995, 3306, 5432, 6379, 8080, 50000};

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

Result<std::unordered_set<std::int64_t>> appPortsReserved(db::Session& db) {
  std::unordered_set<std::int64_t> out(std::begin(kAppPortServerServices), std::end(kAppPortServerServices));
  auto rows = db.query("SELECT agent_url FROM servers");
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows)
    if (auto p = appPortOfAgentURL(row[0].is_null() ? "" : row[0].c_str()); p > 0) out.insert(p);
  return out;
}

}  // namespace

Result<bool> isReservedAppPort(db::Session& db, std::int64_t port) {
  auto reserved = appPortsReserved(db);
  if (!reserved) return std::unexpected(reserved.error());
  return reserved->contains(port);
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
  if (auto reserved = appPortsReserved(db))
    used.insert(reserved->begin(), reserved->end());
  else
    used.insert(std::begin(kAppPortServerServices), std::end(kAppPortServerServices));
  std::int64_t port = siterules::kFirstAppPort;
  for (std::int64_t p = siterules::kFirstAppPort; p <= siterules::kLastAppPort; ++p) {
    if (!used.contains(p) && !held_.contains(p)) {
      port = p;
      break;
    }
  }
  held_.insert(port);
  return PortHold(this, port);
}

Result<std::optional<PortHold>> AppPortAllocator::claim(db::Session& db, std::int64_t port,
                                                         std::uint64_t exceptSiteID) {
  if (port < siterules::kFirstAppPort || port > siterules::kLastAppPort) return std::optional<PortHold>();
  auto reserved = isReservedAppPort(db, port);
  if (!reserved) return std::unexpected(reserved.error());
  if (*reserved) return std::optional<PortHold>();
  std::lock_guard lk(mu_);
  if (held_.contains(port)) return std::optional<PortHold>();
  auto n = db.count<models::Site>(db::where("app_port = $1 AND id <> $2", port, exceptSiteID));
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return std::optional<PortHold>();
  held_.insert(port);
  return std::optional<PortHold>(PortHold(this, port));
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
