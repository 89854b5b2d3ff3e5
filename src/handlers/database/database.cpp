/*
 * Serves creation, reading, deletion and password reset of customer databases, each for an admin
 * route and a customer route. The route methods work out whose database is meant and pass an id
 * and an owner to one shared worker, where owner 0 means no owner check. The workers change the
 * database server through an agent client and keep the matching row in step: creation commits the
 * row before it calls the agent, while deletion and reset call the agent first. Helpers that
 * return nothing have already written the response, so their callers just return.
 */
#include "handlers/database/database.hpp"

#include <map>
#include <mutex>

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/database/database_common.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/db_password.hpp"
#include "services/db_user_rules.hpp"
#include "services/events.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

// ---- requests ----

struct databaseCreateRequest {
  // Read on the admin route alone, where 0 is refused. The customer route takes the id from the
  // caller's login and ignores this value.
  std::uint64_t CustomerID = 0;
  // 0 means no site was named. A named site helps choose the subscription, when none is given, and
  // the server.
  std::uint64_t SiteID = 0;
  // 0 means not given; the subscription is then looked up through the site and after that through
  // the customer.
  std::uint64_t SubscriptionID = 0;
  // The part of the name after the customer prefix: suffix shop for customer 42 gives c42_shop.
  std::string NameSuffix;
};
HD_BINDING(databaseCreateRequest, (CustomerID, "customer_id", ""), (SiteID, "site_id", ""),
           (SubscriptionID, "subscription_id", ""), (NameSuffix, "name_suffix", "required"))

namespace {

using dbshared::internalError;

constexpr std::size_t kMaxDatabaseNameBytes = 64;

// Cuts the time to whole microseconds, so 12.3456789 s becomes 12.345678 s. The new row and the
// create response both show this cut value.
TimePoint dbStoredNow() { return std::chrono::floor<std::chrono::microseconds>(hd::now()); }

// Rows of table R with this id owned by the customer (0 or 1).
template <class R>
Result<std::int64_t> countOwned(db::DB& d, std::uint64_t id, std::uint64_t customerID) {
  // An id that cannot be stored counts as no row and needs no query, so the ownership check treats
  // it like an id of somebody else.
  if (!dbshared::storableID(id)) return 0;
  return d.count<R>(db::where("id = $1 AND customer_id = $2", id, customerID));
}

}  // namespace

// Describes how an unfinished database create is undone and how a name is looked up among the
// database rows. The undo asks the agent to delete the database together with its user.
services::PendingKind databasePendingKind() {
  auto kind = services::pendingKind<models::Database>(
      services::kPendingDatabase,
      [](db::DB db, agent::Resolver& resolver, const models::PendingCreate& rec, const CancelToken& t) -> Status {
        // The row names the user (an import's may differ from the name); it stands until the undo ran.
        std::string user = rec.Name;
        // When the row is gone, cannot be read or has no user, the record's name serves as the
        // user, which matches what a create through this handler sets up.
        if (auto row = db.find<models::Database>(rec.RowID); row && !row->DBUser.empty()) user = row->DBUser;
        // The inner function holds the user by reference. That works because the undo is called
        // within this same statement, while the local string still exists.
        return services::undoOnServer([&user](agent::Client& client, const models::PendingCreate& r,
                                              const CancelToken& tok) { return client.DeleteDatabase(tok, r.Name, user); })(
            db, resolver, rec, t);
      });
  kind.nameHeld = services::rowsHoldName<models::Database>("name = $1");
  return kind;
}

// The key seals the generated passwords before create and reset store them in the row.
DatabaseHandler::DatabaseHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver, crypto::Key encKey)
    : EventingAgentHandler(std::move(db), std::move(resolver)), encKey_(std::move(encKey)) {}

// ---- shared workers ----

std::optional<models::Customer> DatabaseHandler::resolveDBCustomer(http::Context& c, std::uint64_t userID) {
  // Starting from a not-found error sends an id that cannot be stored down the same 404 path as a
  // missing profile, without a query.
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dbshared::storableID(userID)) cust = db_.first<models::Customer>(db::where("user_id = $1", userID));
  if (cust) return std::move(*cust);
  // Only a missing profile is reported as 404; other database errors are logged and answered as
  // internal errors, so an outage does not look like an account without a profile.
  if (cust.error().is(db::kNotFound)) {
    http::Failure(c, 404, "customer profile not found", "Kein Kundenprofil gefunden");
  } else {
    log::error("failed to resolve customer from user id", {{"error", cust.error()}, {"user_id", userID}});
    internalError(c);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> DatabaseHandler::resolveDBCustomerID(http::Context& c, std::uint64_t userID) {
  auto cust = resolveDBCustomer(c, userID);
  if (!cust) return std::nullopt;
  return cust->ID;
}

// Goes from the login claims to the user id and from there to the customer id. An empty result
// means the response is written, be it for a missing login, a missing profile or a failed lookup.
std::optional<std::uint64_t> DatabaseHandler::customerOfCaller(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    dbshared::notAuthenticated(c);
    return std::nullopt;
  }
  return resolveDBCustomerID(c, claims->UserID);
}

std::optional<DatabaseHandler::target> DatabaseHandler::adminTarget(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  // Owner 0 makes loadDatabase search by id alone, so an admin reaches the databases of all
  // customers.
  return target{*id, 0};
}

// The owner comes from the login and never from the request, and is resolved before the path id is
// parsed. The id travels with that owner, which keeps the later lookup within the customer's own
// rows.
std::optional<DatabaseHandler::target> DatabaseHandler::customerTarget(http::Context& c) {
  auto customerID = customerOfCaller(c);
  if (!customerID) return std::nullopt;
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  return target{*id, *customerID};
}

// Looks for the server in three steps: the one stored in the row, then the first site of the row's
// subscription, then the first site of the customer. Callers return at once on null, so each path
// that gives null must have answered the request.
std::shared_ptr<agent::Client> DatabaseHandler::agentForDatabase(http::Context& c, const models::Database& row) {
  if (row.ServerID && *row.ServerID != 0) return agentForServerID(c, *row.ServerID);
  if (row.SubscriptionID != 0) {
    // Ordering by id makes the choice repeatable when a subscription has several sites: with sites
    // 5 and 9 it is site 5 that counts, even if only site 9 has a server.
    auto site = db_.first<models::Site>(db::where("subscription_id = $1", row.SubscriptionID).orderBy("id ASC"));
    if (site && site->ServerID != 0) return agentForServerID(c, site->ServerID);
  }
  // Also reached when the subscription's site is missing, has server 0 or could not be read. A
  // failed query is not told apart here and ends in the 502 below.
  auto site = db_.first<models::Site>(db::where("customer_id = $1", row.CustomerID).orderBy("id ASC"));
  if (site && site->ServerID != 0) return agentForServerID(c, site->ServerID);
  http::Failure(c, 502, "no server", "Kein Server für diese Datenbank gefunden");
  return nullptr;
}

// With an owner given, a row of another customer looks exactly like a missing one, so the customer
// routes answer 404 and do not reveal that the id exists.
Result<models::Database> DatabaseHandler::loadDatabase(std::uint64_t id, std::uint64_t customerID) {
  if (!dbshared::storableID(id)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (customerID == 0) return db_.find<models::Database>(id);
  return db_.first<models::Database>(db::where("id = $1 AND customer_id = $2", id, customerID));
}

// ---- creation ----

void DatabaseHandler::createDatabase(http::Context& c, std::uint64_t customerID, const std::string& nameSuffix,
                                     std::uint64_t subscriptionID, std::uint64_t siteID, bool customerRoute) {
  // The suffix is checked before it becomes part of a name that goes to the agent as both database
  // and user.
  if (!isValidDatabaseName(nameSuffix)) return Refuse(c, kInvalidDatabaseName);
  // An early look that spares the work below when the limit is already reached. It holds nothing,
  // so the claim repeats it; on refusal quotaCheck has written the answer.
  if (!quotaCheck(c, db_, customerID, "perm_create_databases", "database")) return;

  auto customer = db_.find<models::Customer>(customerID);
  if (!customer) {
    if (customer.error().is(db::kNotFound)) return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");
    log::error("failed to load customer", {{"error", customer.error()}, {"customer_id", customerID}});
    return internalError(c);
  }

  std::string name = fmt::format("c{}_{}", customerID, nameSuffix);
  // The limit covers the prefix too: c42_ takes 4 bytes and leaves 60 for the suffix. Suffixes
  // that differ only after that point give the same name, and the second one meets the 409 below.
  if (name.size() > kMaxDatabaseNameBytes) name.resize(kMaxDatabaseNameBytes);

  // A first look without a lock spares the agent lookup; the claim below asks again.
  auto taken = db_.count<models::Database>(db::where("name = $1", name));
  if (!taken) {
    log::error("failed to check existing database name", {{"error", taken.error()}, {"name", name}});
    return internalError(c);
  }
  if (*taken > 0)
    return http::Failure(c, 409, "database name already in use", "Dieser Datenbankname ist bereits vergeben");
  // Read as a grant's pattern, the name must not reach another owner's database.
  auto pattern = services::dbNameReadsAsPattern(db_, name, customerID);
  // In an SQL pattern an underscore matches any one character, so a name such as c1_2_x of
  // customer 1 would also match c112_x of customer 112. Such a name gets the same answer as one
  // already taken.
  if (!pattern) {
    log::error("failed to check database name pattern", {{"error", pattern.error()}, {"name", name}});
    return internalError(c);
  }
  if (*pattern)
    return http::Failure(c, 409, "database name already in use", "Dieser Datenbankname ist bereits vergeben");

  // Drawn before the row is written, so a failure here leaves nothing to undo.
  auto password = services::generateDBPassword();
  if (!password) {
    log::error("failed to generate database password", {{"error", password.error()}});
    return internalError(c);
  }

  if (customerRoute) {
    // On the customer route the site and subscription ids come from the request body, so each has
    // to belong to the caller. An id of 0 was not given and counts as 1, which lets it pass the
    // check for zero rows.
    auto site = siteID == 0 ? Result<std::int64_t>(1) : countOwned<models::Site>(db_, siteID, customerID);
    auto sub = subscriptionID == 0 ? Result<std::int64_t>(1) : countOwned<models::Subscription>(db_, subscriptionID, customerID);
    if (!site || !sub) {
      log::error("failed to check database owner", {{"error", site ? sub.error() : site.error()}, {"customer_id", customerID}});
      return internalError(c);
    }
    if (*site == 0 || *sub == 0)
      return http::Failure(c, 403, "permission_denied", "Site oder Subscription gehört nicht zum Kunden");
  }
  std::uint64_t subID = subscriptionID;
  // An explicit subscription wins, then the one of the named site, then one found for the
  // customer. If none turns up the id stays 0, and the row is still created.
  if (subID == 0 && dbshared::storableID(siteID)) subID = getSubscriptionIDForSite(db_, siteID);
  if (subID == 0) subID = getSubscriptionIDForCustomer(db_, customerID);

  std::uint64_t serverID = 0;
  // The named site decides the server. If it cannot be read or has no server, the id stays 0 and
  // the customer's first site by id is tried instead.
  if (siteID != 0 && dbshared::storableID(siteID)) {
    if (auto site = db_.find<models::Site>(siteID)) serverID = site->ServerID;
  }
  if (serverID == 0) {
    auto first = db_.first<models::Site>(db::where("customer_id = $1", customerID).orderBy("id ASC"));
    if (first) serverID = first->ServerID;
  }
  // A row without a server would hand out a password for a database that exists nowhere.
  if (serverID == 0) return http::Failure(c, 502, "no server", "Kein Server für diese Datenbank gefunden");

  // Fetched while there is still no row, so a server without a usable agent ends the request with
  // nothing to clean up.
  auto agentClient = agentForServerID(c, serverID);
  if (!agentClient) return;

  // The row claims the name and its place in the quota before the agent hears of it, under
  // keys every server process shares (services/claim.hpp): a concurrent creation of this
  // name, or one over the limit, finds the row and never reaches the agent.
  models::Database row;
  row.SubscriptionID = subID;
  row.CustomerID = customerID;
  row.ServerID = serverID;
  row.Name = name;
  // Database and user share one name, which is why the agent calls below pass it twice. Later
  // operations read the user from the row, since other rows may differ.
  row.DBUser = name;
  row.CreatedAt = row.UpdatedAt = dbStoredNow();
  // A failed encryption does not stop the creation. The stored password stays empty, the item view
  // then reports that there is none, and the caller still gets the plain password in the response.
  if (auto sealed = crypto::Encrypt(encKey_, *password)) row.DBPasswordEnc = std::move(*sealed);
  else log::warn("failed to encrypt database password for SSO", {{"error", sealed.error()}});
  // The row and its pending record commit before the agent hears of the name, and nothing
  // is held while it works (services/pending_create.hpp): a server killed meanwhile leaves
  // the pair for the settle, which removes the database the agent may hold, then both.
  services::PendingRow pending(services::kPendingDatabase, serverID, name);
  services::Claim claim;
  // Both kinds of key are named before the claim runs: the name key makes creations of the same
  // name wait for each other, and the quota keys do so for creations that share the customer's
  // limit.
  claim.key(services::databaseLockKey(name));
  claimQuotaPlaces(db_, claim, customerID, "database");
  // The body reports two kinds of error. Claim-answered means the response is already written; all
  // others are still to be logged and answered after the run.
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    // Asked again inside the transaction because the first look may be out of date. With a limit
    // of 5 and 4 databases, two requests can both pass the early check; the second one sees 5 here
    // and is refused.
    if (!quotaCheck(c, tx, customerID, "perm_create_databases", "database"))
      return std::unexpected(services::claimAnswered());
    // A site or subscription that is itself still being created could yet be undone, so the
    // request is answered as busy and no database is attached to it.
    auto parent = services::parentUnderWay(tx, dbshared::storableID(siteID) ? siteID : 0, subID);
    if (!parent) return std::unexpected(parent.error());
    if (*parent) {
      http::Busy(c);
      return std::unexpected(services::claimAnswered());
    }
    // The name may have been taken since the unlocked look above; under the name key this count
    // decides.
    auto dup = tx.count<models::Database>(db::where("name = $1", name));
    if (!dup) return std::unexpected(dup.error());
    if (*dup > 0) {
      http::Failure(c, 409, "database name already in use", "Dieser Datenbankname ist bereits vergeben");
      return std::unexpected(services::claimAnswered());
    }
    // The insert comes first because the pending record refers to the row by id. Both use the same
    // transaction, so neither is committed without the other.
    if (auto st = tx.insert(row); !st) return st;
    return pending.hold(tx, row);
  });
  if (!claimed) {
    // The body has written the response, and writing here again would answer the request twice.
    if (claimed.error().is(services::kClaimAnswered)) return;
    // Should the insert itself hit a unique key, the caller gets the same 409 as from the count
    // and not an internal error.
    if (claimed.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "database name already in use", "Dieser Datenbankname ist bereits vergeben");
    log::error("failed to create database record", {{"error", claimed.error()}, {"name", name}});
    return internalError(c);
  }
  // Our row owns the name now: a database of that name on the agent is a leftover of a
  // create that never kept its row.
  auto made = pending.createOnAgent(
      db_, c.Request().cancel,
      {.create = [&](const CancelToken& t) { return agentClient->CreateDatabase(t, {name, name, *password}); },
       .remove = [&](const CancelToken& t) { return agentClient->DeleteDatabase(t, name, name); },
       .what = name});
  // Only Made goes on to the log, the event and the response with the password; the other outcomes
  // end the request here.
  switch (made.outcome) {
    case services::PendingRow::Outcome::Made: break;
    case services::PendingRow::Outcome::AgentFailed:
      log::error("agent CreateDatabase failed", {{"error", made.error}, {"db_name", name}});
      return http::Failure(c, 502, made.error.msg, "Agent konnte die Datenbank nicht anlegen");
    // The row disappeared while the agent was working, so there is no database left to report and
    // the answer is 404.
    case services::PendingRow::Outcome::RowGone: return dbshared::databaseNotFound(c);
    case services::PendingRow::Outcome::NotKept: return internalError(c);
  }

  log::info("database created", {{"database_id", row.ID}, {"name", name}, {"customer_id", customerID}});
  if (row.SubscriptionID != 0) {
    // Serves the log line alone. A failed query, a missing package or a null limit is passed over,
    // because the database already exists and the request has succeeded.
    auto quota = db_.query(
        "SELECT packages.max_db_quota_mb FROM subscriptions JOIN packages ON packages.id = subscriptions.package_id "
        "WHERE subscriptions.id = $1",
        {row.SubscriptionID});
    if (quota && !quota->empty() && !(*quota)[0][0].is_null()) {
      auto mb = (*quota)[0][0].as<std::int64_t>();
      if (mb > 0)
        log::info("database created under quota-limited package",
                  {{"database_id", row.ID}, {"customer_id", customerID}, {"max_db_quota_mb", mb}});
    }
  }
  // Audit entry and event come after the create is settled, so failed attempts leave neither of
  // them.
  LogAction(db_, c, "create", "database", row.ID, name, "");
  if (events_)
    events_->EmitWebhook("database.created", http::GetUserID(c).value_or(0), {{"database_id", row.ID}, {"name", name}});

  boost::json::object data;
  data.emplace("id", row.ID);
  data.emplace("customer_id", row.CustomerID);
  data.emplace("name", row.Name);
  data.emplace("db_user", row.DBUser);
  data.emplace("created_at", formatRFC3339UTC(row.CreatedAt));
  // The plain password goes out in this response; the row holds it in sealed form at most, so the
  // caller has to note it now.
  data.emplace("generated_password", *password);
  // Keeps browsers and proxies from storing a response that carries a password.
  c.Header("Cache-Control", "no-store");
  http::Success(c, 201, std::move(data), "Datenbank erfolgreich angelegt");
}

void DatabaseHandler::AdminCreate(http::Context& c) {
  databaseCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // The binding requires only the name suffix, so a missing customer_id arrives as 0 and is caught
  // here.
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  createDatabase(c, req.CustomerID, req.NameSuffix, req.SubscriptionID, req.SiteID, false);
}

// The customer is resolved before the body is read, so a caller without a login or profile gets
// that answer even when the JSON is broken. The final true turns on the ownership check for the
// ids in the body.
void DatabaseHandler::CustomerCreate(http::Context& c) {
  auto customerID = customerOfCaller(c);
  if (!customerID) return;
  databaseCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  createDatabase(c, *customerID, req.NameSuffix, req.SubscriptionID, req.SiteID, true);
}

// ---- read, delete, reset ----

void DatabaseHandler::getDatabase(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto row = loadDatabase(id, customerID);
  if (!row) {
    if (row.error().is(db::kNotFound)) return dbshared::databaseNotFound(c);
    log::error("failed to fetch database", {{"error", row.error()}, {"database_id", id}});
    return internalError(c);
  }
  // The owner's name is for display only. If the customer cannot be read, a single space takes its
  // place and the database is still returned.
  std::string owner = " ";
  if (auto cust = db_.find<models::Customer>(row->CustomerID)) owner = dbshared::customerName(cust->FirstName, cust->LastName);
  // The response says whether a stored password exists, not what it is.
  http::Success(c, 200,
                dbshared::listItem(row->ID, row->CustomerID, std::move(owner), row->Name, row->DBUser,
                                   !row->DBPasswordEnc.empty(), row->CreatedAt, row->UpdatedAt),
                "OK");
}

void DatabaseHandler::deleteDatabase(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto row = loadDatabase(id, customerID);
  if (!row) {
    if (row.error().is(db::kNotFound)) return dbshared::databaseNotFound(c);
    log::error("failed to fetch database for deletion", {{"error", row.error()}, {"database_id", id}});
    return internalError(c);
  }
  // While a create is under way the agent may still be working on this name. Deleting now would
  // run against it, so the request is answered as busy and can be repeated later.
  auto creating = services::createUnderWay(db_, services::kPendingDatabase, row->ID);
  if (!creating) {
    log::error("failed to check a pending database create", {{"error", creating.error()}, {"database_id", id}});
    return internalError(c);
  }
  if (*creating) return http::Busy(c);
  auto agentClient = agentForDatabase(c, *row);
  if (!agentClient) return;
  // The agent goes first: if it fails, the row stays and the deletion can be tried again. Removing
  // the row first could leave a database on the server that no row points to.
  if (auto st = agentClient->DeleteDatabase(c.Request().cancel, row->Name, row->DBUser); !st) {
    log::error("agent DeleteDatabase failed", {{"error", st.error()}, {"name", row->Name}});
    return http::Failure(c, 502, st.error().msg, "Agent konnte die Datenbank nicht löschen");
  }
  // Uses the id from the loaded row, whose owner was already checked. A failure here ends the
  // request before the audit entry and the event.
  if (auto removed = db_.remove<models::Database>(row->ID); !removed) {
    log::error("failed to delete database record", {{"error", removed.error()}, {"database_id", row->ID}});
    return internalError(c);
  }
  log::info("database deleted", {{"database_id", row->ID}});
  LogAction(db_, c, "delete", "database", row->ID, "", "");
  if (events_)
    events_->EmitWebhook("database.deleted", http::GetUserID(c).value_or(0),
                         {{"database_id", row->ID}, {"name", row->Name}});
  http::Success(c, 200, nullptr, "Datenbank erfolgreich gelöscht");
}

void DatabaseHandler::resetPassword(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto row = loadDatabase(id, customerID);
  if (!row) {
    if (row.error().is(db::kNotFound)) return dbshared::databaseNotFound(c);
    log::error("failed to fetch database for password reset", {{"error", row.error()}, {"database_id", id}});
    return internalError(c);
  }
  // Generated before the agent is called, so a failed draw leaves the current password in force.
  auto password = services::generateDBPassword();
  if (!password) {
    log::error("failed to generate new database password", {{"error", password.error()}});
    return internalError(c);
  }
  auto agentClient = agentForDatabase(c, *row);
  if (!agentClient) return;
  // The password changes on the server before the row is touched. If the agent refuses, the old
  // password and its stored form still belong together.
  if (auto st = agentClient->ChangeDatabasePassword(c.Request().cancel, row->Name, row->DBUser, *password); !st) {
    log::error("agent password change failed", {{"error", st.error()}, {"db_name", row->Name}});
    return http::Failure(c, 502, st.error().msg, "Agent konnte das Passwort nicht ändern");
  }
  // From here on the new password is in force, so trouble with sealing or storing it is only
  // logged. Ending with an error would keep from the caller the one password that works.
  if (auto sealed = crypto::Encrypt(encKey_, *password); !sealed) {
    log::warn("failed to encrypt new database password for SSO", {{"error", sealed.error()}});
  } else if (auto st = db_.updateFields<models::Database>(row->ID, {{"db_password_enc", *sealed}}); !st) {
    log::warn("failed to persist encrypted password after reset", {{"error", st.error()}});
  }
  log::info("database password reset", {{"database_id", row->ID}});

  boost::json::object data;
  data.emplace("id", row->ID);
  data.emplace("name", row->Name);
  data.emplace("db_user", row->DBUser);
  data.emplace("generated_password", *password);
  // As with creation, the body carries a plain password and must not be kept by a cache.
  c.Header("Cache-Control", "no-store");
  http::Success(c, 200, std::move(data), "Passwort erfolgreich zurückgesetzt");
}

// All six routes below follow one pattern: an empty target means the request is already answered,
// and otherwise the shared worker gets the id and the owner.
void DatabaseHandler::AdminGet(http::Context& c) {
  if (auto t = adminTarget(c)) getDatabase(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerGet(http::Context& c) {
  if (auto t = customerTarget(c)) getDatabase(c, t->id, t->customerID);
}
void DatabaseHandler::AdminDelete(http::Context& c) {
  if (auto t = adminTarget(c)) deleteDatabase(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerDelete(http::Context& c) {
  if (auto t = customerTarget(c)) deleteDatabase(c, t->id, t->customerID);
}
void DatabaseHandler::AdminResetPassword(http::Context& c) {
  if (auto t = adminTarget(c)) resetPassword(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerResetPassword(http::Context& c) {
  if (auto t = customerTarget(c)) resetPassword(c, t->id, t->customerID);
}

}  // namespace hd::handlers
