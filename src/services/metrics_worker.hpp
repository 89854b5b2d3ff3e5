// The metrics worker: two periodic loops that keep what the agents report in the database,
// so that lists, placement, quota views and notifications never ask an agent.
//
//   metrics loop     30 s after start, then every 5 min: per active server the latest CPU,
//                    memory, disk and load figures and its subscription count, one
//                    server_metrics row per server (written in place)
//   disk-usage loop  60 s after start, then every 15 min: per active subscription with a
//                    server its Linux user's disk usage (whole MiB) into disk_usage_mb,
//                    then the package's disk overuse policy
//
// The metrics loop handles its servers one after the other; the disk-usage loop reads its
// subscriptions a batch at a time (memory flat in their count) and asks different servers
// side by side, each server's subscriptions one after the other (services/server_fanout.hpp).
// Every agent call is bounded by 30 s; a failure concerns one item, is logged and the run
// goes on. A run whose token fires
// (the scheduler stops) ends at the next item without writing more.
#pragma once
#include <chrono>
#include <memory>

#include "core/cancel.hpp"
#include "db/db.hpp"

namespace hd {
class Scheduler;
}
namespace hd::agent {
class Resolver;
}

namespace hd::services {

inline constexpr std::chrono::seconds kMetricsDelay{30};
inline constexpr std::chrono::minutes kMetricsPeriod{5};
inline constexpr std::chrono::seconds kDiskUsageDelay{60};
inline constexpr std::chrono::minutes kDiskUsagePeriod{15};

// Adds both loops to `workers` and logs "metrics worker started" / "disk usage worker
// started" with their intervals.
void StartMetricsWorker(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver);

// One run of the metrics loop.
void collectAllMetrics(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel);
// One run of the disk-usage loop.
void collectDiskUsage(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel);

}  // namespace hd::services
