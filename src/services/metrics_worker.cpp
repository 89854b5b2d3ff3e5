/*
 * Gathers figures from the agents and stores them in the database, in two independent periodic
 * jobs. collectAllMetrics walks the active servers and upserts one row for each that answers.
 * collectDiskUsage pages through active subscriptions, groups a page by server, asks the agents in
 * parallel, stores the usage and then applies the quota policy. StartMetricsWorker registers both
 * with the scheduler. The jobs share no state in memory beyond the resolver, and both watch the
 * cancel token between items.
 */
#include "services/metrics_worker.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "models/hosting.hpp"
#include "services/quota.hpp"
#include "services/server_fanout.hpp"

namespace hd::services {
namespace {

constexpr std::chrono::seconds kMetricsCallTimeout{30};
// Server disks are stored in decimal gigabytes, while a subscription's usage is divided by kMiB;
// the two figures do not share a unit.
constexpr double kDecimalGB = 1e9;
constexpr std::int64_t kMiB = 1 << 20;

struct chosenDisk {
  double usagePct = 0;
  std::int64_t totalBytes = 0;
  std::int64_t freeBytes = 0;
};

// The root file system, unless a larger disk is listed after it: a disk is taken when it
// is mounted at "/" or is larger than the one taken so far, and the last one taken wins.
chosenDisk chooseMetricsDisk(const std::vector<agent::SystemDisk>& disks) {
  chosenDisk out;
  for (const auto& d : disks) {
    // Order matters: "/" with 50 GB followed by "/data" with 200 GB gives "/data", but in the
    // reverse order "/" is taken last and wins.
    if (d.MountPoint == "/" || d.TotalBytes > out.totalBytes) out = {d.UsagePct, d.TotalBytes, d.FreeBytes};
  }
  return out;
}

// Subscriptions per server, in every status, from one grouped count; empty when it fails.
std::unordered_map<std::uint64_t, std::int64_t> subscriptionsPerServer(db::DB& db) {
  std::unordered_map<std::uint64_t, std::int64_t> out;
  auto rows = db.query("SELECT server_id, count(*) FROM subscriptions WHERE server_id IS NOT NULL GROUP BY server_id");
  if (!rows) return out;
  for (const auto& r : *rows) out[r[0].as<std::uint64_t>()] = r[1].as<std::int64_t>();
  return out;
}

}  // namespace

void collectAllMetrics(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel) {
  auto servers = db.list<models::Server>(db::where("active = $1", true));
  if (!servers) {
    log::warn("metrics worker: failed to list servers", {{"error", servers.error()}});
    return;
  }
  // Counted once before the loop, so the run needs no counting query per server.
  auto counts = subscriptionsPerServer(db);
  for (const auto& srv : *servers) {
    if (cancel.cancelled()) return;
    auto client = resolver.ForServer(srv.ID);
    if (!client) {
      log::warn("metrics worker: failed to resolve agent", {{"server", srv.Name}, {"error", client.error()}});
      continue;
    }
    auto m = (*client)->GetSystemMetrics(cancel.withTimeout(kMetricsCallTimeout));
    if (!m) {
      // A call that failed because the run was cancelled ends the run without a warning about the
      // server.
      if (cancel.cancelled()) return;
      log::warn("metrics worker: failed to get metrics", {{"server", srv.Name}, {"error", m.error()}});
      continue;
    }
    auto disk = chooseMetricsDisk(m->Disk);
    models::ServerMetrics row;
    row.ServerID = srv.ID;
    row.CPUUsagePct = m->CPU.UsagePct;
    row.MemoryUsagePct = m->Memory.UsagePct;
    row.DiskUsagePct = disk.usagePct;
    row.DiskTotalGB = static_cast<double>(disk.totalBytes) / kDecimalGB;
    row.DiskFreeGB = static_cast<double>(disk.freeBytes) / kDecimalGB;
    auto n = counts.find(srv.ID);
    // The grouped query returns no row for a server without subscriptions, so a missing key means
    // 0.
    row.AccountCount = n == counts.end() ? 0 : n->second;
    row.Load1 = m->Load.Load1;
    row.CollectedAt = hd::now();
    // The next run writes the row again; a failed write is not reported.
    (void)db.upsert(row, "server_id",
                    {"cpu_usage_pct", "memory_usage_pct", "disk_usage_pct", "disk_total_gb", "disk_free_gb",
                     "account_count", "load1", "collected_at"});
  }
}

void collectDiskUsage(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel) {
  // Active subscriptions a batch at a time by id: the run's memory does not grow with them.
  // Each server is resolved once per run; the subscriptions of one server are asked one
  // after the other, different servers side by side.
  constexpr std::size_t kBatch = 1000;
  struct item {
    std::uint64_t id = 0, server = 0;
    std::string username;
  };
  // Failed lookups are kept as well, so an unreachable server is not resolved again for each of
  // its subscriptions. The map is filled before the parallel part, which only reads it.
  std::unordered_map<std::uint64_t, Result<agent::ClientPtr>> clients;
  std::int64_t seen = 0;
  for (std::uint64_t last = 0;;) {
    // Pages by id and not by offset: 2500 rows come as 1000, 1000 and 500, and the short page ends
    // the loop. Rows added or removed meanwhile do not shift the next page.
    auto rows = db.query("SELECT id, COALESCE(server_id, 0), linux_username FROM subscriptions "
                         "WHERE status = $1 AND id > $2 ORDER BY id LIMIT " + std::to_string(kBatch),
                         {std::string("active"), last});
    if (!rows) {
      log::warn("disk usage worker: failed to list subscriptions", {{"error", rows.error()}});
      return;
    }
    if (rows->empty()) break;
    seen += static_cast<std::int64_t>(rows->size());
    // Taken from the last row read, before filtering, so skipped rows still move the cursor
    // forward.
    last = (*rows)[rows->size() - 1][0].as<std::uint64_t>();
    std::vector<item> placed;
    for (const auto& r : *rows) {
      item it{r[0].as<std::uint64_t>(), r[1].as<std::uint64_t>(0), r[2].c_str()};
      // COALESCE turns a missing server into 0, and there is no agent to ask for it.
      if (it.server == 0) continue;
      auto c = clients.find(it.server);
      if (c == clients.end()) c = clients.emplace(it.server, resolver.ForServer(it.server)).first;
      if (!c->second) {
        log::warn("disk usage worker: failed to resolve agent", {{"subscription_id", it.id}, {"error", c->second.error()}});
        continue;
      }
      placed.push_back(std::move(it));
    }
    // The groups hold indexes into `placed`, so the vector must not change while they are in use.
    const auto groups = groupByServer(placed, [](const item& it) { return it.server; });
    // The lambda refers to locals of this loop pass, so the code depends on sideBySide returning
    // only after all groups are done.
    sideBySide(groups.size(), FanoutWidth{}, [&](std::size_t g) {
      QuotaChecker quota(db);
      ServerPass pass(cancel, "disk usage worker", placed[groups[g].front()].server);
      for (std::size_t i : groups[g]) {
        // Asked before each subscription; failed() below reports agent errors to the pass, and
        // once it is no longer open the rest of this server's group is left for a later run.
        if (!pass.open()) return;
        const auto& sub = placed[i];
        auto bytes = (*clients.at(sub.server))->GetDiskUsage(cancel.withTimeout(kMetricsCallTimeout), sub.username);
        if (!bytes) {
          if (cancel.cancelled()) return;
          log::warn("disk usage worker: failed to get disk usage",
                    {{"subscription_id", sub.id}, {"username", sub.username}, {"error", bytes.error()}});
          pass.failed(bytes.error());
          continue;
        }
        // Integer division rounds down: 3,500,000 bytes are stored as 3.
        auto set = db.updateFields<models::Subscription>(sub.id, {{"disk_usage_mb", *bytes / kMiB}});
        if (!set) {
          log::warn("disk usage worker: failed to update disk usage", {{"subscription_id", sub.id}, {"error", set.error()}});
          continue;
        }
        // Runs after the new figure is stored; when the update failed, the `continue` above skips
        // the policy for this subscription.
        if (auto st = quota.EnforceOverusePolicy(sub.id); !st)
          log::warn("disk usage worker: overuse policy error", {{"subscription_id", sub.id}, {"error", st.error()}});
      }
    });
    // Checked after the parallel part, so a cancelled run neither reads another page nor logs
    // completion.
    if (cancel.cancelled()) return;
    if (rows->size() < kBatch) break;
  }
  log::info("disk usage collection completed", {{"subscriptions", seen}});
}

void StartMetricsWorker(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver) {
  // The lambdas hold their own copies of the database handle and the shared pointer, since they
  // run after this function has returned; `mutable` lets them pass the handle by non-const
  // reference.
  workers.add({"metrics worker", kMetricsDelay, kMetricsPeriod, [db, resolver](const CancelToken& cancel) mutable {
                 collectAllMetrics(db, *resolver, cancel);
               }});
  // The interval is plain text here and has to be changed together with kMetricsPeriod.
  log::info("metrics worker started", {{"interval", "5m"}});
  workers.add({"disk usage worker", kDiskUsageDelay, kDiskUsagePeriod,
               [db, resolver](const CancelToken& cancel) mutable { collectDiskUsage(db, *resolver, cancel); }});
  log::info("disk usage worker started", {{"interval", "15m"}});
}

}  // namespace hd::services
