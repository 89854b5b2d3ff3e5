#include "services/traffic_worker.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "db/id_batches.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/server_fanout.hpp"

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

// Sites are read a batch at a time, every subscription's sites in one batch, so each batch's
// sums are complete and stored before the next is read: a run holds one batch whatever the
// site count.
constexpr std::size_t kTrafficBatch = 1000;

struct trafficSite {
  std::uint64_t id = 0, subscription = 0, server = 0;
  std::string username;
};

Result<std::vector<trafficSite>> trafficSites(db::DB& db, const std::string& sql, const db::Params& params) {
  auto rows = db.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<trafficSite> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back({r[0].as<std::uint64_t>(), r[1].as<std::uint64_t>(0), r[2].as<std::uint64_t>(0), r[3].c_str()});
  return out;
}

constexpr std::string_view kSiteColumns = "SELECT id, COALESCE(subscription_id, 0), server_id, linux_username FROM sites ";

// One run's reading of the active sites: first those of no subscription (subscription_id 0
// or none) by id, then the others by subscription id, a batch ending with the last of its
// subscription's sites. Empty once every site was read.
class trafficSiteBatches {
 public:
  explicit trafficSiteBatches(db::DB& db) : db_(db) {}

  Result<std::vector<trafficSite>> next() {
    if (!pastNoSubscription_) {
      auto batch = trafficSites(db_,
                                std::string(kSiteColumns) +
                                    "WHERE active AND (subscription_id = 0 OR subscription_id IS NULL) AND id > $1 "
                                    "ORDER BY id LIMIT " + std::to_string(kTrafficBatch),
                                {db::toValue(lastID_)});
      if (!batch) return batch;
      if (batch->size() == kTrafficBatch) {
        lastID_ = batch->back().id;
        return batch;
      }
      pastNoSubscription_ = true;
      if (!batch->empty()) return batch;
    }
    if (done_) return std::vector<trafficSite>{};
    auto batch = trafficSites(db_,
                              std::string(kSiteColumns) + "WHERE active AND subscription_id > $1 "
                                                          "ORDER BY subscription_id, id LIMIT " +
                                  std::to_string(kTrafficBatch),
                              {db::toValue(lastSubscription_)});
    if (!batch) return batch;
    if (batch->size() < kTrafficBatch) {
      done_ = true;
      return batch;
    }
    // The last subscription's sites may go on past the batch: all of them, read on their own.
    lastSubscription_ = batch->back().subscription;
    std::erase_if(*batch, [&](const trafficSite& s) { return s.subscription == lastSubscription_; });
    auto rest = trafficSites(db_, std::string(kSiteColumns) + "WHERE active AND subscription_id = $1 ORDER BY id",
                             {db::toValue(lastSubscription_)});
    if (!rest) return rest;
    batch->insert(batch->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
    return batch;
  }

 private:
  db::DB& db_;
  bool pastNoSubscription_ = false, done_ = false;
  std::uint64_t lastID_ = 0, lastSubscription_ = 0;
};

// One batch: each site's server resolved (once per server and run), the sites of one server
// asked one after the other, the servers side by side; the sums of the subscriptions of
// which a site answered. Nothing when the run was stopped meanwhile.
std::optional<std::map<std::uint64_t, perSub>> collectBatchTraffic(
    const std::vector<trafficSite>& sites, agent::Resolver& resolver,
    std::unordered_map<std::uint64_t, Result<agent::ClientPtr>>& clients, const CancelToken& cancel) {
  std::vector<trafficSite> placed;
  for (const auto& site : sites) {
    if (site.server == 0) {
      log::warn("traffic worker: site has no server_id", {{"site_id", site.id}});
      continue;
    }
    auto it = clients.find(site.server);
    if (it == clients.end()) it = clients.emplace(site.server, resolver.ForServer(site.server)).first;
    if (!it->second) {
      log::warn("traffic worker: resolve agent",
                {{"site_id", site.id}, {"server_id", site.server}, {"error", it->second.error()}});
      continue;
    }
    placed.push_back(site);
  }
  std::mutex mu;
  std::map<std::uint64_t, perSub> sums;
  const auto groups = groupByServer(placed, [](const trafficSite& s) { return s.server; });
  sideBySide(groups.size(), FanoutWidth{}, [&](std::size_t g) {
    ServerPass pass(cancel, "traffic worker", placed[groups[g].front()].server);
    for (std::size_t i : groups[g]) {
      if (!pass.open()) return;
      const auto& site = placed[i];
      const auto& client = *clients.at(site.server);
      auto t = client->GetTraffic(cancel.withTimeout(kTrafficCallTimeout), site.username);
      if (!t) {
        if (cancel.cancelled()) return;
        log::warn("traffic worker: agent GetTraffic failed",
                  {{"site_id", site.id}, {"username", site.username}, {"error", t.error()}});
        pass.failed(t.error());
        continue;
      }
      std::lock_guard lk(mu);
      auto& s = sums[site.subscription];
      s.outbound = addSaturating(s.outbound, t->OutboundBytes);
      s.inbound = addSaturating(s.inbound, t->InboundBytes);
      s.requests = addSaturating(s.requests, t->Requests);
    }
  });
  if (cancel.cancelled()) return std::nullopt;
  return sums;
}

void collectAndEnforce(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel) {
  const auto started = std::chrono::steady_clock::now();
  TimePoint today = utcDayStart(hd::now());
  std::unordered_map<std::uint64_t, Result<agent::ClientPtr>> clients;  // one lookup per server and run
  trafficSiteBatches batches(db);
  std::int64_t siteCount = 0, subscriptionCount = 0;
  // The sites of no subscription come first, in as many batches as they fill: their sums
  // are stored once all are read.
  std::optional<perSub> unsubscribed;
  for (;;) {
    auto batch = batches.next();
    if (!batch) {
      log::error("traffic worker: load sites", {{"error", batch.error()}});
      return;
    }
    if (batch->empty()) break;
    siteCount += static_cast<std::int64_t>(batch->size());
    auto sums = collectBatchTraffic(*batch, resolver, clients, cancel);
    if (!sums) return;
    for (const auto& [subID, s] : *sums) {
      if (subID != 0) {
        storeDay(db, subID, today, s);
        ++subscriptionCount;
        continue;
      }
      if (!unsubscribed) unsubscribed.emplace();
      unsubscribed->outbound = addSaturating(unsubscribed->outbound, s.outbound);
      unsubscribed->inbound = addSaturating(unsubscribed->inbound, s.inbound);
      unsubscribed->requests = addSaturating(unsubscribed->requests, s.requests);
    }
  }
  if (unsubscribed) {
    storeDay(db, 0, today, *unsubscribed);
    ++subscriptionCount;
  }
  enforceTrafficLimits(db);
  log::info("traffic worker: run completed",
            {{"sites", siteCount},
             {"subscriptions", subscriptionCount},
             {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()}});
}

struct limitedSub {
  std::uint64_t id = 0;
  std::string username;
  std::int64_t maxTrafficGB = 0;
  std::string policy;
};

void enforceOne(db::DB& db, const limitedSub& sub, std::int64_t used) {
  if (!overTrafficLimit(used, sub.maxTrafficGB)) return;
  double usageGB = static_cast<double>(used) / static_cast<double>(kTrafficGB);
  if (sub.policy == "block") {
    // Only a row that is still active is suspended (the disk check may have done it meanwhile).
    auto n = db.updateFieldsWhere<models::Subscription>(db::where("id = $1 AND status = $2", sub.id, "active"),
                                                        {{"status", "suspended"}});
    if (!n) {
      log::error("traffic enforcement: suspend subscription", {{"subscription_id", sub.id}, {"error", n.error()}});
      return;
    }
    if (*n == 0) return;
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
  // A batch of subscriptions at a time by id, each with the month's outbound bytes of the
  // batch in one query; no upper date bound, as rows of a later day than today cannot be
  // written by the worker.
  auto walk = db::walkByID(
      db, "SELECT s.id, s.linux_username, p.max_traffic_gb, p.overuse_policy FROM subscriptions s "
          "JOIN packages p ON p.id = s.package_id", "s.id", "s.status = $1 AND p.max_traffic_gb > 0",
      {std::string("active")}, [&](const pqxx::result& rows) -> Status {
        std::vector<limitedSub> subs;
        std::vector<std::uint64_t> ids;
        subs.reserve(rows.size());
        for (const auto& r : rows) {
          subs.push_back({r[0].as<std::uint64_t>(), r[1].c_str(), r[2].as<std::int64_t>(), r[3].c_str()});
          ids.push_back(subs.back().id);
        }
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
          enforceOne(db, sub, found == sums.end() ? 0 : found->second);
        }
        return ok();
      });
  if (!walk) log::error("traffic enforcement: load subscriptions", {{"error", walk.error()}});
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
