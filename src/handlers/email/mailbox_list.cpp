// The three mailbox lists (one count and one page query each, values bound as parameters,
// the order from the sort map only) and the detached used-space refresh after a list.
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/list_search.hpp"

namespace hd::handlers {
namespace {

struct mailboxListSpec {
  std::vector<std::string> conditions;  // each parenthesised, all must hold
  db::Params params;
  std::string_view countLog = "failed to count mailboxes";
  std::string_view listLog = "failed to list mailboxes";
};

std::string mailboxListParam(mailboxListSpec& s, db::Value v) {
  s.params.push_back(std::move(v));
  return fmt::format("${}", s.params.size());
}

TimePoint mailboxListTime(const pqxx::field& f) {
  if (f.is_null()) return TimePoint{};
  auto t = parseRFC3339(f.c_str());
  return t ? *t : TimePoint{};
}

constexpr std::string_view kMailboxListColumns =
    "mailboxes.id, mailboxes.customer_id, mailboxes.email, mailboxes.domain, mailboxes.quota_mb, mailboxes.used_mb, "
    "mailboxes.active, mailboxes.autoresponder_enabled, mailboxes.created_at, mailboxes.updated_at, "
    "customers.first_name, customers.last_name";

// Answers the page and returns its addresses; nullopt after answering an error.
std::optional<std::vector<std::string>> runMailboxList(http::Context& c, db::DB& d, mailboxListSpec spec) {
  auto p = http::ParsePagination(c);
  if (!p.Search.empty()) {
    // The search text's own "%" and "_" keep their wildcard meaning. The customers' names
    // as a set of their ids, so that every test is on the mailbox's own columns: the
    // planner can then join the trigram and customer indexes in one bitmap, or walk the
    // order's index for a search that matches many.
    const std::string pattern = "%" + p.Search + "%";
    auto n = mailboxListParam(spec, pattern);
    spec.conditions.push_back(
        fmt::format("(mailboxes.email ILIKE {0} OR mailboxes.domain ILIKE {0} OR mailboxes.customer_id = ANY ({1}))", n,
                    models::customerIDsMatching(pattern, n, false)));
  }
  // Conditions name the mailboxes only: a customer row changes no count, and the names are
  // joined to the page's rows alone.
  std::string where;
  for (const auto& cond : spec.conditions) where += (where.empty() ? " WHERE " : " AND ") + cond;

  auto counted = d.query(fmt::format("SELECT count(*) FROM mailboxes{}", where), spec.params);
  if (!counted) {
    log::error(spec.countLog, {{"error", counted.error()}});
    emailshared::internalError(c);
    return std::nullopt;
  }
  std::int64_t total = (*counted)[0][0].as<std::int64_t>();

  std::string order = mailboxSortColumns.orderBy(p.Sort, p.Order);
  order += p.Order == "desc" ? ", mailboxes.id desc" : ", mailboxes.id asc";  // stable pages
  auto lim = mailboxListParam(spec, p.PerPage);
  auto off = mailboxListParam(spec, p.Offset());
  auto page = d.query(fmt::format("SELECT {0} FROM (SELECT * FROM mailboxes{1} ORDER BY {2} LIMIT {3} OFFSET {4}) "
                                  "mailboxes LEFT JOIN customers ON customers.id = mailboxes.customer_id ORDER BY {2}",
                                  kMailboxListColumns, where, order, lim, off),
                      spec.params);
  if (!page) {
    log::error(spec.listLog, {{"error", page.error()}});
    emailshared::internalError(c);
    return std::nullopt;
  }

  std::vector<std::string> emails;
  emails.reserve(page->size());
  boost::json::array items;
  items.reserve(page->size());
  for (const auto& r : *page) {
    models::Mailbox m;
    m.ID = r[0].as<std::uint64_t>();
    m.CustomerID = r[1].as<std::uint64_t>();
    m.Email = r[2].c_str();
    m.Domain = r[3].c_str();
    m.QuotaMB = r[4].as<std::int64_t>();
    m.UsedMB = r[5].as<std::int64_t>();
    m.Active = r[6].as<bool>();
    m.AutoresponderEnabled = r[7].as<bool>();
    m.CreatedAt = mailboxListTime(r[8]);
    m.UpdatedAt = mailboxListTime(r[9]);
    std::string name = std::string(r[10].is_null() ? "" : r[10].c_str()) + " " + (r[11].is_null() ? "" : r[11].c_str());
    items.emplace_back(emailshared::mailboxListItem(m, std::move(name)));
    emails.push_back(std::move(m.Email));
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), total, p).ToJSON(), "OK");
  return emails;
}

// Holds its own copies: it may outlive the request and the handler.
void refreshMailboxUsageWith(db::DB& db, agent::Resolver& resolver, const std::vector<std::string>& emails) {
  if (emails.empty()) return;
  std::shared_ptr<agent::Client> client;
  if (auto gw = resolver.ForRole("mail_gateway")) client = std::move(*gw);
  else if (auto own = resolver.ForServer(1)) client = std::move(*own);
  if (!client) return;
  auto usage = client->GetMailboxUsage(CancelToken::none().withTimeout(agent::kShortTimeout), emails);
  if (!usage) {
    log::warn("failed to refresh mailbox usage", {{"error", usage.error()}});
    return;
  }
  if (usage->empty()) return;
  // One statement for the whole page.
  boost::json::array entries;
  entries.reserve(usage->size());
  for (const auto& u : *usage) entries.push_back(boost::json::object{{"email", u.Email}, {"used_mb", u.UsedMB}});
  (void)db.exec(
      "UPDATE mailboxes SET used_mb = u.used_mb, updated_at = now() "
      "FROM json_to_recordset($1::json) AS u(email text, used_mb bigint) WHERE mailboxes.email = u.email",
      {boost::json::serialize(entries)});
}

}  // namespace

void EmailHandler::listMailboxes(http::Context& c, std::uint64_t customerID) {
  mailboxListSpec spec;
  if (customerID != 0)
    spec.conditions.push_back("(mailboxes.customer_id = " + mailboxListParam(spec, customerID) + ")");
  if (auto sid = c.Query("subscription_id"); !sid.empty()) {
    // A value that is not a whole number names no subscription.
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), n);
    if (ec != std::errc() || end != sid.data() + sid.size() || !emailshared::storableID(n))
      spec.conditions.push_back("(FALSE)");
    else
      spec.conditions.push_back("(mailboxes.subscription_id = " + mailboxListParam(spec, n) + ")");
  }
  auto emails = runMailboxList(c, db_, std::move(spec));
  if (!emails) return;
  // Detached: the answer shows the stored values, a later list the refreshed ones.
  if (!backgroundPool().submit([db = db_, resolver = resolver_, emails = std::move(*emails)]() mutable {
        refreshMailboxUsageWith(db, *resolver, emails);
      }))
    log::warn("failed to refresh mailbox usage", {{"error", "background pool refused the task"}});
}

void EmailHandler::refreshMailboxUsage(const std::vector<std::string>& emails) {
  refreshMailboxUsageWith(db_, *resolver_, emails);
}

void EmailHandler::AdminListMailboxes(http::Context& c) {
  std::uint64_t customerID = 0;
  if (auto q = c.Query("customer_id"); !q.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), n);
    if (ec == std::errc() && end == q.data() + q.size() && emailshared::storableID(n)) customerID = n;
  }
  listMailboxes(c, customerID);
}

void EmailHandler::CustomerListMailboxes(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  if (!quotaCheck(c, db_, *customerID, "mail_enabled", "")) return;
  listMailboxes(c, *customerID);
}

void EmailHandler::ResellerListMailboxes(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");
  Result<models::Reseller> reseller = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (emailshared::storableID(claims->UserID))
    reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 404, "reseller not found", "");
  mailboxListSpec spec;
  spec.countLog = "failed to count reseller mailboxes";
  spec.listLog = "failed to list reseller mailboxes";
  spec.conditions.push_back("(mailboxes.customer_id IN (SELECT id FROM customers WHERE reseller_id = " +
                            mailboxListParam(spec, reseller->ID) + "))");
  (void)runMailboxList(c, db_, std::move(spec));
}

}  // namespace hd::handlers
