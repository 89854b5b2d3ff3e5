/*
 * Lists, creates, deletes and re-passwords FTP logins, each as a thin route that settles who is
 * asking and a shared method that does the work. Customer routes first turn the token's user into
 * a customer id and pass it down as the owner; administrator routes take the customer from the
 * body or pass 0 for no restriction. Creation checks everything it can without a lock, repeats the
 * checks that can race inside a claim, commits a pending row and only then calls the agent.
 * Deletion goes the other way, agent first and row last. Helpers that return nothing or false have
 * already answered, so their callers just return.
 */
#include "handlers/ftp/ftp.hpp"

#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/value_kinds.hpp"
#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/linux_user.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/database/database.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/db_password.hpp"
#include "services/events.hpp"
#include "services/linux_user.hpp"
#include "services/pending_create.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

// Shared by both create routes. The customer route ignores CustomerID and uses the caller's own
// customer, so a customer cannot create a login for somebody else by sending another id.
struct ftpCreateRequest {
  std::uint64_t CustomerID = 0;
  std::uint64_t SiteID = 0;
  std::string Username;
  std::string HomeDir;
};
// Neither id is required here: an absent one stays 0. AdminCreate refuses a CustomerID of 0
// itself, and a SiteID of 0 means that no site was chosen.
HD_BINDING(ftpCreateRequest, (CustomerID, "customer_id", ""), (SiteID, "site_id", ""),
           (Username, "username", "required"), (HomeDir, "home_dir", "required"))

namespace {

// Whether the home of a login lies in a site or subscription whose create is still pending
// (the settle may yet remove it, and nothing would remove the login with it).
Result<bool> ftpHomeUnderWay(db::Session& tx, std::uint64_t customerID, const std::string& homeDir) {
  // Goes through all sites of the customer, not just the one named in the request, because
  // home_dir may lie in a different site from the one site_id names.
  auto sites = tx.list<models::Site>(db::where("customer_id = $1", customerID).orderBy("id"));
  if (!sites) return std::unexpected(sites.error());
  // An error and a true both end the search and are handed back as they are; only a plain false
  // moves on to the next site. With three sites of which the second is pending, the third is not
  // asked about.
  for (const auto& s : *sites)
    if (!s.LinuxUsername.empty() && isFTPHomeWithin(homeDir, {services::siteHomeDir(s.LinuxUsername)}))
      if (auto p = services::parentUnderWay(tx, s.ID, 0); !p || *p) return p;
  // The subscriptions have home directories of their own, so a home outside every site can still
  // lie in one that is being created. A subscription with an empty HomeDir is skipped and never
  // serves as a base.
  auto subs = tx.list<models::Subscription>(db::where("customer_id = $1", customerID).orderBy("id"));
  if (!subs) return std::unexpected(subs.error());
  for (const auto& s : *subs)
    if (!s.HomeDir.empty() && isFTPHomeWithin(homeDir, {s.HomeDir}))
      if (auto p = services::parentUnderWay(tx, 0, s.ID); !p || *p) return p;
  return false;
}

// Says nothing of the cause, so a caller holding a database error has to log it before calling
// this.
void ftpInternalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}
void ftpNotFound(http::Context& c) { http::Failure(c, 404, "ftp account not found", "FTP-Account nicht gefunden"); }
void ftpNoServer(http::Context& c) {
  http::Failure(c, 502, "no server", "Kein Server für dieses FTP-Konto gefunden");
}

// The ids arrive as unsigned 64-bit numbers but are compared with signed bigint columns.
// 9223372036854775807 is the last value that fits; anything above it cannot name a row, and
// callers treat it as not found without running a query.
bool ftpStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

// PostgreSQL timestamps keep microseconds. Cutting the finer digits off before the insert makes
// the created_at of the creation answer equal to what later lists read back: .123456789 becomes
// .123456 in both.
TimePoint ftpStoredNow() { return std::chrono::floor<std::chrono::microseconds>(hd::now()); }

// One shape for both lists, so administrators and customers get the same nine keys. The customer
// list passes an empty host name instead of leaving the key out.
boost::json::object ftpListItem(const models::FTPAccount& a, std::string customerName, std::string serverHostname) {
  boost::json::object o;
  o.reserve(9);
  o.emplace("id", a.ID);
  o.emplace("customer_id", a.CustomerID);
  o.emplace("customer_name", std::move(customerName));
  o.emplace("username", a.Username);
  o.emplace("home_dir", a.HomeDir);
  o.emplace("server_hostname", std::move(serverHostname));
  o.emplace("active", a.Active);
  o.emplace("created_at", formatRFC3339UTC(a.CreatedAt));
  o.emplace("updated_at", formatRFC3339UTC(a.UpdatedAt));
  return o;
}

// The space is added even when both names are empty, so a missing customer shows as a single
// space. CustomerList uses the same value when it cannot read the customer.
std::string ftpCustomerName(std::string_view first, std::string_view last) {
  std::string s(first);
  s += ' ';
  s += last;
  return s;
}

}  // namespace

FTPHandler::FTPHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
    : EventingAgentHandler(std::move(db), std::move(resolver)) {}

std::optional<std::uint64_t> FTPHandler::resolveFTPCustomerID(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  // Starts out as "not found", so a user id too large for the column skips the query and ends in
  // the same 404 as a user without a customer row.
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (ftpStorableID(claims->UserID)) cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (cust) return cust->ID;
  if (cust.error().is(db::kNotFound)) {
    http::Failure(c, 404, "customer profile not found", "Kein Kundenprofil gefunden");
  } else {
    log::error("failed to resolve customer from user id", {{"user_id", claims->UserID}, {"error", cust.error()}});
    ftpInternalError(c);
  }
  return std::nullopt;
}

std::uint64_t FTPHandler::resolveServerIDForFTP(std::uint64_t siteID, std::uint64_t customerID) {
  // The customer is part of the condition, so a site id of another customer matches nothing and
  // falls through to the default below. A site whose ServerID is 0 falls through as well.
  if (siteID != 0 && ftpStorableID(siteID)) {
    auto site = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID));
    if (site && site->ServerID != 0) return site->ServerID;
  }
  // The lowest id makes the choice repeatable: with sites 12 and 15, creation without a site and
  // later calls that reach this fallback agree on the server of site 12 as long as that site
  // exists.
  auto first = db_.first<models::Site>(db::where("customer_id = $1", customerID).orderBy("id ASC"));
  return first ? first->ServerID : 0;
}

std::uint64_t FTPHandler::serverIDForAccount(std::uint64_t subscriptionID, std::uint64_t customerID) {
  if (subscriptionID != 0) {
    auto site = db_.first<models::Site>(db::where("subscription_id = $1", subscriptionID).orderBy("id ASC"));
    if (site && site->ServerID != 0) return site->ServerID;
  }
  // The 0 skips the lookup by site and goes straight to the customer's lowest-id site.
  return resolveServerIDForFTP(0, customerID);
}

// ---- lists ----

void FTPHandler::AdminList(http::Context& c) {
  auto p = http::ParsePagination(c);
  // TRUE keeps the WHERE clause valid when there is no search text, so the SQL is put together in
  // the same way in both cases.
  std::string cond = "TRUE";
  db::Params params;
  if (!p.Search.empty()) {
    // All five comparisons refer to $1, so the search text is bound once.
    cond =
        "(ftp_accounts.username ILIKE $1 OR ftp_accounts.home_dir ILIKE $1 OR customers.first_name ILIKE $1 OR "
        "customers.last_name ILIKE $1 OR customers.email ILIKE $1)";
    params.emplace_back("%" + p.Search + "%");
  }
  // Shared by the count and the page query, so the total belongs to the same filter as the rows.
  // The LEFT JOIN keeps accounts whose customer row is missing; their names come back as NULL.
  const std::string from = " FROM ftp_accounts LEFT JOIN customers ON customers.id = ftp_accounts.customer_id WHERE ";
  auto total = db_.query("SELECT COUNT(*)" + from + cond, params);
  if (!total) {
    log::error("failed to count FTP accounts", {{"error", total.error()}});
    return ftpInternalError(c);
  }
  // A copy, because the count took the filter parameters alone. The placeholders for limit and
  // offset follow them: $2 and $3 with a search, $1 and $2 without one.
  auto pageParams = params;
  pageParams.emplace_back(p.PerPage);
  pageParams.emplace_back(p.Offset());
  // A column name cannot be a bound parameter, so the ORDER BY text is taken from ftpSortColumns.
  // The customer's names get aliases to keep them apart from the account's own columns.
  auto rows = db_.query(fmt::format("SELECT ftp_accounts.*, customers.first_name AS customer_first_name, "
                                    "customers.last_name AS customer_last_name{}{} ORDER BY {} LIMIT ${} OFFSET ${}",
                                    from, cond, ftpSortColumns.orderBy(p.Sort, p.Order), params.size() + 1,
                                    params.size() + 2),
                        pageParams);
  if (!rows) {
    log::error("failed to list FTP accounts", {{"error", rows.error()}});
    return ftpInternalError(c);
  }
  auto accounts = db::recordsOf<models::FTPAccount>(*rows);

  // The host names of the page's subscriptions' servers, in one query.
  std::vector<std::uint64_t> subIDs;
  // Several accounts may share a subscription. The repeated ids do no harm, since ANY tests
  // membership and the map keeps one host per subscription.
  for (const auto& a : accounts)
    if (a.SubscriptionID != 0) subIDs.push_back(a.SubscriptionID);
  std::map<std::uint64_t, std::string> hostOf;
  if (!subIDs.empty()) {
    auto hosts = db_.query(
        "SELECT subscriptions.id, servers.hostname FROM subscriptions JOIN servers ON servers.id = "
        "subscriptions.server_id WHERE subscriptions.id = ANY($1::bigint[])",
        {db::idArray(subIDs)});
    // The host name is only an extra for display: if this query fails, the list is still answered,
    // with empty host names.
    if (hosts)
      for (const auto& r : *hosts) hostOf[r[0].as<std::uint64_t>()] = r[1].is_null() ? "" : r[1].as<std::string>();
    else
      log::warn("failed to read FTP server host names", {{"error", hosts.error()}});
  }

  boost::json::array items;
  items.reserve(accounts.size());
  // Account i and result row i describe the same record. The joined names are read from the row
  // because FTPAccount has no place for them, so accounts must not be filtered or reordered before
  // this loop.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const auto& row = (*rows)[static_cast<int>(i)];
    auto first = row["customer_first_name"], last = row["customer_last_name"];
    std::string host;
    if (auto it = hostOf.find(accounts[i].SubscriptionID); it != hostOf.end()) host = it->second;
    items.push_back(ftpListItem(accounts[i],
                                ftpCustomerName(first.is_null() ? "" : first.c_str(), last.is_null() ? "" : last.c_str()),
                                std::move(host)));
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), (*total)[0][0].as<std::int64_t>(), p).ToJSON(),
                "OK");
}

void FTPHandler::CustomerList(http::Context& c) {
  auto customerID = resolveFTPCustomerID(c);
  if (!customerID) return;
  auto p = http::ParsePagination(c);
  // The owner is fixed as $1 and every further filter is ANDed to it, so no query parameter can
  // widen the list beyond the caller's accounts. Each filter appends its value first and then uses
  // the new size as its number: a search alone is $2, after a subscription filter it is $3.
  std::string cond = "customer_id = $1";
  db::Params params{db::toValue(*customerID)};
  if (auto sub = c.Query("subscription_id"); !sub.empty()) {
    // As sent: a value that is not a number fails the query.
    params.emplace_back(sub);
    cond += fmt::format(" AND subscription_id = ${}", params.size());
  }
  if (!p.Search.empty()) {
    params.emplace_back("%" + p.Search + "%");
    cond += fmt::format(" AND (username ILIKE ${0} OR home_dir ILIKE ${0})", params.size());
  }
  auto total = db_.count<models::FTPAccount>(db::Query{cond, params, {}, -1, 0});
  if (!total) {
    log::error("failed to count customer FTP accounts", {{"error", total.error()}});
    return ftpInternalError(c);
  }
  auto accounts = db_.list<models::FTPAccount>(
      db::Query{cond, params, ftpSortColumns.orderBy(p.Sort, p.Order), p.PerPage, p.Offset()});
  if (!accounts) {
    log::error("failed to list customer FTP accounts", {{"error", accounts.error()}});
    return ftpInternalError(c);
  }
  // All rows belong to one customer, so the name is read once. A failed read does not fail the
  // list; it leaves the name as a single space.
  auto customer = db_.find<models::Customer>(*customerID);
  std::string name = customer ? ftpCustomerName(customer->FirstName, customer->LastName) : " ";
  boost::json::array items;
  items.reserve(accounts->size());
  for (const auto& a : *accounts) items.push_back(ftpListItem(a, name, ""));
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), *total, p).ToJSON(), "OK");
}

// ---- creation ----

void FTPHandler::createFTPAccount(http::Context& c, std::uint64_t customerID, const std::string& username,
                                  const std::string& homeDir, std::uint64_t siteID) {
  // The checks that need no database come first, and nothing is written until the claim further
  // down, so every refusal before it leaves no trace of a login.
  if (!isValidFTPUsername(username)) return Refuse(c, kInvalidFTPUsername);
  // The FTP server's logins act on the server's files: never as one of its own accounts.
  if (isReservedNewLogin(username)) return http::Failure(c, 400, "reserved username", "Benutzername ist reserviert");
  // Answers the request itself when it returns false. This early look spares the rest of the work;
  // the one inside the claim is the one that counts.
  if (!quotaCheck(c, db_, customerID, "perm_create_ftp", "ftp")) return;

  // An administrator may send any customer_id, so a missing customer is an ordinary 404 here and
  // not an internal error.
  auto customer = db_.find<models::Customer>(customerID);
  if (!customer) {
    if (customer.error().is(db::kNotFound)) return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");
    log::error("failed to load customer", {{"error", customer.error()}, {"customer_id", customerID}});
    return ftpInternalError(c);
  }

  // The directories the customer may use; the home has to lie within one of them. They are read
  // from the database, so the request has no say in its own limits.
  auto bases = services::customerHomeDirs(db_, customerID);
  if (!bases) {
    log::error("failed to read customer web space", {{"error", bases.error()}});
    return ftpInternalError(c);
  }
  // The agent writes the home into the server's one FTP user database: a plain path only.
  if (!agent::isPlainSitePath(homeDir)) return http::Failure(c, 400, "invalid home_dir", "Ungültige Anfrage");
  if (!isFTPHomeWithin(homeDir, *bases))
    return http::Failure(c, 400, "home_dir outside the customer's web space", "Ungültige Anfrage");

  // A first look without a lock (the claim below asks again). A site's or subscription's
  // Linux user is taken as well: the login would share its name.
  auto holder = services::ftpLoginHolder(db_, username);
  if (!holder) {
    log::error("failed to check existing FTP username", {{"error", holder.error()}, {"username", username}});
    return ftpInternalError(c);
  }
  if (*holder != services::FTPLoginHolder::None)
    return http::Failure(c, 409, "username already in use", "Dieser FTP-Benutzername ist bereits vergeben");

  // Made before the row is claimed, so a failing generator leaves nothing to undo.
  auto password = services::generateDBPassword();
  if (!password) {
    log::error("failed to generate FTP password", {{"error", password.error()}});
    return ftpInternalError(c);
  }

  // Stays empty when the id is 0, too large, or names a site of another customer. Creation then
  // goes on with the customer's defaults and does not refuse the request.
  std::optional<models::Site> site;
  if (siteID != 0 && ftpStorableID(siteID))
    if (auto s = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID))) site = *s;
  // The subscription of the chosen site wins. Only without one does the customer's own
  // subscription stand in, so the login is filed where its site belongs.
  std::uint64_t subscriptionID = site ? site->SubscriptionID : 0;
  if (subscriptionID == 0) subscriptionID = getSubscriptionIDForCustomer(db_, customerID);

  std::uint64_t serverID = resolveServerIDForFTP(site ? site->ID : 0, customerID);
  // A row without a login would hand out a password that works nowhere.
  if (serverID == 0) return ftpNoServer(c);
  // Obtained before the claim, so a server without a usable agent is answered while there is still
  // no row to take back.
  auto client = agentForServerID(c, serverID);
  if (!client) return;

  // The row claims the login and its place in the quota before the agent hears of it, under
  // the login's key and the quota's keys (services/claim.hpp), which every server process
  // shares: a concurrent creation of this name, or one over the limit, finds the row. It
  // commits pending and nothing is held while the agent works (services/pending_create.hpp):
  // a server killed meanwhile leaves the pair for the settle, which removes the login and
  // then the row.
  models::FTPAccount row;
  row.SubscriptionID = subscriptionID;
  row.CustomerID = customerID;
  row.Username = username;
  row.HomeDir = homeDir;
  row.Active = true;
  row.CreatedAt = row.UpdatedAt = ftpStoredNow();
  // Carries what the undo needs later: the kind selects ftpPendingKind, the server says where to
  // act and the username is the login to remove.
  services::PendingRow pending(services::kPendingFTPAccount, serverID, username);
  services::Claim claim;
  claim.key(services::ftpLockKey(username));
  claimQuotaPlaces(db_, claim, customerID, "ftp");
  // Runs inside the claim's transaction, and each check reads through tx. The error claimAnswered
  // means that the response is already written, so the code after the claim must return without
  // answering again. The quota is asked again because another creation may have taken the last
  // place since the first look.
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (!quotaCheck(c, tx, customerID, "perm_create_ftp", "ftp")) return std::unexpected(services::claimAnswered());
    auto parent = services::parentUnderWay(tx, site ? site->ID : 0, subscriptionID);
    // The wider search runs only if the chosen site and subscription are both settled. An error
    // from either call stays in parent and leaves through the next line; a true from either ends
    // in the busy answer.
    if (parent && !*parent) parent = ftpHomeUnderWay(tx, customerID, homeDir);
    if (!parent) return std::unexpected(parent.error());
    if (*parent) {
      http::Busy(c);
      return std::unexpected(services::claimAnswered());
    }
    // The same question as before the claim, now under the login's key, so the answer still holds
    // when the row is inserted.
    auto held = services::ftpLoginHolder(tx, username);
    if (!held) return std::unexpected(held.error());
    if (*held != services::FTPLoginHolder::None) {
      http::Failure(c, 409, "username already in use", "Dieser FTP-Benutzername ist bereits vergeben");
      return std::unexpected(services::claimAnswered());
    }
    // The insert comes first because the pending record refers to the row. Both are part of one
    // transaction, so a committed row is never without the record that lets the settle clean it
    // up.
    if (auto st = tx.insert(row); !st) return st;
    return pending.hold(tx, row);
  });
  // Three ways to fail: already answered, a duplicate key reported by the database, which gets the
  // same 409 as the lookups, and everything else, which is logged and answered with 500.
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    if (claimed.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "username already in use", "Dieser FTP-Benutzername ist bereits vergeben");
    log::error("failed to create FTP account record", {{"error", claimed.error()}, {"username", username}});
    return ftpInternalError(c);
  }
  // Our row owns the login now: one of that name on the agent is a leftover of a create that
  // never kept its row.
  auto made = pending.createOnAgent(
      db_, c.Request().cancel,
      {.create = [&](const CancelToken& t) { return client->CreateFTPAccount(t, {username, *password, homeDir}); },
       .remove = [&](const CancelToken& t) { return client->DeleteFTPAccount(t, username); },
       .what = username});
  // Only Made goes on to the audit entry, the event and the password. The other outcomes answer
  // and stop here, so no password is handed out for a login that was not kept.
  switch (made.outcome) {
    case services::PendingRow::Outcome::Made: break;
    case services::PendingRow::Outcome::AgentFailed:
      log::error("agent CreateFTPAccount failed", {{"error", made.error}, {"username", username}});
      return http::Failure(c, 502, made.error.msg, "Agent konnte den FTP-Account nicht anlegen");
    case services::PendingRow::Outcome::RowGone: return ftpNotFound(c);
    case services::PendingRow::Outcome::NotKept: return ftpInternalError(c);
  }

  log::info("FTP account created", {{"ftp_account_id", row.ID}, {"username", username}, {"customer_id", customerID}});
  LogAction(db_, c, "create", "ftp_account", row.ID, username, "");
  // Without an emitter the event is skipped and the creation still succeeds. The payload leaves
  // the password out.
  if (events_)
    events_->EmitWebhook("ftp.created", http::GetUserID(c).value_or(0),
                         {{"ftp_account_id", row.ID}, {"username", username}});

  boost::json::object data;
  data.emplace("id", row.ID);
  data.emplace("customer_id", row.CustomerID);
  data.emplace("username", row.Username);
  data.emplace("home_dir", row.HomeDir);
  data.emplace("active", row.Active);
  data.emplace("created_at", formatRFC3339UTC(row.CreatedAt));
  // The row has no password to read back, so this answer is the caller's one chance to see it;
  // afterwards only a reset helps. The no-store header keeps browsers and proxies from holding a
  // copy.
  data.emplace("generated_password", *password);
  c.Header("Cache-Control", "no-store");
  http::Success(c, 201, std::move(data), "FTP-Account erfolgreich angelegt");
}

void FTPHandler::AdminCreate(http::Context& c) {
  ftpCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // Checked here and not by the binding, because the customer route shares the request type and
  // has no need of the field.
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  createFTPAccount(c, req.CustomerID, req.Username, req.HomeDir, req.SiteID);
}

void FTPHandler::CustomerCreate(http::Context& c) {
  auto customerID = resolveFTPCustomerID(c);
  if (!customerID) return;
  ftpCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // The owner comes from the token; a customer_id in the body has no effect.
  createFTPAccount(c, *customerID, req.Username, req.HomeDir, req.SiteID);
}

// The undo callback is given a client for the recorded server, so it only has to delete the login.
// rec.Name is the username that createFTPAccount gave to its PendingRow, and nameHeld looks up the
// same name.
services::PendingKind ftpPendingKind() {
  auto kind = services::pendingKind<models::FTPAccount>(
      services::kPendingFTPAccount,
      services::undoOnServer([](agent::Client& client, const models::PendingCreate& rec, const CancelToken& t) {
        return client.DeleteFTPAccount(t, rec.Name);
      }));
  // A login or a Linux user of the name (its login of the same name) is another row's.
  kind.nameHeld = [](db::Session& d, const models::PendingCreate& rec) -> Result<bool> {
    auto holder = services::ftpLoginHolder(d, rec.Name);
    if (!holder) return std::unexpected(holder.error());
    return *holder != services::FTPLoginHolder::None;
  };
  return kind;
}

// ---- deletion and password reset ----

namespace {

// A customerID of 0 lifts the owner check and is meant for the administrator routes; customer
// routes must pass their resolved id. With an owner given, the condition is part of the query, so
// an account of another customer looks just like a missing one.
Result<models::FTPAccount> ftpLoadAccount(db::DB& d, std::uint64_t id, std::uint64_t customerID) {
  if (!ftpStorableID(id)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (customerID == 0) return d.find<models::FTPAccount>(id);
  return d.first<models::FTPAccount>(db::where("id = $1 AND customer_id = $2", id, customerID));
}

}  // namespace

// The order is login first, row last. If the agent fails, the row stays and the deletion can be
// repeated; the other way round a working login could remain with no row to find it by.
void FTPHandler::deleteFTPAccount(http::Context& c, std::uint64_t accountID, std::uint64_t customerID) {
  auto account = ftpLoadAccount(db_, accountID, customerID);
  if (!account) {
    if (account.error().is(db::kNotFound)) return ftpNotFound(c);
    log::error("failed to fetch FTP account for deletion", {{"error", account.error()}, {"account_id", accountID}});
    return ftpInternalError(c);
  }
  // The login stays its create's until it answered: that create's undo must not meet a
  // second login of the name.
  auto creating = services::createUnderWay(db_, services::kPendingFTPAccount, account->ID);
  if (!creating) {
    log::error("failed to check a pending FTP account create", {{"error", creating.error()}, {"account_id", accountID}});
    return ftpInternalError(c);
  }
  if (*creating) return http::Busy(c);
  // A server id of 0 means that neither the subscription nor the customer has a site with a
  // server. There is no agent to ask then, so only the row is removed and the account does not
  // become undeletable.
  if (auto serverID = serverIDForAccount(account->SubscriptionID, account->CustomerID); serverID != 0) {
    auto client = agentForServerID(c, serverID);
    if (!client) return;
    if (auto st = client->DeleteFTPAccount(c.Request().cancel, account->Username); !st) {
      log::error("agent DeleteFTPAccount failed", {{"error", st.error()}, {"username", account->Username}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte den FTP-Account nicht löschen");
    }
  }
  // Reached only after the agent confirmed the removal or when there was no server to ask.
  if (auto removed = db_.remove<models::FTPAccount>(account->ID); !removed) {
    log::error("failed to delete FTP account record", {{"error", removed.error()}, {"account_id", account->ID}});
    return ftpInternalError(c);
  }
  log::info("FTP account deleted", {{"ftp_account_id", account->ID}});
  LogAction(db_, c, "delete", "ftp_account", account->ID, "", "");
  http::Success(c, 200, nullptr, "FTP-Account erfolgreich gelöscht");
}

// Changes nothing in the database: the password lives only on the FTP server, so the reset is
// complete once the agent accepts it. The row supplies the username and the way to the server.
void FTPHandler::resetFTPPassword(http::Context& c, std::uint64_t accountID, std::uint64_t customerID) {
  auto account = ftpLoadAccount(db_, accountID, customerID);
  if (!account) {
    if (account.error().is(db::kNotFound)) return ftpNotFound(c);
    log::error("failed to fetch FTP account for password reset",
               {{"error", account.error()}, {"account_id", accountID}});
    return ftpInternalError(c);
  }
  auto password = services::generateDBPassword();
  if (!password) {
    log::error("failed to generate new FTP password", {{"error", password.error()}});
    return ftpInternalError(c);
  }
  auto serverID = serverIDForAccount(account->SubscriptionID, account->CustomerID);
  // A password no server accepts must not be handed out as the new one.
  if (serverID == 0) return ftpNoServer(c);
  auto client = agentForServerID(c, serverID);
  if (!client) return;
  // The new password is put into the answer only after this succeeded; on a refusal the caller
  // gets a 502 without it.
  if (auto st = client->ChangeFTPPassword(c.Request().cancel, account->Username, *password); !st) {
    log::error("agent ChangeFTPPassword failed", {{"error", st.error()}, {"username", account->Username}});
    return http::Failure(c, 502, st.error().msg, "Agent konnte das FTP-Passwort nicht zurücksetzen");
  }
  log::info("FTP account password reset", {{"ftp_account_id", account->ID}});

  boost::json::object data;
  data.emplace("id", account->ID);
  data.emplace("username", account->Username);
  data.emplace("home_dir", account->HomeDir);
  data.emplace("generated_password", *password);
  c.Header("Cache-Control", "no-store");
  http::Success(c, 200, std::move(data), "FTP-Passwort erfolgreich zurückgesetzt");
}

void FTPHandler::AdminDelete(http::Context& c) {
  // The 0 stands for no owner restriction, so an administrator reaches the accounts of every
  // customer.
  if (auto id = http::parseIDParam(c, "id")) deleteFTPAccount(c, *id, 0);
}
void FTPHandler::CustomerDelete(http::Context& c) {
  // The customer is resolved before the path is read, so a caller without claims gets the 401
  // whatever id was sent.
  auto customerID = resolveFTPCustomerID(c);
  if (!customerID) return;
  if (auto id = http::parseIDParam(c, "id")) deleteFTPAccount(c, *id, *customerID);
}
void FTPHandler::AdminResetPassword(http::Context& c) {
  // As in AdminDelete, 0 means an account of any customer.
  if (auto id = http::parseIDParam(c, "id")) resetFTPPassword(c, *id, 0);
}
void FTPHandler::CustomerResetPassword(http::Context& c) {
  auto customerID = resolveFTPCustomerID(c);
  if (!customerID) return;
  if (auto id = http::parseIDParam(c, "id")) resetFTPPassword(c, *id, *customerID);
}

}  // namespace hd::handlers
