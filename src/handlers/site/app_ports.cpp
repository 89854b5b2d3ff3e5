#include "handlers/site/app_ports.hpp"

#include <unordered_set>

#include "handlers/site/site_rules.hpp"

namespace hd::handlers {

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
