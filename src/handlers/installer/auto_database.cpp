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

namespace hd::handlers {

void answerRefusal(http::Context& c, const InstallRefusal& r) { http::Failure(c, r.status, r.error, r.message); }

Result<std::vector<models::Database>> installAutoDatabases(db::Session& db, std::uint64_t customerID,
                                                           std::string_view code, std::uint64_t siteID) {
  return db.list<models::Database>(db::where("customer_id = $1 AND name = ANY($2::text[])", customerID,
                                             db::textArray(autoDatabaseNames(customerID, code, siteID)))
                                       .orderBy("id"));
}

std::optional<InstallDatabase> chooseInstallDatabase(http::Context& c, db::Session& db, std::uint64_t customerID,
                                                     bool autoCreate, InstallDatabase given,
                                                     const std::function<std::optional<AutoDatabase>()>& provision) {
  if (autoCreate) {
    auto made = provision();
    if (!made) return std::nullopt;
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
  auto own = isCustomerDatabase(db, customerID, given.name);
  if (!own) {
    http::Failure(c, 500, own.error().msg, "Datenbankfehler");
    return std::nullopt;
  }
  if (!*own) {
    http::Failure(c, 400, "unknown database", kUnknownDatabase);
    return std::nullopt;
  }
  auto ownUser = isCustomerDatabaseUser(db, customerID, given.user);
  if (!ownUser) {
    http::Failure(c, 500, ownUser.error().msg, "Datenbankfehler");
    return std::nullopt;
  }
  if (!*ownUser) {
    http::Failure(c, 400, "unknown database user", kUnknownDatabaseUser);
    return std::nullopt;
  }
  return given;
}

void claimAutoDatabaseNames(services::Claim& claim, std::uint64_t customerID, std::string_view code,
                            std::uint64_t siteID) {
  for (const auto& n : autoDatabaseNames(customerID, code, siteID)) claim.key(services::databaseLockKey(n));
}

std::vector<std::string> autoDatabaseNames(std::uint64_t customerID, std::string_view code, std::uint64_t siteID) {
  const std::string base = fmt::format("c{}_{}{}", customerID, code, siteID);
  std::vector<std::string> names;
  names.reserve(26);
  names.push_back(base);
  for (char letter = 'b'; letter <= 'z'; ++letter) names.push_back(base + letter);
  for (auto& n : names)
    if (n.size() > kMaxAutoDatabaseName) n.resize(kMaxAutoDatabaseName);
  return names;
}

Result<bool> isCustomerDatabase(db::Session& db, std::uint64_t customerID, std::string_view name) {
  auto n = db.count<models::Database>(db::where("customer_id = $1 AND name = $2", customerID, std::string(name)));
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<bool> isCustomerDatabaseUser(db::Session& db, std::uint64_t customerID, std::string_view user) {
  const std::string u(user);
  auto mine = db.count<models::Database>(db::where("customer_id = $1 AND db_user = $2", customerID, u));
  if (!mine) return std::unexpected(mine.error());
  if (*mine > 0) return true;
  if (!user.starts_with(services::customerDBPrefix(customerID)) || !isValidDatabaseUser(user)) return false;
  auto theirs = db.count<models::Database>(db::where("customer_id <> $1 AND lower(db_user) = lower($2)", customerID, u));
  if (!theirs) return std::unexpected(theirs.error());
  return *theirs == 0;
}

namespace {

std::string autoDBLog(const AutoDBTexts& t, std::string_view what) { return fmt::format("{}: {}", t.logPrefix, what); }

// The rest of the provisioning once `name` is free and locked.
std::expected<AutoDatabase, InstallRefusal> createAutoDatabase(db::Session& db, const agent::Client& agent,
                                                               const models::Site& site, const crypto::Key& key,
                                                               const AutoDBTexts& t, const CancelToken& cancel,
                                                               const std::string& name) {
  auto password = services::generateDBPassword();
  if (!password) {
    log::error(autoDBLog(t, "failed to generate password"), {{"error", password.error()}});
    return std::unexpected(InstallRefusal{500, password.error().msg, std::string(t.passwordFailed)});
  }
  RequestScope::release();
  if (auto st = agent.CreateDatabase(cancel, {name, name, *password}); !st) {
    log::error(autoDBLog(t, "agent CreateDatabase failed"), {{"error", st.error()}, {"db_name", name}});
    return std::unexpected(InstallRefusal{502, st.error().msg, "Datenbank konnte nicht angelegt werden"});
  }
  models::Database row;
  row.SubscriptionID = site.SubscriptionID;
  row.CustomerID = site.CustomerID;
  row.ServerID = site.ServerID;
  row.Name = name;
  row.DBUser = name;
  if (auto sealed = crypto::Encrypt(key, *password)) row.DBPasswordEnc = std::move(*sealed);
  else log::warn(autoDBLog(t, "failed to encrypt DB password"), {{"error", sealed.error()}});
  if (auto st = db.insert(row); !st) {
    log::error(autoDBLog(t, "panel DB insert failed"), {{"error", st.error()}});
    // Not the caller's token: a client that went away must not leave the database behind.
    auto undo = CancelToken::none().withTimeout(agent::kShortTimeout);
    if (auto d = agent.DeleteDatabase(undo, name, name); !d)
      log::error(autoDBLog(t, "agent rollback failed"), {{"error", d.error()}});
    return std::unexpected(InstallRefusal{500, st.error().msg, std::string(t.insertFailed)});
  }
  log::info(t.provisioned, {{"db_name", name}, {"site_id", site.ID}});
  return AutoDatabase{name, std::move(*password), row.ID, site.ServerID};
}

}  // namespace

std::expected<AutoDatabase, InstallRefusal> provisionAutoDatabase(db::Session& db, const agent::Client& agent,
                                                                  const models::Site& site, const crypto::Key& key,
                                                                  const AutoDBTexts& t, const CancelToken& cancel) {
  for (const auto& name : autoDatabaseNames(site.CustomerID, t.code, site.ID)) {
    // The caller's claim holds the name's key: a concurrent creation of it has its row
    // committed or waits for this one.
    auto taken = db.count<models::Database>(db::where("name = $1", name));
    if (!taken) {
      log::error(autoDBLog(t, "DB uniqueness check failed"), {{"error", taken.error()}});
      return std::unexpected(InstallRefusal{500, taken.error().msg, "Datenbankfehler"});
    }
    if (*taken > 0) continue;
    // Read as a grant's pattern, the name must not reach another owner's database.
    auto pattern = services::dbNameReadsAsPattern(db, name, site.CustomerID);
    if (!pattern) {
      log::error(autoDBLog(t, "DB pattern check failed"), {{"error", pattern.error()}});
      return std::unexpected(InstallRefusal{500, pattern.error().msg, "Datenbankfehler"});
    }
    if (!*pattern) return createAutoDatabase(db, agent, site, key, t, cancel, name);
  }
  return std::unexpected(InstallRefusal{409, "db_exists", "Keine freien Datenbank-Namen verfügbar."});
}

std::optional<InstallDatabase> claimInstall(
    http::Context& c, db::DB& db, const InstallClaim& what,
    const std::function<std::optional<InstallDatabase>(db::Session&)>& choose,
    const std::function<Status(db::Tx&)>& insertRow, const agent::Client& agent, const AutoDBTexts& t) {
  services::Claim claim;
  claimQuotaPlaces(db, claim, what.customerID, what.kind);
  if (what.autoCreateDB) {
    claimQuotaPlaces(db, claim, what.customerID, "database");
    claimAutoDatabaseNames(claim, what.customerID, t.code, what.siteID);
  }
  std::optional<InstallDatabase> chosen;
  auto st = claim.run(db, [&](db::Tx& tx) -> Status {
    if (what.gateCustomerID != 0) {
      if (!quotaCheck(c, tx, what.gateCustomerID, what.permission, what.kind))
        return std::unexpected(services::claimAnswered());
      if (what.autoCreateDB && !quotaCheck(c, tx, what.gateCustomerID, "", "database"))
        return std::unexpected(services::claimAnswered());
    }
    chosen = choose(tx);
    if (!chosen) return std::unexpected(services::claimAnswered());
    return insertRow(tx);
  });
  if (st) return chosen;
  // The database's row went with the transaction; the agent's database must go too.
  if (chosen && chosen->made) dropAutoDatabase(db, agent, *chosen->made, t);
  if (!st.error().is(services::kClaimAnswered)) {
    log::error(autoDBLog(t, "install row not written"), {{"error", st.error()}});
    http::Failure(c, 500, "db_error", std::string(t.insertFailed));
  }
  return std::nullopt;
}

void dropAutoDatabase(db::DB& db, const agent::Client& agent, const AutoDatabase& made, const AutoDBTexts& t) {
  RequestScope::release();
  auto undo = CancelToken::none().withTimeout(agent::kShortTimeout);
  if (auto d = agent.DeleteDatabase(undo, made.name, made.name); !d) {
    if (t.dropFailed.empty())
      log::error(autoDBLog(t, "agent rollback failed"), {{"error", d.error()}, {"db_name", made.name}});
    else
      log::warn(t.dropFailed, {{"error", d.error()}, {"db_name", made.name}});
  }
  if (auto r = db.remove<models::Database>(made.rowID); !r)
    log::error(autoDBLog(t, "panel DB row removal failed"), {{"error", r.error()}, {"db_name", made.name}});
}

}  // namespace hd::handlers
