/*
 * Lists, creates, changes and deletes cron jobs while keeping the database row and the job on the
 * server's agent in step. Each operation has one body for both kinds of caller: the public methods
 * pass either no customer or the one found from the caller's claims, and that value narrows the
 * queries. Schedule and command are checked before the database is asked. The order of row and
 * agent differs by operation, and it decides what is left behind when the agent fails, so it
 * should not be rearranged lightly.
 */
#include "handlers/cron/cron.hpp"

#include <map>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "services/claim.hpp"
#include "services/pending_create.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

// customer_id is not marked required, since on the customer routes the id comes from the claims;
// create itself refuses 0 for the other routes.
struct createCronInput {
  std::uint64_t CustomerID = 0;
  std::uint64_t SiteID = 0;
  std::string Label;
  std::string Schedule;
  std::string Command;
  std::optional<bool> Active;  // absent: true
};
HD_BINDING(createCronInput, (CustomerID, "customer_id", ""), (SiteID, "site_id", "required"),
           (Label, "label", "required"), (Schedule, "schedule", "required"), (Command, "command", "required"),
           (Active, "active", ""))

struct updateCronInput {
  // Holds neither customer nor site, so an update cannot move a job to another site.
  std::string Label;
  std::string Schedule;
  std::string Command;
  bool Active = false;  // absent: the job is switched off
};
HD_BINDING(updateCronInput, (Label, "label", "required"), (Schedule, "schedule", "required"),
           (Command, "command", "required"), (Active, "active", ""))

namespace {

// Ids are unsigned here but signed 64-bit in the database: 9223372036854775807 passes,
// 9223372036854775808 does not. Callers treat a refused id as not found and skip the query.
bool cronStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

// PostgreSQL keeps timestamps to the microsecond. Cutting the finer digits now makes the
// created_at of the creation answer equal to what a later read returns.
TimePoint cronStoredNow() { return std::chrono::floor<std::chrono::microseconds>(hd::now()); }

void cronInvalidCommand(http::Context& c) { http::Failure(c, 400, "invalid_command", "Ungültiger Befehl"); }
void cronNotFound(http::Context& c) { http::Failure(c, 404, "not_found", "Cronjob nicht gefunden"); }

// The row knows only the site's id, so the caller supplies the domain; list passes an empty one
// when it has no site for the job.
boost::json::object cronJobItem(const models::CronJob& j, std::string_view siteDomain) {
  boost::json::object o;
  o.reserve(9);
  o.emplace("id", j.ID);
  o.emplace("customer_id", j.CustomerID);
  o.emplace("site_id", j.SiteID);
  o.emplace("site_domain", siteDomain);
  o.emplace("label", j.Label);
  o.emplace("schedule", j.Schedule);
  o.emplace("command", j.Command);
  o.emplace("active", j.Active);
  o.emplace("created_at", formatRFC3339UTC(j.CreatedAt));
  return o;
}

// Without a customer the id alone decides. With one, a job of another customer gives the same
// not-found error as a job that does not exist, so the answer does not reveal it.
Result<models::CronJob> cronLoadJob(db::DB& d, std::uint64_t id, std::optional<std::uint64_t> customerID) {
  if (!cronStorableID(id)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (!customerID) return d.find<models::CronJob>(id);
  return d.first<models::CronJob>(db::where("id = $1 AND customer_id = $2", id, *customerID));
}

}  // namespace

services::PendingKind cronPendingKind() {
  auto kind = services::pendingKind<models::CronJob>(
      services::kPendingCronJob,
      services::undoOnServer([](agent::Client& client, const models::PendingCreate& rec, const CancelToken& t) {
        // The row's id is also the id under which create installs the job, so the undo needs
        // nothing else from the record.
        return client.RemoveCronJob(t, rec.RowID);
      }));
  // The agent knows the job by its row's id: no other row holds it.
  kind.byRowID = true;
  return kind;
}

CronHandler::CronHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
    : AgentHandler(std::move(db), std::move(resolver)) {}

// The claims carry a user id, while jobs belong to customers, so the customer is looked up by its
// user_id. Besides 401 and 404 this can answer 500, when the lookup itself fails. The caller must
// write nothing after nullopt.
std::optional<std::uint64_t> CronHandler::customerOfCaller(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  // Starts as not found, so an id outside the storable range takes the 404 branch without a query.
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (cronStorableID(claims->UserID)) cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (cust) return cust->ID;
  if (cust.error().is(db::kNotFound)) {
    http::Failure(c, 404, "customer_not_found", "Kunden-Profil nicht gefunden");
  } else {
    log::error("failed to resolve customer from user id", {{"user_id", claims->UserID}, {"error", cust.error()}});
    http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  return std::nullopt;
}

// True lets the caller go on to its success answer; false means a response is already written.
// Create uses this only for jobs that need no install, update for each saved job.
bool CronHandler::syncToAgent(http::Context& c, const models::CronJob& job, const models::Site& site) {
  // A site without a server has no agent to inform; the row alone is the job then.
  if (site.ServerID == 0) return true;
  auto client = agentForServerID(c, site.ServerID);
  if (!client) return false;
  if (job.Active) {
    // Sent under the row's id, so an update addresses the same job on the agent as the creation
    // did.
    agent::InstallCronJobRequest req{job.ID, site.LinuxUsername, normalizedCronSchedule(job.Schedule), job.Command};
    if (auto st = client->InstallCronJob(c.Request().cancel, req); !st) {
      log::error("agent InstallCronJob", {{"job_id", job.ID}, {"error", st.error()}});
      http::Failure(c, 502, st.error().msg, "Agent-Fehler beim Installieren des Cronjobs");
      return false;
    }
    return true;
  }
  // Unlike a failed install, a failed removal is only logged and still counts as success: the row
  // is already saved as inactive.
  if (auto st = client->RemoveCronJob(c.Request().cancel, job.ID); !st)
    log::warn("agent RemoveCronJob (deactivate)", {{"job_id", job.ID}, {"error", st.error()}});
  return true;
}

// ---- lists ----

void CronHandler::list(http::Context& c, std::optional<std::uint64_t> customerID) {
  auto p = http::ParsePagination(c);
  std::string cond;
  db::Params params;
  // The value is pushed before the clause is formatted, so the size of the list is the number of
  // its placeholder. Customer 7 with a subscription and a search gives "customer_id = $1 AND
  // subscription_id = $2 AND (label ILIKE $3 OR command ILIKE $3)"; without a subscription the
  // search moves to $2.
  auto add = [&](std::string clause, db::Value v) {
    params.push_back(std::move(v));
    if (!cond.empty()) cond += " AND ";
    cond += fmt::format(fmt::runtime(clause), params.size());
  };
  if (customerID) {
    add("customer_id = ${0}", db::toValue(*customerID));
    // As sent: a value that is not a number fails the query, which lists nothing.
    if (auto sub = c.Query("subscription_id"); !sub.empty()) add("subscription_id = ${0}", sub);
  }
  if (!p.Search.empty()) add("(label ILIKE ${0} OR command ILIKE ${0})", "%" + p.Search + "%");
  // Happens on the unrestricted listing without a search; the query still needs a condition.
  if (cond.empty()) cond = "TRUE";

  // Database errors of a listing are not reported: the page is empty then.
  std::int64_t total = 0;
  if (auto n = db_.count<models::CronJob>(db::Query{cond, params, {}, -1, 0})) total = *n;
  std::vector<models::CronJob> jobs;
  if (auto rows = db_.list<models::CronJob>(
          db::Query{cond, params, cronSortColumns.orderBy(p.Sort, p.Order), p.PerPage, p.Offset()}))
    jobs = std::move(*rows);

  // The domains of the page come from one extra query instead of one per job. Several jobs of one
  // site repeat its id here, which does not change what ANY matches.
  std::vector<std::uint64_t> siteIDs;
  for (const auto& j : jobs) siteIDs.push_back(j.SiteID);
  std::map<std::uint64_t, std::string> domainOf;
  if (!siteIDs.empty())
    if (auto sites = db_.list<models::Site>(db::where("id = ANY($1::bigint[])", db::idArray(siteIDs))))
      for (auto& s : *sites) domainOf[s.ID] = std::move(s.Domain);

  boost::json::array items;
  items.reserve(jobs.size());
  for (const auto& j : jobs) {
    // A site that was not found, or a failed site query, leaves the domain empty and the job still
    // listed.
    auto it = domainOf.find(j.SiteID);
    items.push_back(cronJobItem(j, it == domainOf.end() ? std::string_view() : std::string_view(it->second)));
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), total, p).ToJSON(), "OK");
}

// ---- creation, update, deletion ----

void CronHandler::create(http::Context& c, std::optional<std::uint64_t> customerRoute) {
  createCronInput req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // The route's customer wins over the body, so a customer cannot create a job for someone else by
  // sending another customer_id.
  std::uint64_t customerID = customerRoute ? *customerRoute : req.CustomerID;
  if (customerID == 0) return http::Failure(c, 400, "missing_customer", "customer_id fehlt");
  if (!isValidCronSchedule(req.Schedule)) return Refuse(c, kInvalidCronSchedule);
  if (!isInstallableCronCommand(req.Command)) return cronInvalidCommand(c);
  // An early refusal before the site is read and a claim is taken. It does not settle the matter:
  // a parallel creation may use the last place meanwhile, so the check runs again inside the
  // claim.
  if (!quotaCheck(c, db_, customerID, "perm_create_cronjobs", "cronjob")) return;

  // The site is searched together with its customer, so a foreign site is answered like a missing
  // one.
  Result<models::Site> site = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (cronStorableID(req.SiteID) && cronStorableID(customerID))
    site = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", req.SiteID, customerID));
  if (!site)
    return http::Failure(c, 400, "site_not_found",
                         customerRoute ? "Site nicht gefunden" : "Site nicht gefunden oder gehört nicht diesem Kunden");

  models::CronJob job;
  job.CustomerID = customerID;
  // Taken from the site, not from the request, so job and site agree on the subscription.
  job.SubscriptionID = site->SubscriptionID;
  job.SiteID = site->ID;
  job.Label = req.Label;
  job.Schedule = req.Schedule;
  job.Command = req.Command;
  job.Active = req.Active.value_or(true);
  job.CreatedAt = job.UpdatedAt = cronStoredNow();
  // The count and the insert under the quota's keys, which every server process shares
  // (services/claim.hpp). A job to install commits pending and nothing is held while the
  // agent works (services/pending_create.hpp): a server killed meanwhile leaves the pair for
  // the settle, which removes the job from the agent and then the row.
  const bool installs = job.Active && site->ServerID != 0;
  // Declared outside the claim because it is needed after the commit, when the agent's result
  // decides whether the row stays.
  services::PendingRow pending(services::kPendingCronJob, site->ServerID, site->LinuxUsername);
  services::Claim claim;
  claimQuotaPlaces(db_, claim, customerID, "cronjob");
  // An error returned from here ends the claim. Where the response is already written, the error
  // is claimAnswered, so the code below can tell it from a database failure that still needs an
  // answer.
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (!quotaCheck(c, tx, customerID, "perm_create_cronjobs", "cronjob")) return std::unexpected(services::claimAnswered());
    // A site or subscription still pending may yet be removed, and its row with it.
    auto parent = services::parentUnderWay(tx, site->ID, 0);
    if (!parent) return std::unexpected(parent.error());
    if (*parent) {
      http::Busy(c);
      return std::unexpected(services::claimAnswered());
    }
    if (auto st = tx.insert(job); !st) return st;
    // Written in the same transaction as the row, so a job to install is not committed without its
    // pending record.
    return installs ? pending.hold(tx, job) : ok();
  });
  if (!claimed) {
    // A second answer must not follow the one given inside the claim.
    if (claimed.error().is(services::kClaimAnswered)) return;
    log::error("failed to create cron job", {{"error", claimed.error()}});
    return http::Failure(c, 500, "db_error", "Datenbankfehler");
  }
  // Two cases come here. Without a server syncToAgent returns true at once. An inactive job on a
  // server takes its removal path, which fails only when there is no client for the agent; the new
  // row is then deleted again.
  if (!installs) {
    if (!syncToAgent(c, job, *site)) {
      if (auto removed = db_.remove<models::CronJob>(job.ID); !removed)
        log::error("failed to remove cron job after agent failure", {{"job_id", job.ID}, {"error", removed.error()}});
      return;
    }
    return http::Success(c, 200, cronJobItem(job, site->Domain), "OK");
  }
  // The agent refused or was unreachable: no row may claim a job that does not run.
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return pending.abandon(db_);
  agent::InstallCronJobRequest install{job.ID, site->LinuxUsername, normalizedCronSchedule(job.Schedule),
                                       job.Command};
  // Both callbacks use the token they are handed, not the request's, and both name the job by the
  // same id, so the removal hits exactly what the install made.
  auto made = pending.createOnAgent(db_, c.Request().cancel,
                                    {.create = [&](const CancelToken& t) { return client->InstallCronJob(t, install); },
                                     .remove = [&](const CancelToken& t) { return client->RemoveCronJob(t, job.ID); },
                                     .what = fmt::format("cron job {}", job.ID)});
  // Only Made reaches the success answer below; the other outcomes each return their own failure.
  switch (made.outcome) {
    case services::PendingRow::Outcome::Made: break;
    case services::PendingRow::Outcome::AgentFailed:
      log::error("agent InstallCronJob", {{"job_id", job.ID}, {"error", made.error}});
      return http::Failure(c, 502, made.error.msg, "Agent-Fehler beim Installieren des Cronjobs");
    case services::PendingRow::Outcome::RowGone: return cronNotFound(c);
    case services::PendingRow::Outcome::NotKept: return http::Failure(c, 500, "db_error", "Datenbankfehler");
  }
  http::Success(c, 200, cronJobItem(job, site->Domain), "OK");
}

// The site is loaded before the row is written, so a missing site ends the request with nothing
// changed. The agent comes last and needs the saved values; if it fails, the caller gets an error
// although the row already holds the new ones.
void CronHandler::update(http::Context& c, std::optional<std::uint64_t> customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  updateCronInput req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (!isValidCronSchedule(req.Schedule)) return Refuse(c, kInvalidCronSchedule);
  if (!isInstallableCronCommand(req.Command)) return cronInvalidCommand(c);

  auto job = cronLoadJob(db_, *id, customerID);
  if (!job) return cronNotFound(c);
  auto site = db_.find<models::Site>(job->SiteID);
  if (!site) return http::Failure(c, 404, "site_not_found", "Zugehörige Site nicht gefunden");

  job->Label = req.Label;
  job->Schedule = req.Schedule;
  job->Command = req.Command;
  job->Active = req.Active;
  // The job may be deleted between the load and this write; that is answered as 404, not as a
  // database failure.
  if (auto st = db_.update(*job); !st) {
    if (st.error().is(db::kNotFound)) return cronNotFound(c);
    log::error("failed to save cron job", {{"job_id", job->ID}, {"error", st.error()}});
    return http::Failure(c, 500, "db_error", "Cronjob konnte nicht gespeichert werden");
  }
  // An active job is installed again under its id with the new schedule and command; an inactive
  // one is removed from the agent.
  if (!syncToAgent(c, *job, *site)) return;
  http::Success(c, 200, cronJobItem(*job, site->Domain), "OK");
}

void CronHandler::remove(http::Context& c, std::optional<std::uint64_t> customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto job = cronLoadJob(db_, *id, customerID);
  if (!job) return cronNotFound(c);
  auto site = db_.find<models::Site>(job->SiteID);
  // With the site gone or bound to no server there is no agent to ask, and only the row is
  // deleted.
  if (site && site->ServerID != 0) {
    // A missing resolver is turned into a successful result holding a null pointer. The check
    // below therefore has two cases, an error and a null, and picks the logged message
    // accordingly.
    auto client = resolver_ ? resolver_->ForServer(site->ServerID) : Result<agent::ClientPtr>(nullptr);
    if (!client || !*client) {
      // Logged, but the deletion goes on: a server whose agent cannot be resolved does not block
      // it. Only an agent that was asked and failed does.
      Error err = client ? Error("no agent resolver") : client.error();
      log::error("failed to resolve agent", {{"error", err}, {"server_id", site->ServerID}});
    } else if (auto st = (*client)->RemoveCronJob(c.Request().cancel, job->ID); !st) {
      log::error("agent RemoveCronJob", {{"job_id", job->ID}, {"error", st.error()}});
      // The agent still runs it: keep the row, the only handle to remove it by later.
      return http::Failure(c, 502, st.error().msg, "Agent-Fehler beim Entfernen des Cronjobs");
    }
  }
  if (auto removed = db_.remove<models::CronJob>(job->ID); !removed)
    log::error("failed to delete cron job record", {{"job_id", job->ID}, {"error", removed.error()}});
  http::Success(c, 200, nullptr, "OK");
}

// No customer is passed, so list, update and remove reach the jobs of all customers, and create
// takes the customer from the body.
void CronHandler::AdminList(http::Context& c) { list(c, std::nullopt); }
void CronHandler::AdminCreate(http::Context& c) { create(c, std::nullopt); }
void CronHandler::AdminUpdate(http::Context& c) { update(c, std::nullopt); }
void CronHandler::AdminDelete(http::Context& c) { remove(c, std::nullopt); }

// When no customer is found, customerOfCaller has already answered and nothing more is done; the
// other three customer methods follow the same pattern.
void CronHandler::CustomerList(http::Context& c) {
  if (auto id = customerOfCaller(c)) list(c, *id);
}
void CronHandler::CustomerCreate(http::Context& c) {
  if (auto id = customerOfCaller(c)) create(c, *id);
}
void CronHandler::CustomerUpdate(http::Context& c) {
  if (auto id = customerOfCaller(c)) update(c, *id);
}
void CronHandler::CustomerDelete(http::Context& c) {
  if (auto id = customerOfCaller(c)) remove(c, *id);
}

}  // namespace hd::handlers
