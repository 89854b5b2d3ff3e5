#include "services/traffic_worker.hpp"

#include <limits>
#include <optional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::services {
namespace {

constexpr std::chrono::seconds kTrafficCallTimeout{30};

struct perSub {
  std::int64_t outbound = 0;
  std::int64_t inbound = 0;
  std::int64_t requests = 0;
};

// Agents report per period; a run's sum saturates rather than wrapping.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The sums of one run, or nothing when the run ended early (site list failed, stopped).
std::optional<std::map<std::uint64_t, perSub>> collectSiteTraffic(db::DB& db, agent::Resolver& resolver,
                                                                  const CancelToken& cancel) {
  auto sites = db.list<models::Site>(db::where("active = $1", true));
  if (!sites) {
    log::error("traffic worker: load sites", {{"error", sites.error()}});
    return std::nullopt;
  }
  std::unordered_map<std::uint64_t, Result<agent::ClientPtr>> clients;  // one lookup per server and run
  std::map<std::uint64_t, perSub> sums;
  for (const auto& site : *sites) {
    if (cancel.cancelled()) return std::nullopt;
    if (site.ServerID == 0) {
      log::warn("traffic worker: site has no server_id", {{"site_id", site.ID}});
      continue;
    }
    auto it = clients.find(site.ServerID);
    if (it == clients.end()) it = clients.emplace(site.ServerID, resolver.ForServer(site.ServerID)).first;
    if (!it->second) {
      log::warn("traffic worker: resolve agent",
                {{"site_id", site.ID}, {"server_id", site.ServerID}, {"error", it->second.error()}});
      continue;
    }
    auto t = (*it->second)->GetTraffic(cancel.withTimeout(kTrafficCallTimeout), site.LinuxUsername);
    if (!t) {
      if (cancel.cancelled()) return std::nullopt;
      log::warn("traffic worker: agent GetTraffic failed",
                {{"site_id", site.ID}, {"username", site.LinuxUsername}, {"error", t.error()}});
      continue;
    }
    auto& s = sums[site.SubscriptionID];
    s.outbound = addSaturating(s.outbound, t->OutboundBytes);
    s.inbound = addSaturating(s.inbound, t->InboundBytes);
    s.requests = addSaturating(s.requests, t->Requests);
  }
  return sums;
}

// The day's row takes the sums. Only a lookup that finds no row inserts: inserting after a
// failed lookup could add a second row for the day, which the month's sum would count twice.
void storeDay(db::DB& db, std::uint64_t subID, TimePoint today, const perSub& s) {
  auto row = db.first<models::TrafficRecord>(db::where("subscription_id = $1 AND date = $2", subID, today));
  if (!row && !row.error().is(db::kNotFound)) {
    log::error("traffic worker: update record", {{"subscription_id", subID}, {"error", row.error()}});
    return;
  }
  if (!row) {
    models::TrafficRecord rec;
    rec.SubscriptionID = subID;
    rec.Date = today;
    rec.InboundBytes = s.inbound;
    rec.OutboundBytes = s.outbound;
    rec.Requests = s.requests;
    if (auto st = db.insert(rec); !st) {
      log::error("traffic worker: create record", {{"subscription_id", subID}, {"error", st.error()}});
      return;
    }
  } else {
    auto n = db.updateColumns<models::TrafficRecord>(
        row->ID, {{"inbound_bytes", s.inbound}, {"outbound_bytes", s.outbound}, {"requests", s.requests}});
    if (!n) {
      log::error("traffic worker: update record", {{"subscription_id", subID}, {"error", n.error()}});
      return;
    }
  }
  log::info("traffic data collected",
            {{"subscription_id", subID}, {"outbound_bytes", s.outbound}, {"requests", s.requests}});
}

void collectAndEnforce(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel) {
  TimePoint today = utcDayStart(hd::now());
  auto sums = collectSiteTraffic(db, resolver, cancel);
  if (!sums) return;
  for (const auto& [subID, s] : *sums) storeDay(db, subID, today, s);
  enforceTrafficLimits(db);
}

struct limitedSub {
  std::uint64_t id = 0;
  std::string username;
  std::int64_t maxTrafficGB = 0;
  std::string policy;
};

}  // namespace

TimePoint utcDayStart(TimePoint t) {
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::floor<std::chrono::days>(t));
}

TimePoint utcMonthStart(TimePoint t) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return std::chrono::sys_days(d.year() / d.month() / 1);
}

TimePoint utcNextMonthStart(TimePoint t) {
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  auto ym = d.year() / d.month() + std::chrono::months(1);
  return std::chrono::sys_days(ym / 1);
}

bool overTrafficLimit(std::int64_t outboundBytes, std::int64_t maxTrafficGB) {
  if (maxTrafficGB <= 0) return false;
  if (maxTrafficGB > std::numeric_limits<std::int64_t>::max() / kTrafficGB) return false;
  return outboundBytes > maxTrafficGB * kTrafficGB;
}

void enforceTrafficLimits(db::DB& db) {
  TimePoint monthStart = utcMonthStart(hd::now());
  auto rows = db.query(
      "SELECT s.id, s.linux_username, p.max_traffic_gb, p.overuse_policy FROM subscriptions s "
      "JOIN packages p ON p.id = s.package_id WHERE s.status = $1 AND p.max_traffic_gb > 0 ORDER BY s.id",
      {std::string("active")});
  if (!rows) {
    log::error("traffic enforcement: load subscriptions", {{"error", rows.error()}});
    return;
  }
  std::vector<limitedSub> subs;
  std::vector<std::uint64_t> ids;
  subs.reserve(rows->size());
  for (const auto& r : *rows) {
    subs.push_back({r[0].as<std::uint64_t>(), r[1].c_str(), r[2].as<std::int64_t>(), r[3].c_str()});
    ids.push_back(subs.back().id);
  }
  if (subs.empty()) return;

  // The month's outbound bytes of all of them at once; no upper date bound, as rows of a
  // later day than today cannot be written by the worker.
  auto sumRows = db.query(
      "SELECT subscription_id, LEAST(SUM(outbound_bytes), 9223372036854775807)::bigint FROM traffic_records "
      "WHERE date >= $1 AND subscription_id = ANY($2::bigint[]) GROUP BY subscription_id",
      {monthStart, db::idArray(ids)});
  std::unordered_map<std::uint64_t, std::int64_t> sums;
  if (sumRows)
    for (const auto& r : *sumRows) sums[r[0].as<std::uint64_t>()] = r[1].as<std::int64_t>();

  for (const auto& sub : subs) {
    if (!sumRows) {
      log::error("traffic enforcement: sum traffic", {{"subscription_id", sub.id}, {"error", sumRows.error()}});
      continue;
    }
    auto found = sums.find(sub.id);
    std::int64_t used = found == sums.end() ? 0 : found->second;
    if (!overTrafficLimit(used, sub.maxTrafficGB)) continue;
    double usageGB = static_cast<double>(used) / static_cast<double>(kTrafficGB);
    if (sub.policy == "block") {
      // Only a row that is still active is suspended (the disk check may have done it meanwhile).
      auto n = db.updateFieldsWhere<models::Subscription>(db::where("id = $1 AND status = $2", sub.id, "active"),
                                                          {{"status", "suspended"}});
      if (!n) {
        log::error("traffic enforcement: suspend subscription", {{"subscription_id", sub.id}, {"error", n.error()}});
        continue;
      }
      if (*n == 0) continue;
      log::warn("subscription suspended due to traffic overuse", {{"subscription_id", sub.id},
                                                                   {"username", sub.username},
                                                                   {"usage_gb", usageGB},
                                                                   {"limit_gb", sub.maxTrafficGB}});
    } else if (sub.policy == "notify") {
      log::warn("subscription traffic quota exceeded (notify policy)", {{"subscription_id", sub.id},
                                                                        {"username", sub.username},
                                                                        {"usage_gb", usageGB},
                                                                        {"limit_gb", sub.maxTrafficGB}});
    }
  }
}

void runTrafficCollection(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel) {
  try {
    collectAndEnforce(db, resolver, cancel);
  } catch (const std::exception& e) {
    log::error("traffic worker panic", {{"recover", e.what()}});
  } catch (...) {
    log::error("traffic worker panic", {{"recover", "unknown exception"}});
  }
}

void StartTrafficWorker(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver) {
  if (!resolver) {
    log::warn("traffic worker: no agent resolver configured, skipping");
    return;
  }
  log::info("traffic worker started");
  workers.add({"traffic worker", std::chrono::nanoseconds::zero(), kTrafficPeriod,
               [db, resolver](const CancelToken& cancel) mutable { runTrafficCollection(db, *resolver, cancel); }});
}

}  // namespace hd::services
