// The notification worker: mails about what no operation raises as an event. It runs at
// start and then hourly (one scheduler task, so runs never overlap), unless the setting
// "notifications_enabled" is exactly "false", and runs six checks in this order; a check
// that fails to read ends alone:
//
//   A  subscriptions expiring within 7 days         "subscription_expiring"
//   B  active subscriptions already expired          "subscription_expired"
//   C  certificates expiring within 14 days          "ssl_expiring"
//   D  disk quota at 80 % / 95 %                     "disk_quota_warning" / "_critical"
//   E  a server's "server_disk_percent_<id>" >= 85  "server_disk_warning" (admin only)
//   F  the "services_down" setting                   "service_down" (admin only)
//
// A to D mail an item at most once per UTC day: a "notification_logs" row of the event
// for the customer (and, for C, the domain) written since UTC midnight, of either status
// and to any recipient, skips it. The rows know what they are about through the
// notifier's LogContext (A to C pass it here, D's emitter passes the customer). E mails
// once per UTC day to "admin_email", F at most once an hour. A check first asks whether it
// can mail at all (its setting, a notifier), then reads its candidates with their customer,
// login user and package a batch at a time by id, with the day's log rows of the batch's
// customers: a run holds one batch whatever the number of subscriptions and domains.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>

#include "db/db.hpp"

namespace hd {
class Scheduler;
}

namespace hd::services {

class Notifier;

inline constexpr std::chrono::hours kNotificationPeriod{1};

// Adds the worker to `workers` (first run at once) and logs "notification worker started".
void StartNotificationWorker(Scheduler& workers, db::DB db, std::shared_ptr<Notifier> notifier);

// What a run read: the candidate rows of checks A to D, and the most rows one of them held
// at once.
struct NotificationRun {
  std::size_t candidates = 0;
  std::size_t mostRowsHeld = 0;
};

// One run of all checks.
NotificationRun runNotificationChecks(db::DB& db, Notifier& notifier);

}  // namespace hd::services
