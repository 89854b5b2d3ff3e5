/*
 * Gives an application install its database, either one made for it or one the customer already
 * has. Work runs in two phases: a claim's transaction checks quota, picks a name and writes the
 * rows, and after the commit the agent creates the database. AutoDatabase carries name, password,
 * row id and pending record from the first phase to the second. A refusal inside the transaction
 * is answered on the spot and leaves it as the claimAnswered error, which rolls back and keeps the
 * outer code from answering twice. The undo functions take back a failed install, database first.
 */
#include "handlers/installer/auto_database.hpp"

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/database/database.hpp"
#include "handlers/quota_check.hpp"
#include "http/envelope.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/db_password.hpp"
#include "services/db_user_rules.hpp"
#include "services/name_lock.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

void answerRefusal(http::Context& c, const InstallRefusal& r) { http::Failure(c, r.status, r.error, r.message); }

// Compares with the finished list by equality, since a prefix search for c7_wp4 would also catch
// c7_wp40 of site 40.
Result<std::vector<models::Database>> installAutoDatabases(db::Session& db, std::uint64_t customerID,
                                                           std::string_view code, std::uint64_t siteID) {
  return db.list<models::Database>(db::where("customer_id = $1 AND name = ANY($2::text[])", customerID,
                                             db::textArray(autoDatabaseNames(customerID, code, siteID)))
                                       .orderBy("id"));
}

// Each path that gives nullopt has sent its answer, so a caller just returns. The automatic path
// ignores the name, user and password passed in and overwrites them.
std::optional<InstallDatabase> chooseInstallDatabase(http::Context& c, db::Session& db, std::uint64_t customerID,
                                                     bool autoCreate, InstallDatabase given,
                                                     const std::function<std::optional<AutoDatabase>()>& provision) {
  if (autoCreate) {
    auto made = provision();
    if (!made) return std::nullopt;
    // Name and password are copied out before made is moved into the result; the other way round
    // they would be read from a moved-from value.
    given.name = given.user = made->name;
    given.password = made->password;
    given.made = std::move(made);
    return given;
  }
  if (given.name.empty() || given.user.empty() || given.password.empty()) {
    http::Failure(c, 400, "missing db credentials",
                  "Datenbankname, Benutzer und Passwort sind erforderlich (oder 'Datenbank automatisch anlegen' "
                  "aktivieren)");
    return std::nullopt;
  }
  // The result has three cases: a failed query is a 500, a clean no is a 400, and only a yes goes
  // on. The error has to be tested before the value is read.
  auto own = isCustomerDatabase(db, customerID, given.name);
  if (!own) {
    http::Failure(c, 500, own.error().msg, "Datenbankfehler");
    return std::nullopt;
  }
  if (!*own) {
    http::Failure(c, 400, "unknown database", kUnknownDatabase);
    return std::nullopt;
  }
  // Owning the database says nothing about the user typed beside it, so the user is checked on its
  // own.
  auto ownUser = isCustomerDatabaseUser(db, customerID, given.user);
  if (!ownUser) {
    http::Failure(c, 500, ownUser.error().msg, "Datenbankfehler");
    return std::nullopt;
  }
  if (!*ownUser) {
    http::Failure(c, 400, "unknown database user", kUnknownDatabaseUser);
    return std::nullopt;
  }
  // given.made stays as it came in; claimInstall takes an unset one to mean that the agent has
  // nothing to create.
  return given;
}

void claimAutoDatabaseNames(services::Claim& claim, std::uint64_t customerID, std::string_view code,
                            std::uint64_t siteID) {
  // Which name is free is known only inside the transaction, so the keys of all candidates are
  // claimed beforehand.
  for (const auto& n : autoDatabaseNames(customerID, code, siteID)) claim.key(services::databaseLockKey(n));
}

// Depends on its arguments alone, so claiming, looking up and reserving agree on the names as long
// as they pass the same three values. Customer 7, code wp and site 4 give c7_wp4, then c7_wp4b up
// to c7_wp4z.
std::vector<std::string> autoDatabaseNames(std::uint64_t customerID, std::string_view code, std::uint64_t siteID) {
  const std::string base = fmt::format("c{}_{}{}", customerID, code, siteID);
  std::vector<std::string> names;
  names.reserve(26);
  names.push_back(base);
  for (char letter = 'b'; letter <= 'z'; ++letter) names.push_back(base + letter);
  // The cut comes after the letter is added. With a two-letter code and two 20-digit ids a name
  // has at most 45 bytes, so it stays whole.
  for (auto& n : names)
    if (n.size() > kMaxAutoDatabaseName) n.resize(kMaxAutoDatabaseName);
  return names;
}

Result<bool> isCustomerDatabase(db::Session& db, std::uint64_t customerID, std::string_view name) {
  auto n = db.count<models::Database>(db::where("customer_id = $1 AND name = $2", customerID, std::string(name)));
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// There are two ways to a yes: the user already stands on one of the customer's rows, whatever its
// form, or it is a new name that passes the prefix, character and foreign-owner checks.
Result<bool> isCustomerDatabaseUser(db::Session& db, std::uint64_t customerID, std::string_view user) {
  const std::string u(user);
  auto mine = db.count<models::Database>(db::where("customer_id = $1 AND db_user = $2", customerID, u));
  if (!mine) return std::unexpected(mine.error());
  if (*mine > 0) return true;
  // This comes after the first lookup, so an existing user without the prefix has already been
  // accepted by then.
  if (!user.starts_with(services::customerDBPrefix(customerID)) || !isValidDatabaseUser(user)) return false;
  // If customer 7 asks for c7_shop and customer 9 has a row with C7_SHOP, the count is 1 and the
  // answer is no.
  auto theirs = db.count<models::Database>(db::where("customer_id <> $1 AND lower(db_user) = lower($2)", customerID, u));
  if (!theirs) return std::unexpected(theirs.error());
  return *theirs == 0;
}

namespace {

std::string autoDBLog(const AutoDBTexts& t, std::string_view what) { return fmt::format("{}: {}", t.logPrefix, what); }

// The rest of the reservation once `name` is free and locked.
std::expected<AutoDatabase, InstallRefusal> reserveFreeAutoDatabase(db::Tx& tx, const models::Site& site,
                                                                    const crypto::Key& key, const AutoDBTexts& t,
                                                                    const std::string& name) {
  // Generated before anything is written, so a failure here leaves no row to take back.
  auto password = services::generateDBPassword();
  if (!password) {
    log::error(autoDBLog(t, "failed to generate password"), {{"error", password.error()}});
    return std::unexpected(InstallRefusal{500, password.error().msg, std::string(t.passwordFailed)});
  }
  models::Database row;
  row.SubscriptionID = site.SubscriptionID;
  row.CustomerID = site.CustomerID;
  row.ServerID = site.ServerID;
  row.Name = name;
  row.DBUser = name;
  // A failed encryption does not stop the install: the plain password travels on in the returned
  // AutoDatabase, and only the stored copy is absent.
  if (auto sealed = crypto::Encrypt(key, *password)) row.DBPasswordEnc = std::move(*sealed);
  else log::warn(autoDBLog(t, "failed to encrypt DB password"), {{"error", sealed.error()}});
  // Row and pending record are written on the same transaction, so they commit or vanish together.
  // The insert goes first, since hold is given the inserted row.
  auto pending = std::make_shared<services::PendingRow>(services::kPendingDatabase, site.ServerID, name);
  auto st = tx.insert(row);
  if (st) st = pending->hold(tx, row);
  if (!st) {
    log::error(autoDBLog(t, "panel DB insert failed"), {{"error", st.error()}});
    return std::unexpected(InstallRefusal{500, "db_error", std::string(t.insertFailed)});
  }
  // row.ID is read only after the insert has succeeded; dropAutoDatabase later removes the row by
  // it. The password can be moved out because sealing is finished with it.
  return AutoDatabase{name, std::move(*password), row.ID, site.ServerID, std::move(pending)};
}

}  // namespace

// Takes the first candidate that passes both checks: with c7_wp4 in use and c7_wp4b free, the
// result is c7_wp4b. A failed query ends the search at once, since going on could skip a name for
// the wrong reason.
std::expected<AutoDatabase, InstallRefusal> reserveAutoDatabase(db::Tx& tx, const models::Site& site,
                                                                const crypto::Key& key, const AutoDBTexts& t) {
  for (const auto& name : autoDatabaseNames(site.CustomerID, t.code, site.ID)) {
    // The caller's claim holds the name's key: a concurrent creation of it has its row
    // committed or waits for this one.
    auto taken = tx.count<models::Database>(db::where("name = $1", name));
    if (!taken) {
      log::error(autoDBLog(t, "DB uniqueness check failed"), {{"error", taken.error()}});
      return std::unexpected(InstallRefusal{500, "db_error", "Datenbankfehler"});
    }
    // The count above is not limited to this customer, so a row of anyone's makes the name taken.
    if (*taken > 0) continue;
    // Read as a grant's pattern, the name must not reach another owner's database.
    auto pattern = services::dbNameReadsAsPattern(tx, name, site.CustomerID);
    // In a MySQL grant an underscore matches any single character, so c7_wp4 would also cover a
    // database named c7xwp4.
    if (!pattern) {
      log::error(autoDBLog(t, "DB pattern check failed"), {{"error", pattern.error()}});
      return std::unexpected(InstallRefusal{500, "db_error", "Datenbankfehler"});
    }
    // A name that reads as such a pattern is passed over like a taken one, not refused.
    if (!*pattern) return reserveFreeAutoDatabase(tx, site, key, t, name);
  }
  // Reached once each candidate was either taken or passed over for its pattern.
  return std::unexpected(InstallRefusal{409, "db_exists", "Keine freien Datenbank-Namen verfügbar."});
}

// Here nullopt means success and a value is the refusal, the reverse of the functions that return
// a database. It must run after the commit. Database and user share one name, which both the
// create and the remove callback pass twice.
std::optional<InstallRefusal> makeAutoDatabase(db::DB db, const agent::Client& agent, const AutoDatabase& made,
                                               const AutoDBTexts& t, const CancelToken& cancel) {
  // Comes before the agent call so that what the request scope holds is not kept for as long as
  // the agent takes.
  RequestScope::release();
  // The row owns the name: a database of that name on the agent is a leftover of a create
  // that never kept its row.
  auto done = made.pending->createOnAgent(
      db, cancel,
      {.create = [&](const CancelToken& tok) { return agent.CreateDatabase(tok, {made.name, made.name, made.password}); },
       .remove = [&](const CancelToken& tok) { return agent.DeleteDatabase(tok, made.name, made.name); },
       .what = made.name});
  switch (done.outcome) {
    case services::PendingRow::Outcome::Made:
      log::info(t.provisioned, {{"db_name", made.name}});
      return std::nullopt;
    case services::PendingRow::Outcome::AgentFailed:
      log::error(autoDBLog(t, "agent CreateDatabase failed"), {{"error", done.error}, {"db_name", made.name}});
      return InstallRefusal{502, done.error.msg, "Datenbank konnte nicht angelegt werden"};
    // Both cases leave the switch and share the 500 below it, because the panel's row is what
    // failed and not the agent.
    case services::PendingRow::Outcome::RowGone:
    case services::PendingRow::Outcome::NotKept: break;
  }
  log::error(autoDBLog(t, "panel DB row not kept"), {{"error", done.error}, {"db_name", made.name}});
  return InstallRefusal{500, "db_error", std::string(t.insertFailed)};
}

// The reservation runs inside the claim and the agent call after it, so the names' keys are not
// held while the agent works.
std::optional<AutoDatabase> claimAutoDatabase(http::Context& c, db::DB& db, const agent::Client& agent,
                                              const models::Site& site, const crypto::Key& key, const AutoDBTexts& t,
                                              const CancelToken& cancel) {
  // The keys an install and the database routes take for these names: a concurrent create of
  // one of them has its row committed before the free one is chosen, or waits for this one.
  services::Claim claim;
  claimAutoDatabaseNames(claim, site.CustomerID, t.code, site.ID);
  std::optional<AutoDatabase> made;
  auto st = claim.run(db, [&](db::Tx& tx) -> Status {
    auto m = reserveAutoDatabase(tx, site, key, t);
    // The error returned here undoes the transaction; its claimAnswered mark tells the code after
    // run that the client already has its answer.
    if (!m) {
      answerRefusal(c, m.error());
      return std::unexpected(services::claimAnswered());
    }
    made = std::move(*m);
    return ok();
  });
  if (!st) {
    // Any other error means that nothing has been answered yet, for instance when the transaction
    // itself failed.
    if (!st.error().is(services::kClaimAnswered)) {
      log::error(autoDBLog(t, "row not written"), {{"error", st.error()}, {"site_id", site.ID}});
      http::Failure(c, 500, "db_error", "Datenbankfehler");
    }
    return std::nullopt;
  }
  if (auto refused = makeAutoDatabase(db, agent, *made, t, cancel)) {
    answerRefusal(c, *refused);
    return std::nullopt;
  }
  return made;
}

// Keys are collected first, then one transaction checks, chooses and inserts, then the agent
// works. An error from insertRow thus takes an automatic database's row back with it.
std::optional<InstallDatabase> claimInstall(http::Context& c, db::DB& db, const InstallClaim& what,
                                            const std::function<std::optional<InstallDatabase>(db::Tx&)>& choose,
                                            const std::function<Status(db::Tx&)>& insertRow,
                                            const std::function<Status(db::Tx&)>& removeRow,
                                            const agent::Client& agent, const AutoDBTexts& t,
                                            const CancelToken& cancel) {
  services::Claim claim;
  claimQuotaPlaces(db, claim, what.customerID, what.kind);
  // An automatic database uses up a place of its own, so its quota and names are claimed as well;
  // a database the customer named needs neither.
  if (what.autoCreateDB) {
    claimQuotaPlaces(db, claim, what.customerID, "database");
    claimAutoDatabaseNames(claim, what.customerID, t.code, what.siteID);
  }
  std::optional<InstallDatabase> chosen;
  auto st = claim.run(db, [&](db::Tx& tx) -> Status {
    // quotaCheck is given the request context and sends its own refusal, so a no is passed on as
    // already answered. It counts on the transaction, under the claimed keys.
    if (what.gateCustomerID != 0) {
      if (!quotaCheck(c, tx, what.gateCustomerID, what.permission, what.kind))
        return std::unexpected(services::claimAnswered());
      if (what.autoCreateDB && !quotaCheck(c, tx, what.gateCustomerID, "", "database"))
        return std::unexpected(services::claimAnswered());
    }
    // Runs before insertRow, so a refused database ends the transaction before an install row is
    // written.
    chosen = choose(tx);
    if (!chosen) return std::unexpected(services::claimAnswered());
    return insertRow(tx);
  });
  if (!st) {
    // The database's row went with the transaction; the agent never heard of it.
    if (!st.error().is(services::kClaimAnswered)) {
      log::error(autoDBLog(t, "install row not written"), {{"error", st.error()}});
      http::Failure(c, 500, "db_error", std::string(t.insertFailed));
    }
    return std::nullopt;
  }
  // A database the customer already has needs no agent call, so the install is ready once the
  // commit is through.
  if (!chosen->made) return chosen;
  // makeAutoDatabase deals with the database's own row and record, which leaves just the install's
  // row to remove here. That happens before the answer, so a retry sent right after it finds the
  // place free. A failed removal is logged and the refusal still goes out.
  if (auto refused = makeAutoDatabase(db, agent, *chosen->made, t, cancel)) {
    // Without its database the install's row goes too (the start's sweep marks one a
    // server killed here as failed).
    if (auto gone = db.transaction(removeRow); !gone)
      log::error(autoDBLog(t, "install row not removed"), {{"error", gone.error()}});
    answerRefusal(c, *refused);
    return std::nullopt;
  }
  return chosen;
}

void dropAutoDatabase(db::DB& db, const agent::Client& agent, const AutoDatabase& made, const AutoDBTexts& t) {
  RequestScope::release();
  // A fresh token with a short limit: the undo still runs when the request was cancelled, and it
  // cannot wait on the agent without end.
  auto undo = CancelToken::none().withTimeout(agent::kShortTimeout);
  if (auto d = agent.DeleteDatabase(undo, made.name, made.name); !d) {
    if (t.dropFailed.empty())
      log::error(autoDBLog(t, "agent rollback failed"), {{"error", d.error()}, {"db_name", made.name}});
    else
      log::warn(t.dropFailed, {{"error", d.error()}, {"db_name", made.name}});
  }
  // Runs whether or not the agent dropped the database; its failure has been logged above.
  if (auto r = db.remove<models::Database>(made.rowID); !r)
    log::error(autoDBLog(t, "panel DB row removal failed"), {{"error", r.error()}, {"db_name", made.name}});
}

// A database the customer named has made unset and is left alone, so only the install's row goes.
// Both steps log their failures and neither stops the other.
void undoFailedInstall(db::DB& db, const agent::Client& agent, const InstallDatabase& database,
                       const AutoDBTexts& t, const std::function<Status(db::Tx&)>& removeRow) {
  if (database.made) dropAutoDatabase(db, agent, *database.made, t);
  if (auto gone = db.transaction(removeRow); !gone)
    log::error(autoDBLog(t, "failed install's row not removed"), {{"error", gone.error()}});
}

}  // namespace hd::handlers
