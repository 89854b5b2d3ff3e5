// The expiry worker: every hour, active subscriptions whose expires_at has passed become
// "expired" and their active sites go off the air under the package's suspended_site_status
// ("disabled": DisableSite, "suspended_page": SuspendSite, "active": left alone; any other
// value: no agent call but the sites are still marked inactive); then login attempts older
// than 24 hours are deleted.
//
// One scheduler task: a cycle at once, then one per interval, never two at a time. Time
// comes from hd::now(); each agent call runs on a 30-second child of the run's token, which
// the scheduler fires at shutdown. An item that fails (or throws) is logged and the cycle
// goes on; a site whose server cannot be resolved stays active.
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

inline constexpr std::chrono::hours kExpiryInterval{1};
inline constexpr std::chrono::hours kLoginAttemptRetention{24};

// Logs INFO "expiry worker started" with "interval" and adds the task to `workers`.
void StartExpiryWorker(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver,
                       std::chrono::nanoseconds interval = kExpiryInterval);

// One cycle: expireSubscriptions, then cleanupLoginAttempts.
void runExpiryCycle(db::DB& db, agent::Resolver* resolver, const CancelToken& cancel);
void expireSubscriptions(db::DB& db, agent::Resolver* resolver, const CancelToken& cancel);
void cleanupLoginAttempts(db::DB& db);

}  // namespace hd::services
