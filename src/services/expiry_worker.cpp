/*
 * Takes the sites of lapsed subscriptions off the air and prunes old login attempts, one cycle per
 * scheduler run. Control narrows step by step: the cycle reads subscriptions in batches, each one
 * is marked expired and its package's policy chosen, then its active sites go to their agents one
 * by one. Exceptions are caught per site, per subscription and per half of the cycle, so a failure
 * costs only its own item. The cancel token is looked at between items.
 */
#include "services/expiry_worker.hpp"

#include <exception>
#include <string>

#include "agent/resolver.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "db/id_batches.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::services {
namespace {

constexpr std::chrono::seconds kExpiryCallTimeout{30};

// Picks the largest unit that divides the interval without a remainder: 60 minutes give "1h", 90
// minutes "90m", 90 seconds "90s", 1500 ms "1500ms". Anything below a millisecond is cut off.
std::string expiryIntervalText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % hours(1) == nanoseconds(0)) return std::to_string(duration_cast<hours>(d).count()) + "h";
  if (d % minutes(1) == nanoseconds(0)) return std::to_string(duration_cast<minutes>(d).count()) + "m";
  if (d % seconds(1) == nanoseconds(0)) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

// The early returns come before the agent call and the update, so a site without a resolver or a
// reachable server keeps its active flag. The agent's answer decides only what is logged.
void expireSite(agent::Resolver* resolver, const CancelToken& cancel, db::DB& db, const models::Site& site,
                const std::string& policy, std::uint64_t subID) {
  if (!resolver) return;
  auto client = resolver->ForServer(site.ServerID);
  if (!client) {
    log::warn("expiry: cannot reach agent for site",
              {{"site_id", site.ID}, {"server_id", site.ServerID}, {"error", client.error()}});
    return;
  }
  // The limit starts here, after the client was found, so each site gets its full 30 seconds
  // however long the earlier ones took.
  auto call = cancel.withTimeout(kExpiryCallTimeout);
  if (policy == "disabled") {
    if (auto s = (*client)->DisableSite(call, site.LinuxUsername); !s)
      log::warn("expiry: failed to disable site", {{"domain", site.Domain}, {"error", s.error()}});
  } else if (policy == "suspended_page") {
    if (auto s = (*client)->SuspendSite(call, site.LinuxUsername, site.Domain); !s)
      log::warn("expiry: failed to suspend site", {{"domain", site.Domain}, {"error", s.error()}});
  }
  (void)db.updateFields<models::Site>(site.ID, {{"active", false}});
  log::info("site deactivated due to subscription expiry", {{"domain", site.Domain}, {"sub_id", subID}});
}

// The status is written before the sites are touched. Once it is stored, the row no longer matches
// the batch query, so later cycles do not pick the subscription up again.
void expireOne(db::DB& db, agent::Resolver* resolver, const CancelToken& cancel, const models::Subscription& sub) {
  (void)db.updateFields<models::Subscription>(sub.ID, {{"status", "expired"}});
  log::info("subscription expired", {{"id", sub.ID}, {"domain", sub.MainDomain}});
  auto pkg = db.find<models::Package>(sub.PackageID);
  // A package that cannot be found counts as "disabled", so the sites still go off the air.
  std::string policy = pkg ? pkg->SuspendedSiteStatus : std::string("disabled");
  if (policy == "active") return;
  auto sites = db.list<models::Site>(db::where("subscription_id = $1 AND active = $2", sub.ID, true));
  if (!sites) return;
  for (const auto& site : *sites) {
    if (cancel.cancelled()) return;
    try {
      expireSite(resolver, cancel, db, site, policy, sub.ID);
    } catch (const std::exception& e) {
      log::error("expiry: site failed", {{"site_id", site.ID}, {"error", std::string(e.what())}});
    }
  }
}

}  // namespace

void expireSubscriptions(db::DB& db, agent::Resolver* resolver, const CancelToken& cancel) {
  // A batch at a time by id: a run holds one batch however many expire at once.
  const TimePoint now = hd::now();
  std::size_t processed = 0;
  // Pages by id instead of by offset, because the loop changes the very status it filters on and
  // an offset would then skip rows. After a batch ending at id 17 the next query asks for id > 17,
  // which also passes by a row whose update failed. `now` is taken once, so a subscription lapsing
  // during the run waits for the next cycle.
  for (std::uint64_t last = 0;;) {
    auto subs = db.list<models::Subscription>(
        db::where("expires_at IS NOT NULL AND expires_at < $1 AND status = $2 AND id > $3", now, "active", last)
            .orderBy("id")
            .limit(static_cast<std::int64_t>(db::kRowBatch)));
    if (!subs) {
      log::warn("expiry: failed to read subscriptions", {{"error", subs.error()}});
      break;
    }
    for (const auto& sub : *subs) {
      if (cancel.cancelled()) return;
      try {
        expireOne(db, resolver, cancel, sub);
      } catch (const std::exception& e) {
        log::error("expiry: subscription failed", {{"id", sub.ID}, {"error", std::string(e.what())}});
      }
    }
    processed += subs->size();
    // A short batch is the last one. If the last rows fill a batch exactly, one more query returns
    // nothing and ends here, before back() would be called on an empty list.
    if (subs->size() < db::kRowBatch) break;
    last = subs->back().ID;
  }
  if (processed > 0) log::info("expiry worker: processed subscriptions", {{"count", processed}});
}

void cleanupLoginAttempts(db::DB& db) {
  auto n = db.exec("DELETE FROM login_attempts WHERE created_at < $1", {db::Value(hd::now() - kLoginAttemptRetention)});
  if (n && *n > 0) log::info("cleaned up old login attempts", {{"deleted", *n}});
}

void runExpiryCycle(db::DB& db, agent::Resolver* resolver, const CancelToken& cancel) {
  // Two separate try blocks, so the login attempts are pruned even when the expiry half throws.
  try {
    expireSubscriptions(db, resolver, cancel);
  } catch (const std::exception& e) {
    log::error("expiry: cycle failed", {{"error", std::string(e.what())}});
  }
  try {
    cleanupLoginAttempts(db);
  } catch (const std::exception& e) {
    log::error("expiry: login attempt clean-up failed", {{"error", std::string(e.what())}});
  }
}

void StartExpiryWorker(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver,
                       std::chrono::nanoseconds interval) {
  log::info("expiry worker started", {{"interval", expiryIntervalText(interval)}});
  // The task holds its own copies of the database handle and the resolver pointer, which keeps the
  // resolver alive for as long as the scheduler keeps the task.
  workers.add({.name = "expiry worker",
               .delay = std::chrono::nanoseconds(0),
               .period = interval,
               .run = [db, resolver](const CancelToken& cancel) mutable {
                 runExpiryCycle(db, resolver.get(), cancel);
               }});
}

}  // namespace hd::services
