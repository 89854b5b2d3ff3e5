/*
 * Reads installation rows joined with their site and customer, and holds the helpers the tool
 * handlers share: place keys, the customer gate, refresh claims and the paged site scan.
 * installSelect builds the statement, queryJoinedInstalls runs it and finds the joined columns by
 * their aliases, and loadJoinedInstall is the one-row case of both. Functions that take an
 * http::Context answer failures themselves, while the query functions return a Result and leave
 * the answer to their caller.
 */
#include "handlers/installer/installer_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <pqxx/result>

#include "core/log.hpp"
#include "db/id_batches.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

// An installation whose customer row is gone shows an empty name.
std::string installCustomerName(const std::optional<InstallCustomer>& c) {
  if (!c) return {};
  return c->FirstName + " " + c->LastName;
}

namespace {

// The aliases keep these columns apart from the record's own, such as `id`. queryJoinedInstalls
// looks them up by exactly these names, so a rename has to be made in both places.
constexpr std::string_view kInstallSiteColumns =
    "sites.id AS install_site_id, sites.server_id AS install_site_server_id, "
    "sites.linux_username AS install_site_user, sites.document_root AS install_site_root, "
    "sites.domain AS install_site_domain";
constexpr std::string_view kInstallCustomerColumns =
    "customers.id AS install_customer_id, customers.first_name AS install_customer_first, "
    "customers.last_name AS install_customer_last";

// The column's position, or -1.
int installColumn(const pqxx::result& res, std::string_view name) {
  for (pqxx::row::size_type i = 0; i < res.columns(); ++i)
    if (name == res.column_name(i)) return static_cast<int>(i);
  // Answered with -1 because a missing column is normal: the customer's own list selects no
  // customer columns. Looking it up by name in the row would throw.
  return -1;
}

}  // namespace

// The loader uses LEFT JOIN so that an installation survives the loss of its site or customer;
// lists use JOIN and drop such rows. For table `t` the loader gets "FROM t LEFT JOIN sites ON
// sites.id = t.site_id LEFT JOIN customers ON customers.id = t.customer_id". A `source` replaces
// only the name after FROM, so it must still be visible under the name `table`, which the ON
// conditions use.
std::string installFrom(std::string_view table, InstallJoin join, std::string_view source) {
  const char* kind = join == InstallJoin::Loader ? "LEFT JOIN" : "JOIN";
  std::string from = fmt::format("FROM {2} {1} sites ON sites.id = {0}.site_id", table, kind,
                                 source.empty() ? table : source);
  if (join != InstallJoin::CustomerList) from += fmt::format(" {1} customers ON customers.id = {0}.customer_id", table, kind);
  return from;
}

std::string installSelect(std::string_view table, std::string_view recordColumns, InstallJoin join,
                          std::string_view source) {
  std::string sel = fmt::format("SELECT {}, {}", recordColumns, kInstallSiteColumns);
  if (join != InstallJoin::CustomerList) sel += fmt::format(", {}", kInstallCustomerColumns);
  return sel + " " + installFrom(table, join, source);
}

// The records go wherever `nextRecord` points, while the returned vector holds one entry per row
// in result order. The caller pairs the two by position.
Result<std::vector<InstallJoinedParts>> queryJoinedInstalls(db::Session& db, const db::TableDef& table,
                                                            const std::string& sql, const db::Params& params,
                                                            const std::function<void*()>& nextRecord) {
  auto res = db.query(sql, params);
  if (!res) return std::unexpected(res.error());
  db::readResultRecords(table, *res, nextRecord);
  const int siteID = installColumn(*res, "install_site_id");
  const int customerID = installColumn(*res, "install_customer_id");
  std::vector<InstallJoinedParts> out;
  out.reserve(static_cast<std::size_t>(res->size()));
  for (const auto& row : *res) {
    InstallJoinedParts p;
    // After a LEFT JOIN without a match the id is NULL, and the site is left empty instead of
    // being filled with zeros and blanks.
    if (siteID >= 0 && !row[siteID].is_null()) {
      p.site = InstallSite{row[siteID].as<std::uint64_t>(), row["install_site_server_id"].as<std::uint64_t>(0),
                           row["install_site_user"].as<std::string>(""), row["install_site_root"].as<std::string>(""),
                           row["install_site_domain"].as<std::string>("")};
    }
    if (customerID >= 0 && !row[customerID].is_null()) {
      p.customer = InstallCustomer{row["install_customer_first"].as<std::string>(""),
                                   row["install_customer_last"].as<std::string>("")};
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Has three outcomes: an error, an empty optional for no such row, or the joined parts with the
// record written to `rec`. `rec` is untyped, so it must point to the record type that `table`
// describes.
Result<std::optional<InstallJoinedParts>> loadJoinedInstall(db::Session& db, const db::TableDef& table,
                                                            std::uint64_t id, std::uint64_t customerID, void* rec) {
  const std::string& t = table.quotedName;
  std::string columns;
  for (int i : table.storedColumns) {
    if (!columns.empty()) columns += ", ";
    // Qualified with the table's name, because sites and customers have columns of the same names
    // and a bare `id` would be ambiguous.
    columns += t + "." + table.columns[static_cast<std::size_t>(i)].quoted;
  }
  std::string sql = installSelect(t, columns, InstallJoin::Loader) + fmt::format(" WHERE {}.id = $1", t);
  db::Params params{id};
  // 0 stands for no customer filter. Id 42 with customer 7 ends in "WHERE t.id = $1 AND
  // t.customer_id = $2" with 42 and 7, so another customer's installation looks just like a
  // missing one.
  if (customerID != 0) {
    sql += fmt::format(" AND {}.customer_id = $2", t);
    params.emplace_back(customerID);
  }
  sql += fmt::format(" ORDER BY {}.id LIMIT 1", t);
  bool found = false;
  auto parts = queryJoinedInstalls(db, table, sql, params, [&]() -> void* {
    found = true;
    return rec;
  });
  // An id beyond what the column stores finds nothing, as any other missing id.
  if (!parts && parts.error().is(db::kNotFound)) return std::optional<InstallJoinedParts>();
  if (!parts) return std::unexpected(parts.error());
  if (!found) return std::optional<InstallJoinedParts>();
  // front() is valid because `found` is set only when a row was read.
  return std::optional<InstallJoinedParts>(std::move(parts->front()));
}

void answerInstallLoadFailure(http::Context& c, const Error& e) { http::Failure(c, 500, e.msg, "Datenbankfehler"); }

void answerInstallNotFound(http::Context& c, std::string_view notFound) { http::Failure(c, 404, "not found", notFound); }

// Drops the resolver's error and gives nullptr, so a caller that wants a log line or an answer
// must produce it.
agent::ClientPtr silentAgentForServer(agent::Resolver* resolver, std::uint64_t serverID) {
  if (!resolver) return nullptr;
  auto client = resolver->ForServer(serverID);
  return client ? *client : nullptr;
}

namespace {

// A place's path as the rows store it ("/blog"; "" for the root): one leading "/", no
// trailing one, so "shop", "/shop" and "/shop/" are one place.
std::string installPlaceTrimmed(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Only the ends are trimmed: "//blog/" becomes "/blog" and "/" becomes "", while slashes inside
  // the path stay.
  return path.empty() ? std::string() : "/" + std::string(path);
}

}  // namespace

// Trimming makes every spelling of a place share one lock: site 7 with "shop" or "/shop/" both end
// in 7 and "/shop", parted by the 0x1f character.
std::string installPlaceLockKey(std::uint64_t siteID, std::string_view path) {
  // A prefix no database name can carry, so it never waits on a database creation.
  return fmt::format("install-place\x1f{}\x1f{}", siteID, installPlaceTrimmed(path));
}

Result<bool> installedAt(db::Session& db, InstallTool tool, std::uint64_t siteID, std::string_view path) {
  // Staging copies and installations with status 'error' don't occupy a place, so a failed attempt
  // can be repeated there. The text ends in "AND " and needs a condition after it.
  constexpr std::string_view kLive = "site_id = $1 AND staging_of_id IS NULL AND status <> 'error' AND ";
  const std::string trimmed = installPlaceTrimmed(path);
  // The stored path is trimmed at its end in SQL, so a root stored as "/" or as "" matches the
  // trimmed "". Its leading slash is taken as stored.
  Result<std::int64_t> n = tool == InstallTool::WordPress
      ? db.count<models::WordPressInstallation>(
            db::where(std::string(kLive) + "rtrim(wp_path, '/') = $2", siteID, trimmed))
      : db.count<models::JoomlaInstallation>(
            db::where(std::string(kLive) + "rtrim(joomla_path, '/') = $2", siteID, trimmed));
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::optional<std::uint64_t> resolveToolCustomerID(http::Context& c, db::Session& db, std::string_view noCustomer) {
  const auto* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Nicht authentifiziert");
    return std::nullopt;
  }
  // The claims carry a user id, not a customer id, so the customer is looked up through it. No row
  // gives 403 with the caller's `noCustomer` text; any other failure is logged and gives 500.
  auto cust = db.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (cust) return cust->ID;
  if (cust.error().is(db::kNotFound)) {
    http::Failure(c, 403, noCustomer, "Kein Kunden-Datensatz");
  } else {
    log::error("failed to resolve customer from user id", {{"error", cust.error()}, {"user_id", claims->UserID}});
    http::Failure(c, 500, cust.error().msg, "Datenbankfehler");
  }
  return std::nullopt;
}

// `*customerID` is written only when both checks pass; on false the request is already answered.
bool passToolGate(http::Context& c, db::Session& db, const Toolkit& kit, Counted counted, std::uint64_t* customerID,
                  std::string_view noCustomer) {
  auto id = resolveToolCustomerID(c, db, noCustomer);
  if (!id) return false;
  if (!quotaCheck(c, db, *id, kit.permission, counted == Counted::Yes ? kit.resource : std::string_view())) return false;
  *customerID = *id;
  return true;
}

bool RefreshClaims::claim(std::uint64_t id) {
  std::lock_guard lk(mu_);
  // insert() reports true only for the first caller, so a second claim on the same id fails until
  // release() is called. A caller that got false must not release, or it would free the other's
  // claim.
  return ids_.insert(id).second;
}

void RefreshClaims::release(std::uint64_t id) {
  std::lock_guard lk(mu_);
  ids_.erase(id);
}

// Reads one stretch of active sites in id order, starting after `stretch.after`. One row more than
// the limit is asked for to learn whether more follow: with a limit of 50, 51 rows give 50 sites
// and `next` is the id of the 50th, while 50 rows leave `next` unset. The limit must be at least
// 1.
Result<ScanSites> readScanSites(db::Session& db, std::optional<std::uint64_t> customerID,
                                const SweepStretch& stretch) {
  const std::string sql = fmt::format(
      "SELECT id, coalesce(server_id, 0), linux_username, document_root, domain, coalesce(subscription_id, 0), "
      "customer_id FROM sites WHERE active = true AND id > $1{} ORDER BY id LIMIT {}",
      customerID ? " AND customer_id = $2" : "", stretch.limit + 1);
  db::Params params{static_cast<std::int64_t>(stretch.after)};
  if (customerID) params.emplace_back(*customerID);
  auto rows = db.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  ScanSites out;
  // The extra row is counted but never handed out; the next stretch starts with it.
  const std::size_t n = std::min<std::size_t>(rows->size(), stretch.limit);
  out.sites.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = (*rows)[static_cast<int>(i)];
    models::Site s;
    s.ID = r[0].as<std::uint64_t>();
    s.ServerID = r[1].as<std::uint64_t>();
    s.LinuxUsername = r[2].c_str();
    s.DocumentRoot = r[3].c_str();
    s.Domain = r[4].c_str();
    s.SubscriptionID = r[5].as<std::uint64_t>();
    s.CustomerID = r[6].as<std::uint64_t>();
    out.sites.push_back(std::move(s));
  }
  if (rows->size() > stretch.limit) out.next = out.sites.back().ID;
  db::noteSweepBatch(n);
  return out;
}

}  // namespace hd::handlers
