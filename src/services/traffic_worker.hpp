// The traffic worker: hourly, the traffic that the agents report for each active site is
// summed per subscription and stored as that subscription's figures of the current UTC day
// (the day's row is overwritten, never added to); then each active subscription's outbound
// traffic of the current UTC month is held against its package's limit under the package's
// overuse policy ("block" suspends the subscription row only, "notify" warns every run).
//
// Sites are read a batch at a time (a subscription's sites within one batch, whose sums are
// stored before the next is read), so a run's memory does not grow with the sites. The
// sites of one server are asked one after the other (30 s each), different servers side by
// side (services/server_fanout.hpp); each server is resolved once per run. Per subscription
// a run costs one lookup and one insert or update. A subscription none of whose sites
// answered keeps its row. An exception inside a run is logged as "traffic worker panic" and
// ends that run only; a run that ends logs "traffic worker: run completed" with its counts
// and duration.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "db/db.hpp"

namespace hd {
class Scheduler;
}
namespace hd::agent {
class Resolver;
}

namespace hd::services {

inline constexpr std::chrono::hours kTrafficPeriod{1};
inline constexpr std::int64_t kTrafficGB = std::int64_t{1} << 30;  // unit of max_traffic_gb

// Without a resolver: WARN "traffic worker: no agent resolver configured, skipping" and
// nothing starts. Otherwise logs "traffic worker started" and adds the hourly task, whose
// first run starts at once.
void StartTrafficWorker(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver);

// One run: collection, then enforceTrafficLimits.
void runTrafficCollection(db::DB& db, agent::Resolver& resolver, const CancelToken& cancel);
// The monthly check of every active subscription whose package limits traffic.
void enforceTrafficLimits(db::DB& db);

// Over the limit: outbound bytes strictly above maxTrafficGB × 2^30 (no limit at 0 or
// below; limits beyond what 64 bits of bytes can hold are never exceeded).
bool overTrafficLimit(std::int64_t outboundBytes, std::int64_t maxTrafficGB);

// 00:00:00 UTC of t's day, of the first day of t's month, and of the month after.
TimePoint utcDayStart(TimePoint t);
TimePoint utcMonthStart(TimePoint t);
TimePoint utcNextMonthStart(TimePoint t);

}  // namespace hd::services
