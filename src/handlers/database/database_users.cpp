// The further users of a database: listed, created, re-granted, deleted and re-passworded
// on the database's server. Accounts there are server-wide, so a new user carries the
// prefix of the database's customer, and on customer routes a change reaches only a user the agent lists on
// that database (or the database's own user); on every route privileges and hosts reach
// the agent only as plain names. Nothing about them is stored here but audit rows;
// passwords are never logged or answered.
#include <fmt/ranges.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "agent/value_kinds.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/database/database.hpp"
#include "handlers/database/database_common.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "models/sites.hpp"
#include "services/db_user_rules.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

struct dbUserCreateRequest {
  std::string Username;
  std::string Password;
  std::string Host;
  std::vector<std::string> Grants;
};
HD_BINDING(dbUserCreateRequest, (Username, "username", "required"), (Password, "password", "required"),
           (Host, "host", ""), (Grants, "grants", "required"))

struct dbUserUpdateGrantsRequest {
  std::string Host;
  std::vector<std::string> Grants;
};
HD_BINDING(dbUserUpdateGrantsRequest, (Host, "host", ""), (Grants, "grants", "required"))

struct dbUserResetPasswordRequest {
  std::string Host;
  std::string Password;
};
HD_BINDING(dbUserResetPasswordRequest, (Host, "host", ""), (Password, "password", "required"))

struct DatabaseHandler::userOpTarget {
  models::Database row;
  std::shared_ptr<agent::Client> agent;
};

namespace {

constexpr Refusal kReservedDBUser{403, "permission_denied", "Benutzername ist reserviert"};
constexpr Refusal kDBUserNotFound{404, "database user not found", "Datenbankbenutzer nicht gefunden"};
constexpr Refusal kDBUserExists{409, "database user already exists", "Dieser Datenbankbenutzer existiert bereits"};
constexpr Refusal kInvalidDBUserHost{
    400, "invalid host", "Ungültiger Host: erlaubt sind localhost, % oder Adressen aus Buchstaben, Ziffern und .-_%:"};
constexpr Refusal kInvalidDBUserGrants{
    400, "invalid grants",
    "Ungültige Berechtigung: erlaubt sind nur Rechte auf diese Datenbank (z.B. SELECT, INSERT, UPDATE, DELETE)"};

// On customer routes: the server's own logins, the temporary phpMyAdmin logins and the
// users of other customers' databases ("c<id>_...") are not the caller's to touch.
bool reservedForCustomer(std::string_view user, std::uint64_t customerID) {
  if (user == "root" || user == "mysql" || user.starts_with("pma_")) return true;
  return services::hasOtherCustomerPrefix(user, customerID);
}

// Accounts are server-wide: a new one a customer makes carries its own prefix, so it can
// be no other tenant's or service's account.
bool refuseUnprefixedDBUser(http::Context& c, std::string_view user, std::uint64_t customerID) {
  auto prefix = services::customerDBPrefix(customerID);
  if (user.starts_with(prefix)) return false;
  http::Failure(c, 400, fmt::format("username must start with {}", prefix),
                fmt::format("Der Benutzername muss mit {} beginnen", prefix));
  return true;
}

// The host as the agent gets it; false after answering 400.
bool acceptDBUserHost(http::Context& c, std::string_view host) {
  if (services::isDBUserHost(host)) return true;
  Refuse(c, kInvalidDBUserHost);
  return false;
}

// The privileges as the agent gets them (upper case, single blanks); nullopt after
// answering 400.
std::optional<std::vector<std::string>> acceptDBUserGrants(http::Context& c, const std::vector<std::string>& grants) {
  auto p = services::databasePrivileges(grants);
  if (!p) Refuse(c, kInvalidDBUserGrants);
  return p;
}

bool sameDBUserHost(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Customer routes change only an account the agent lists on this database, or the
// database's own user (whatever its name: older and imported rows carry no prefix). false
// when it may go on; true after answering 404 (before any change) or 502.
bool refuseUnlistedDBUser(http::Context& c, const agent::Client& agent, const models::Database& row,
                          std::string_view user, std::string_view host) {
  if (user == row.DBUser) return false;
  auto users = agent.ListDBUsers(c.Request().cancel, row.Name);
  if (!users) {
    log::error("agent ListDBUsers failed", {{"error", users.error()}, {"db_name", row.Name}});
    http::Failure(c, 502, users.error().msg, "Datenbankbenutzer konnten nicht abgefragt werden");
    return true;
  }
  for (const auto& u : *users)
    if (u.Username == user && sameDBUserHost(u.Host, host)) return false;
  Refuse(c, kDBUserNotFound);
  return true;
}

// A user the routes may address: a name they would create, or the database's own user
// whatever its length or characters (a name over 32 characters, an imported user).
bool isManageableDBUser(const models::Database& row, std::string_view user) {
  return isValidDatabaseUser(user) || (!user.empty() && user == row.DBUser);
}

std::string hostOrLocalhost(std::string host) { return host.empty() ? std::string("localhost") : host; }

boost::json::array grantsJSON(const std::vector<std::string>& grants) {
  boost::json::array a;
  a.reserve(grants.size());
  for (const auto& g : grants) a.emplace_back(g);
  return a;
}

boost::json::object dbUserJSON(std::string_view username, std::string_view host, const std::vector<std::string>& grants) {
  boost::json::object o;
  o.emplace("username", username);
  o.emplace("host", host);
  o.emplace("grants", grantsJSON(grants));
  return o;
}

}  // namespace

std::optional<DatabaseHandler::userOpTarget> DatabaseHandler::loadDatabaseForUserOp(http::Context& c, std::uint64_t id,
                                                                                    std::uint64_t customerID) {
  auto row = loadDatabase(id, customerID);
  if (!row) {
    if (row.error().is(db::kNotFound)) dbshared::databaseNotFound(c);
    else {
      log::error("failed to fetch database", {{"error", row.error()}, {"database_id", id}});
      dbshared::internalError(c);
    }
    return std::nullopt;
  }
  auto agentClient = agentForDatabase(c, *row);
  if (!agentClient) return std::nullopt;
  return userOpTarget{std::move(*row), std::move(agentClient)};
}

void DatabaseHandler::listDBUsers(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto t = loadDatabaseForUserOp(c, id, customerID);
  if (!t) return;
  auto users = t->agent->ListDBUsers(c.Request().cancel, t->row.Name);
  if (!users) {
    log::error("agent ListDBUsers failed", {{"error", users.error()}, {"db_name", t->row.Name}});
    return http::Failure(c, 502, users.error().msg, "Datenbankbenutzer konnten nicht abgefragt werden");
  }
  boost::json::array out;
  out.reserve(users->size());
  for (const auto& u : *users) out.emplace_back(dbUserJSON(u.Username, u.Host, u.Grants));
  http::Success(c, 200, std::move(out), "OK");
}

void DatabaseHandler::createDBUser(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto t = loadDatabaseForUserOp(c, id, customerID);
  if (!t) return;
  // A database still pending may yet be removed by the settle, and its users with it.
  auto creating = services::createUnderWay(db_, services::kPendingDatabase, t->row.ID);
  if (!creating) {
    log::error("failed to check a pending database create", {{"error", creating.error()}, {"database_id", id}});
    return dbshared::internalError(c);
  }
  if (*creating) return http::Busy(c);
  dbUserCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (!isValidDatabaseUser(req.Username)) return Refuse(c, kInvalidDatabaseUser);
  if (!agent::isPasswordText(req.Password)) return Refuse(c, kInvalidPassword);
  // On every route: the prefix of the database's customer (an administrator's user is the
  // customer's account too, and makes no service's or other tenant's).
  const std::uint64_t owner = customerID != 0 ? customerID : t->row.CustomerID;
  if (owner != 0 && refuseUnprefixedDBUser(c, req.Username, owner)) return;
  if (owner == 0 && reservedForCustomer(req.Username, 0)) return Refuse(c, kReservedDBUser);
  std::string host = hostOrLocalhost(req.Host);
  if (!acceptDBUserHost(c, host)) return;
  auto grants = acceptDBUserGrants(c, req.Grants);
  if (!grants) return;
  if (auto st = t->agent->CreateDBUser(c.Request().cancel, t->row.Name, req.Username, req.Password, host, *grants);
      !st) {
    log::error("agent CreateDBUser failed",
               {{"error", st.error()}, {"db_name", t->row.Name}, {"username", req.Username}});
    // A user of that name is there already (an earlier create, answered or not).
    if (agent::refusedAsExisting(st.error())) return Refuse(c, kDBUserExists);
    return http::Failure(c, 502, st.error().msg, "Datenbankbenutzer konnte nicht angelegt werden");
  }
  log::info("database user created", {{"database_id", t->row.ID}, {"username", req.Username}});
  LogAction(db_, c, "create", "db_user", t->row.ID, req.Username,
            fmt::format("database={} host={}", t->row.Name, host));
  http::Success(c, 201, dbUserJSON(req.Username, host, *grants), "Datenbankbenutzer erfolgreich angelegt");
}

void DatabaseHandler::updateDBUserGrants(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto t = loadDatabaseForUserOp(c, id, customerID);
  if (!t) return;
  std::string user(c.Param("uid"));
  if (!isManageableDBUser(t->row, user)) return Refuse(c, kInvalidDatabaseUserParam);
  if (customerID != 0 && reservedForCustomer(user, customerID)) return Refuse(c, kReservedDBUser);
  dbUserUpdateGrantsRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  std::string host = hostOrLocalhost(req.Host);
  if (!acceptDBUserHost(c, host)) return;
  auto grants = acceptDBUserGrants(c, req.Grants);
  if (!grants) return;
  if (customerID != 0 && refuseUnlistedDBUser(c, *t->agent, t->row, user, host)) return;
  if (auto st = t->agent->UpdateDBUserGrants(c.Request().cancel, t->row.Name, user, host, *grants); !st) {
    log::error("agent UpdateDBUserGrants failed", {{"error", st.error()}, {"db_name", t->row.Name}, {"username", user}});
    return http::Failure(c, 502, st.error().msg, "Berechtigungen konnten nicht aktualisiert werden");
  }
  log::info("database user grants updated", {{"database_id", t->row.ID}, {"username", user}});
  LogAction(db_, c, "update", "db_user", t->row.ID, user,
            fmt::format("database={} grants=[{}]", t->row.Name, fmt::join(*grants, " ")));
  http::Success(c, 200, dbUserJSON(user, host, *grants), "Berechtigungen erfolgreich aktualisiert");
}

void DatabaseHandler::deleteDBUser(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto t = loadDatabaseForUserOp(c, id, customerID);
  if (!t) return;
  std::string user(c.Param("uid"));
  if (!isManageableDBUser(t->row, user)) return Refuse(c, kInvalidDatabaseUserParam);
  if (customerID != 0 && reservedForCustomer(user, customerID)) return Refuse(c, kReservedDBUser);
  // An absent "host" means localhost; a present one is taken as it is and must be a host.
  std::string host = c.GetQuery("host").value_or("localhost");
  if (!acceptDBUserHost(c, host)) return;
  if (customerID != 0 && refuseUnlistedDBUser(c, *t->agent, t->row, user, host)) return;
  if (auto st = t->agent->DeleteDBUser(c.Request().cancel, t->row.Name, user, host); !st) {
    log::error("agent DeleteDBUser failed", {{"error", st.error()}, {"db_name", t->row.Name}, {"username", user}});
    return http::Failure(c, 502, st.error().msg, "Datenbankbenutzer konnte nicht gelöscht werden");
  }
  log::info("database user deleted", {{"database_id", t->row.ID}, {"username", user}});
  LogAction(db_, c, "delete", "db_user", t->row.ID, user, fmt::format("database={} host={}", t->row.Name, host));
  http::Success(c, 200, nullptr, "Datenbankbenutzer erfolgreich gelöscht");
}

void DatabaseHandler::resetDBUserPassword(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto t = loadDatabaseForUserOp(c, id, customerID);
  if (!t) return;
  std::string user(c.Param("uid"));
  if (!isManageableDBUser(t->row, user)) return Refuse(c, kInvalidDatabaseUserParam);
  if (customerID != 0 && reservedForCustomer(user, customerID)) return Refuse(c, kReservedDBUser);
  dbUserResetPasswordRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (!agent::isPasswordText(req.Password)) return Refuse(c, kInvalidPassword);
  std::string host = hostOrLocalhost(req.Host);
  if (!acceptDBUserHost(c, host)) return;
  if (customerID != 0 && refuseUnlistedDBUser(c, *t->agent, t->row, user, host)) return;
  if (auto st = t->agent->ResetDBUserPassword(c.Request().cancel, t->row.Name, user, host, req.Password); !st) {
    log::error("agent ResetDBUserPassword failed",
               {{"error", st.error()}, {"db_name", t->row.Name}, {"username", user}});
    return http::Failure(c, 502, st.error().msg, "Passwort konnte nicht geändert werden");
  }
  log::info("database user password reset", {{"database_id", t->row.ID}, {"username", user}});
  http::Success(c, 200, nullptr, "Passwort erfolgreich geändert");
}

void DatabaseHandler::AdminListDBUsers(http::Context& c) {
  if (auto t = adminTarget(c)) listDBUsers(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerListDBUsers(http::Context& c) {
  if (auto t = customerTarget(c)) listDBUsers(c, t->id, t->customerID);
}
void DatabaseHandler::AdminCreateDBUser(http::Context& c) {
  if (auto t = adminTarget(c)) createDBUser(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerCreateDBUser(http::Context& c) {
  if (auto t = customerTarget(c)) createDBUser(c, t->id, t->customerID);
}
void DatabaseHandler::AdminUpdateDBUserGrants(http::Context& c) {
  if (auto t = adminTarget(c)) updateDBUserGrants(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerUpdateDBUserGrants(http::Context& c) {
  if (auto t = customerTarget(c)) updateDBUserGrants(c, t->id, t->customerID);
}
void DatabaseHandler::AdminDeleteDBUser(http::Context& c) {
  if (auto t = adminTarget(c)) deleteDBUser(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerDeleteDBUser(http::Context& c) {
  if (auto t = customerTarget(c)) deleteDBUser(c, t->id, t->customerID);
}
void DatabaseHandler::AdminResetDBUserPassword(http::Context& c) {
  if (auto t = adminTarget(c)) resetDBUserPassword(c, t->id, t->customerID);
}
void DatabaseHandler::CustomerResetDBUserPassword(http::Context& c) {
  if (auto t = customerTarget(c)) resetDBUserPassword(c, t->id, t->customerID);
}

}  // namespace hd::handlers
