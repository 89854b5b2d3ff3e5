/*
 * Signs a panel user into phpMyAdmin in two HTTP steps and removes the temporary login in a third.
 * The first step checks the caller, settles the database's server and the phpMyAdmin address, and
 * puts them into a token. The second spends the token, loads the database row again, has the agent
 * create a login and store its credentials under the same token, and then redirects the browser.
 * The helpers for the customer scope and the application address also serve the webmail sign-on,
 * whose routes are methods of the same class. Tokens are kept in the table behind
 * phpMyAdminTokens(), not in the handler.
 */
#include "handlers/database/phpmyadmin.hpp"

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "handlers/common/registries.hpp"
#include "handlers/database/database_common.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::handlers {
namespace {

using namespace std::chrono_literals;

// One deadline for both agent calls of a redirect, and one for a clean-up; neither is
// tied to the browser's request.
constexpr auto kRedirectDeadline = 10s;
constexpr auto kCleanupDeadline = 5s;

constexpr std::string_view kTokenGone = "Token ungültig oder abgelaufen. Bitte erneut versuchen.";
constexpr std::string_view kDatabaseGone = "Datenbank nicht gefunden";

// Callers append a path with its own leading slash, so "panel//" plus "/phpmyadmin" has to give
// "panel/phpmyadmin". The result is a view into the argument and must not outlive it; a text of
// slashes alone becomes empty.
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "pma_" and 16 lower-case hex digits: the only logins the clean-up may remove.
bool isTemporaryLogin(std::string_view u) {
  // 20 is the 4 characters of the prefix plus 16 digits. Upper-case hex digits are refused below.
  if (u.size() != 20 || !u.starts_with("pma_")) return false;
  for (char ch : u.substr(4))
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

// The decimal number at the start of `v` (blanks before it skipped, anything after it
// ignored); nullopt when there is none, it overflows or it is 0.
std::optional<std::uint64_t> leadingServerID(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
    unsigned d = static_cast<unsigned>(v[i] - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With n =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while the digit 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // " 42x" gives 42; "x42", an empty text and "000" give nullopt.
  if (digits == 0 || n == 0) return std::nullopt;
  return n;
}

}  // namespace

PhpMyAdminHandler::PhpMyAdminHandler(db::DB db, crypto::Key encKey, std::shared_ptr<agent::Resolver> resolver,
                                     std::string phpMyAdminURL)
    : db_(std::move(db)),
      encKey_(std::move(encKey)),
      resolver_(std::move(resolver)),
      phpMyAdminURL_(std::move(phpMyAdminURL)) {}

Result<std::string> PhpMyAdminHandler::issueToken(std::uint64_t dbID, std::string dbName, std::uint64_t customerID,
                                                  std::uint64_t serverID, std::string pmaURL, TimePoint expiresAt) {
  // The values are matched by position, so their order must follow the members of the entry. Three
  // of them are plain 64-bit ids, and swapping two of those would still compile.
  return phpMyAdminTokens().issue({dbID, std::move(dbName), customerID, serverID, std::move(pmaURL), expiresAt});
}

std::optional<ssoEntry> PhpMyAdminHandler::consumeToken(std::string_view token) {
  return phpMyAdminTokens().consume(token);
}

Result<std::uint64_t> PhpMyAdminHandler::resolveServerID(const models::Database& row) {
  // A stored 0 counts as unset, just like null, and moves on to the next source.
  if (row.ServerID && *row.ServerID != 0) return *row.ServerID;
  if (row.SubscriptionID != 0) {
    // Ordering by id makes "first site" the same one on each call. A failed query is treated like
    // a subscription without sites: both move on to the active server.
    auto site = db_.first<models::Site>(db::where("subscription_id = $1", row.SubscriptionID).orderBy("id ASC"));
    if (site && site->ServerID != 0) return site->ServerID;
  }
  auto server = db_.first<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
  // Only this last lookup can make the method fail, since the earlier ones just fall through.
  if (!server) return failWrap("no active server found", server.error());
  return server->ID;
}

namespace {

// The address of an application on the server of a subscription: the server's panel
// address with the application's path (or `defaultPath`), else its path as stored, else
// `fallback`.
std::string appURLForSubscription(db::DB& d, std::uint64_t subscriptionID, std::string models::Server::*path,
                                  std::string_view defaultPath, std::string_view fallback) {
  // An id that storableID refuses is not sent to the database; it gets the fallback, as does a
  // subscription id of 0.
  if (subscriptionID == 0 || !dbshared::storableID(subscriptionID)) return std::string(fallback);
  auto sub = d.find<models::Subscription>(subscriptionID);
  if (!sub || !sub->ServerID || !dbshared::storableID(*sub->ServerID)) return std::string(fallback);
  auto server = d.find<models::Server>(*sub->ServerID);
  if (!server) return std::string(fallback);
  // `path` is a pointer to a member of Server: the caller names the column, which lets phpMyAdmin
  // and Roundcube share this lookup.
  const std::string& p = (*server).*path;
  // A panel address "panel/" without a stored path gives "panel/phpmyadmin" for phpMyAdmin. A
  // stored path is appended unchanged, so it needs its own leading slash. Without a panel address
  // `defaultPath` plays no part.
  if (!server->PanelURL.empty())
    return std::string(withoutTrailingSlashes(server->PanelURL)) + (p.empty() ? std::string(defaultPath) : p);
  if (!p.empty()) return p;
  return std::string(fallback);
}

}  // namespace

std::string PhpMyAdminHandler::resolvePhpMyAdminURL(std::uint64_t subscriptionID) {
  return appURLForSubscription(db_, subscriptionID, &models::Server::PhpMyAdminPath, "/phpmyadmin", phpMyAdminURL_);
}

std::string PhpMyAdminHandler::resolveRoundcubeURL(std::uint64_t subscriptionID) {
  // The fixed fall-back, whatever ROUNDCUBE_URL says.
  return appURLForSubscription(db_, subscriptionID, &models::Server::RoundcubePath, "/roundcube", "/roundcube");
}

std::optional<std::uint64_t> PhpMyAdminHandler::ssoCustomerScope(http::Context& c, std::string_view permission,
                                                                 std::string_view customerMissingError) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    dbshared::notAuthenticated(c);
    return std::nullopt;
  }
  // Administrators skip both the customer lookup and the permission check. Callers test for this 0
  // to drop the customer condition from their queries, so it must not be confused with nullopt.
  if (claims->Role == "admin") return 0;
  // Starts as "not found", so a user id that cannot be stored takes the same 404 branch as a user
  // without a customer profile, without a query.
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dbshared::storableID(claims->UserID))
    cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (!cust) {
    if (cust.error().is(db::kNotFound)) {
      http::Failure(c, 404, customerMissingError, "Kein Kundenprofil gefunden");
    } else {
      log::error("failed to resolve customer from user id", {{"error", cust.error()}, {"user_id", claims->UserID}});
      dbshared::internalError(c);
    }
    return std::nullopt;
  }
  // Nothing is written here after a refusal. Callers return silently on nullopt, so they rely on
  // quotaCheck having answered.
  if (!quotaCheck(c, db_, cust->ID, permission, "")) return std::nullopt;
  return cust->ID;
}

void PhpMyAdminHandler::GetSSOToken(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto customerID = ssoCustomerScope(c, "perm_access_phpmyadmin", "customer profile not found");
  if (!customerID) return;

  // The customer id is part of the query, so another customer's database gives the same 404 as one
  // that does not exist.
  Result<models::Database> row = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dbshared::storableID(*id))
    row = *customerID == 0
              ? db_.find<models::Database>(*id)
              : db_.first<models::Database>(db::where("id = $1 AND customer_id = $2", *id, *customerID));
  if (!row) return dbshared::databaseNotFound(c);

  auto serverID = resolveServerID(*row);
  if (!serverID) {
    log::error("phpmyadmin sso: cannot resolve server for database", {{"db_id", row->ID}, {"error", serverID.error()}});
    return http::Failure(c, 500, "server not found", "Server für diese Datenbank konnte nicht ermittelt werden");
  }
  // The customer id and the database name travel in the token so that the redirect can repeat the
  // ownership check and notice a changed name.
  auto token = issueToken(row->ID, row->Name, *customerID, *serverID, resolvePhpMyAdminURL(row->SubscriptionID),
                          hd::now() + kSSOTokenTTL);
  if (!token) {
    log::error("failed to issue SSO token", {{"error", token.error()}});
    return http::Failure(c, 500, "internal server error", "SSO-Token konnte nicht erstellt werden");
  }
  http::Success(c, 200,
                boost::json::object{{"redirect_url", fmt::format("/api/v1/databases/phpmyadmin-redirect?token={}", *token)}},
                "OK");
}

// Reads no claims: what the caller may open was decided when the token was issued, and the token
// carries that decision. Errors are answered as plain text rather than as the JSON envelope.
void PhpMyAdminHandler::PhpMyAdminRedirect(http::Context& c) {
  std::string token = c.Query("token");
  if (token.empty()) return c.String(400, "missing token");
  // This spends the token, so after a failure further down the user needs a new one; reloading the
  // page gives 410.
  auto entry = consumeToken(token);
  if (!entry) return c.String(410, kTokenGone);
  // The database may have been deleted, or handed to another customer, since the token was
  // issued: the agent's login would open whatever now carries that name.
  Result<models::Database> row = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dbshared::storableID(entry->dbID))
    row = entry->customerID == 0
              ? db_.find<models::Database>(entry->dbID)
              : db_.first<models::Database>(db::where("id = $1 AND customer_id = $2", entry->dbID, entry->customerID));
  // The agent is given the name, not the id, so the name must still be the one in the token. A
  // changed name and a missing row give 404 without a log line; a failed query gives 404 too, but
  // is logged.
  if (!row || row->Name != entry->dbName) {
    if (!row && !row.error().is(db::kNotFound))
      log::error("phpmyadmin redirect: cannot load database", {{"db_id", entry->dbID}, {"error", row.error()}});
    return c.String(404, kDatabaseGone);
  }

  auto client = resolver_->ForServer(entry->serverID);
  if (!client) {
    log::error("phpmyadmin redirect: cannot resolve agent", {{"server_id", entry->serverID}, {"error", client.error()}});
    return c.String(500, "Agent nicht erreichbar — bitte Administrator kontaktieren");
  }
  // Both agent calls draw on the same 10 seconds: if creating the login takes 7, 3 are left for
  // writing the file. Starting from none() means that a closed browser tab does not stop the work
  // between the two calls.
  auto deadline = CancelToken::none().withTimeout(kRedirectDeadline);
  auto login = (*client)->CreatePhpMyAdminSSOUser(deadline, entry->dbName);
  if (!login) {
    log::error("phpmyadmin redirect: agent failed to create temp user",
               {{"db", entry->dbName}, {"server_id", entry->serverID}, {"error", login.error()}});
    return c.String(500, "Temporärer Login-Benutzer konnte nicht erstellt werden");
  }
  // Builds {"user":"...","pass":"..."}. appendQuoted supplies the quotes around each value, which
  // is why the literals end at the colon.
  std::string data = "{\"user\":";
  json::appendQuoted(data, login->Username);
  data += ",\"pass\":";
  json::appendQuoted(data, login->Password);
  data += '}';
  // Has to succeed before the redirect, because the sign-on page finds the credentials by this
  // token.
  if (auto st = (*client)->WriteSignonToken(deadline, token, data); !st) {
    log::error("phpmyadmin redirect: failed to write signon token file", {{"error", st.error()}});
    return c.String(500, "Signon-Token konnte nicht erstellt werden");
  }
  // The token is already spent for this route; from here on it only serves as the key to the
  // stored credentials.
  c.Redirect(302, fmt::format("{}/signon.php?token={}", withoutTrailingSlashes(entry->pmaURL), token));
}

void PhpMyAdminHandler::PhpMyAdminSSOCleanup(http::Context& c) {
  std::string username = c.Query("username");
  // Has to come before the agent is contacted, because the name is passed on for deletion: "root"
  // or any other login of a different form stops here.
  if (!isTemporaryLogin(username)) return http::Failure(c, 400, "invalid username", "Ungültiger Benutzername");
  auto serverID = leadingServerID(c.Query("server_id"));
  if (!serverID) return http::Failure(c, 400, "invalid server_id", "Ungültige Server-ID");

  // From here on the answer is 200 whatever happens. Removal is best effort, and a failure shows
  // only in the log.
  auto client = resolver_->ForServer(*serverID);
  if (!client) {
    log::warn("phpmyadmin sso cleanup: cannot resolve agent", {{"server_id", *serverID}, {"error", client.error()}});
    return http::Success(c, 200, nullptr, "OK");
  }
  auto deadline = CancelToken::none().withTimeout(kCleanupDeadline);
  if (auto st = (*client)->DeletePhpMyAdminSSOUser(deadline, username); !st)
    log::warn("phpmyadmin sso cleanup: delete failed", {{"username", username}, {"error", st.error()}});
  else
    log::info("phpmyadmin sso cleanup: temp user deleted", {{"username", username}});
  http::Success(c, 200, nullptr, "OK");
}

}  // namespace hd::handlers
