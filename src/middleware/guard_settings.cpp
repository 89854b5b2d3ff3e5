/*
 * Answers the two guards' settings questions from memory and goes to the database only when a
 * value has expired. Both loaders work alike: a look under the shared lock, a second look under
 * the exclusive one, then the query. They return copies, so a caller holds no lock and no
 * reference into the cache.
 */
#include "middleware/guard_settings.hpp"

#include <shared_mutex>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "middleware/auth.hpp"
#include "middleware/caller_limit.hpp"

namespace hd::middleware {
namespace {

using namespace std::chrono_literals;

// The span in which a cached value may be served, its end excluded. Read at 100 s with a life of
// 60 s, a value is fresh at 100 s and 159 s, but not at 160 s, nor at 99 s after the clock was set
// back.
struct Freshness {
  TimePoint readAt{};
  TimePoint validUntil{};  // the zero time: never read

  bool fresh(TimePoint now) const { return now >= readAt && now < validUntil; }
  void set(TimePoint now, std::chrono::seconds life) {
    readAt = now;
    validUntil = now + life;
  }
};

struct WhitelistCache {
  std::shared_mutex mu;
  IPWhitelistSettings served;
  Freshness life;
  bool loadedOnce = false;
  IPWhitelistSettings lastGood;
};

struct MaintenanceCache {
  std::shared_mutex mu;
  bool on = false;
  Freshness life;
};

WhitelistCache& whitelistCache() {
  static WhitelistCache c;
  return c;
}

MaintenanceCache& maintenanceCache() {
  static MaintenanceCache c;
  return c;
}

}  // namespace

IPWhitelistSettings loadIPWhitelist(const db::DB& database) {
  auto& c = whitelistCache();
  {
    std::shared_lock lk(c.mu);
    if (c.life.fresh(hd::now())) return c.served;
  }
  std::unique_lock lk(c.mu);
  // Another request may have refreshed the cache between the two locks; without this second look
  // everyone who waited would query in turn.
  if (c.life.fresh(hd::now())) return c.served;

  db::DB db = database;
  auto rows = db.query("SELECT key, value FROM panel_settings WHERE key IN ($1, $2)",
                       {std::string("panel_ip_whitelist_enabled"), std::string("panel_ip_whitelist")});
  if (!rows) {
    log::error("failed to load IP whitelist settings", {{"error", rows.error()}});
    if (c.loadedOnce) c.served = c.lastGood;
    c.life.set(hd::now(), 10s);
    return c.served;
  }
  // A missing row leaves its field at the default, so no rows at all mean off with an empty list.
  IPWhitelistSettings s;
  for (const auto& row : *rows) {
    std::string_view key = row[0].c_str();
    std::string value = row[1].is_null() ? std::string() : std::string(row[1].c_str());
    if (key == "panel_ip_whitelist_enabled") s.enabled = value == "true";
    else if (key == "panel_ip_whitelist") s.list = std::move(value);
  }
  // Copy first, move second: the other way round `served` would get a moved-from list.
  c.served = s;
  c.lastGood = std::move(s);
  c.loadedOnce = true;
  c.life.set(hd::now(), 60s);
  return c.served;
}

bool loadMaintenanceMode(const db::DB& database) {
  auto& c = maintenanceCache();
  {
    std::shared_lock lk(c.mu);
    if (c.life.fresh(hd::now())) return c.on;
  }
  std::unique_lock lk(c.mu);
  if (c.life.fresh(hd::now())) return c.on;

  db::DB db = database;
  auto rows = db.query("SELECT value FROM panel_settings WHERE key = $1 LIMIT 1", {std::string("maintenance_mode")});
  // The checks run left to right, so c_str() is reached only with a row whose value is not NULL.
  c.on = rows && !rows->empty() && !(*rows)[0][0].is_null() && std::string_view((*rows)[0][0].c_str()) == "true";
  c.life.set(hd::now(), 30s);
  return c.on;
}

// The locks are taken one after the other and released before the two last calls, so no lock order
// arises here.
void resetGuardCaches() {
  {
    auto& c = whitelistCache();
    std::unique_lock lk(c.mu);
    c.served = {};
    c.life = {};
    c.loadedOnce = false;
    c.lastGood = {};
  }
  {
    auto& c = maintenanceCache();
    std::unique_lock lk(c.mu);
    c.on = false;
    c.life = {};
  }
  resetRefusalCounts();
  resetCallerFamilies();
}

}  // namespace hd::middleware
