/*
 * Holds what the reseller handlers share: the usage queries, the JSON form of a reseller, the plan
 * limit check, validators for branding values, and the lookups that tie a request to its reseller.
 * The usage columns, their joins and the row reader form one unit that both the single lookup and
 * the page query use, so they must change together. The member functions that return nullopt or
 * false have already written the error response, and the caller only has to return.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "db/db.hpp"
#include "handlers/reseller/reseller.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/customer_usage.hpp"
#include "models/hosting.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

namespace {

// The plan name and the five counts of the row "resellers", as the last six columns: the
// reseller's kept sums (models/customer_usage.hpp), a few rows from one index range.
constexpr std::string_view kResellerUsageColumns =
    "COALESCE(rp.name, '') AS usage_plan_name, u.customers_used, u.sites_used, u.domains_used, u.databases_used, "
    "u.mailboxes_used";
// The left join keeps resellers without a plan, whose name COALESCE turns into an empty string.
// The lateral part computes its sums for the reseller of the current row, and its alias "u" is the
// one the columns above refer to.
const std::string kResellerUsageJoins =
    " LEFT JOIN reseller_plans rp ON rp.id = resellers.reseller_plan_id CROSS JOIN LATERAL " +
    models::resellerUsageSQL("resellers.id", "u");
// Must equal the number of columns in kResellerUsageColumns, since the reader uses it to find
// where they begin.
constexpr int kResellerUsageWidth = 6;

resellerUsage readResellerUsage(const pqxx::row& row) {
  // Counting from the end lets one reader serve both queries. In loadUsage the row has just these
  // 6 columns, so first is 0; in a page row of, say, 30 columns the reseller's own come first and
  // first is 24.
  const auto first = row.size() - kResellerUsageWidth;
  resellerUsage u;
  u.PlanName = row[first].as<std::string>();
  u.CustomersUsed = row[first + 1].as<std::int64_t>();
  u.SitesUsed = row[first + 2].as<std::int64_t>();
  u.DomainsUsed = row[first + 3].as<std::int64_t>();
  u.DatabasesUsed = row[first + 4].as<std::int64_t>();
  u.MailboxesUsed = row[first + 5].as<std::int64_t>();
  return u;
}

}  // namespace

// A failed query and an unknown reseller both give a default value, so callers cannot tell them
// from a reseller without any usage.
resellerUsage loadUsage(db::Session& db, std::uint64_t resellerID) {
  auto rows = db.query(fmt::format("SELECT {} FROM resellers{} WHERE resellers.id = $1", kResellerUsageColumns,
                                   kResellerUsageJoins),
                       {resellerID});
  if (!rows || rows->empty()) return {};
  return readResellerUsage((*rows)[0]);
}

Result<std::vector<resellerWithUsage>> loadResellerPage(db::Session& db, const resellerPageQuery& q) {
  db::Params params = q.params;
  // The placeholders continue after the caller's parameters: with one search pattern they are $2
  // and $3, without a search $1 and $2. The appends below must keep this order, limit before
  // offset.
  const std::string limit = "$" + std::to_string(params.size() + 1);
  const std::string offset = "$" + std::to_string(params.size() + 2);
  params.emplace_back(q.limit);
  params.emplace_back(q.offset);
  // The condition, source and order become part of the SQL text as they stand. Callers must build
  // them from fixed text and put request values in params.
  const std::string where = q.cond.empty() ? std::string() : " WHERE " + q.cond;
  // The page's ids are cut first: the skipped rows cost their ids alone (an index walk in
  // id order) and the counts run for the page's rows alone; the outer order repeats the
  // inner one, which a join does not keep.
  auto rows = db.query(
      fmt::format("SELECT {}, {} FROM (SELECT resellers.id FROM {}{} ORDER BY {} LIMIT {} OFFSET {}) page "
                  "JOIN resellers ON resellers.id = page.id{} ORDER BY {}",
                  db::selectColumns<models::Reseller>("resellers"), kResellerUsageColumns,
                  q.from.empty() ? "resellers" : q.from, where, q.order, limit, offset, kResellerUsageJoins, q.order),
      params);
  if (!rows) return std::unexpected(rows.error());
  auto records = db::recordsOf<models::Reseller>(*rows);
  std::vector<resellerWithUsage> out;
  out.reserve(records.size());
  // Records and result rows run in parallel: entry i of both comes from the same row, which pairs
  // each reseller with its own counts.
  for (std::size_t i = 0; i < records.size(); ++i)
    out.push_back({std::move(records[i]), readResellerUsage((*rows)[static_cast<pqxx::result::size_type>(i)])});
  return out;
}

// The plan name is a separate argument because AdminGet looks it up on its own, while the list
// passes the one that came with the usage.
boost::json::object resellerDTO(const models::Reseller& r, const resellerUsage& u, std::string_view planName) {
  auto o = db::toJSON(r);
  o["customers_used"] = u.CustomersUsed;
  o["sites_used"] = u.SitesUsed;
  o["domains_used"] = u.DomainsUsed;
  o["databases_used"] = u.DatabasesUsed;
  o["mailboxes_used"] = u.MailboxesUsed;
  o["reseller_plan_name"] = planName;
  return o;
}

std::string validateResellerLimitsAgainstPlan(const models::ResellerPlan& plan, std::int64_t maxCustomers,
                                              std::int64_t maxSites, std::int64_t maxDomains,
                                              std::int64_t maxDatabases, std::int64_t maxMailboxes) {
  // The label starts the message that the client sees, so it must stay next to its own pair of
  // numbers.
  const std::array<std::tuple<std::string_view, std::int64_t, std::int64_t>, 5> limits{{
      {"MaxCustomers", plan.MaxCustomers, maxCustomers},
      {"MaxSites", plan.MaxSites, maxSites},
      {"MaxDomains", plan.MaxDomains, maxDomains},
      {"MaxDatabases", plan.MaxDatabases, maxDatabases},
      {"MaxMailboxes", plan.MaxMailboxes, maxMailboxes},
  }};
  // Zero means "no limit" on both sides. A plan value of 0 accepts everything; otherwise a
  // requested 0 exceeds any limit and needs its own test, since 0 > 10 is false. With 10 allowed,
  // 10 passes while 11 and 0 are refused. The first refusal ends the check, so one message is
  // reported even if several limits are too high.
  for (const auto& [label, allowed, requested] : limits) {
    if (allowed == 0) continue;
    if (requested == 0) return fmt::format("{}: Plan erlaubt maximal {}, aber unbegrenzt (0) wurde angefragt", label, allowed);
    if (requested > allowed)
      return fmt::format("{}: Plan erlaubt maximal {}, aber {} wurde angefragt", label, allowed, requested);
  }
  return {};
}

std::size_t resellerGeneratedPasswordLength(db::Session& db) {
  auto min = services::LoadPasswordPolicy(db).MinLength;
  // A policy minimum of 8 still gives 16 characters and one of 20 gives 20. A minimum above what
  // bcrypt can take is cut to that size, as the hash could not cover more.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(min, 16, static_cast<std::int64_t>(bcrypt::kMaxPasswordBytes)));
}

// Accepts the long form alone: "#00D4AA" passes, the short "#0DA" does not. Empty is valid and
// means that no colour is set.
bool isBrandingColor(std::string_view color) {
  if (color.empty()) return true;
  if (color.size() != 7 || color[0] != '#') return false;
  return std::all_of(color.begin() + 1, color.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

bool isBrandingURL(std::string_view url) {
  if (url.empty()) return true;
  // A single slash is a path on the panel's own host. Browsers read "//host" and "/\host" as an
  // address on another host, so these two do not pass as paths.
  if (url.starts_with("/")) return !url.starts_with("//") && !url.starts_with("/\\");
  auto lower = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return lower("http://") || lower("https://");
}

std::string panelHostOf(std::string_view u) {
  if (u.starts_with("https://")) u.remove_prefix(8);
  if (u.starts_with("http://")) u.remove_prefix(7);
  u = u.substr(0, u.find(':'));
  u = u.substr(0, u.find('/'));
  return std::string(u);
}

// Background work goes through spawn_, which hands it to the shared pool. A task the pool refuses
// is dropped with a warning and not run later.
ResellerHandler::ResellerHandler(db::DB db, agent::ResolverPtr resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)), spawn_([](std::function<void()> task) {
        if (!backgroundPool().submit(std::move(task))) log::warn("background task refused: shutting down");
      }) {}

// Finds the profile through the user id of the signed-in login, so a reseller never names its own
// id in a request. Both failures are answered here, 401 without claims and 404 without a profile.
std::optional<models::Reseller> ResellerHandler::getResellerFromClaims(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  auto r = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!r) {
    http::Failure(c, 404, "reseller_not_found", "Reseller-Profil nicht gefunden");
    return std::nullopt;
  }
  return std::move(*r);
}

std::optional<models::Customer> ResellerHandler::ownCustomer(http::Context& c, const models::Reseller& r,
                                                             std::uint64_t id) {
  // The reseller's id is part of the condition, so another reseller's customer gives the same 404
  // as one that does not exist.
  auto cust = db_.first<models::Customer>(db::where("id = $1 AND reseller_id = $2", id, r.ID));
  if (!cust) {
    http::Failure(c, 404, "not_found", "Kunde nicht gefunden");
    return std::nullopt;
  }
  return std::move(*cust);
}

bool ResellerHandler::packageAssignable(http::Context& c, const models::Reseller& r, std::uint64_t packageID) {
  auto pkg = db_.find<models::Package>(packageID);
  if (!pkg) {
    http::Failure(c, 400, "package_not_found", "Paket nicht gefunden");
    return false;
  }
  // Admin packages are open to every reseller. A reseller's package needs a matching owner: one
  // with OwnerID 5 can be assigned by reseller 5 alone. OwnerID may be empty, so it is tested
  // before it is read, and a reseller package without an owner is refused.
  if (pkg->OwnerType == "admin" || (pkg->OwnerType == "reseller" && pkg->OwnerID && *pkg->OwnerID == r.ID))
    return true;
  http::Failure(c, 403, "package_not_owned", "Sie können nur Admin- oder eigene Pakete zuweisen");
  return false;
}

}  // namespace hd::handlers
