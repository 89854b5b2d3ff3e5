// The paged mail lists of mailboxes and forwarders (email_list.hpp), the three mailbox lists
// and the detached used-space refresh after a list.
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "db/list_page.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "handlers/email/email_list.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/list_search.hpp"
#include "models/reseller_rows.hpp"
#include "models/row_counts.hpp"

namespace hd::handlers::emailshared {

TimePoint mailListTime(const pqxx::field& f) {
  if (f.is_null()) return TimePoint{};
  auto t = parseRFC3339(f.c_str());
  return t ? *t : TimePoint{};
}

std::string MailListFilter::param(db::Value v) {
  params.push_back(std::move(v));
  return fmt::format("${}", params.size());
}

MailListFilter ownerMailListFilter(http::Context& c, const MailList& l, std::uint64_t customerID) {
  MailListFilter f;
  if (customerID != 0) {
    f.scope = {models::CustomerScope::Kind::customer, f.param(customerID)};
    f.conditions.push_back(fmt::format("({}.customer_id = {})", l.table, f.scope.param));
  }
  if (auto sid = c.Query("subscription_id"); !sid.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), n);
    if (ec != std::errc() || end != sid.data() + sid.size() || !storableID(n))
      f.conditions.push_back("(FALSE)");
    else
      f.conditions.push_back(fmt::format("({}.subscription_id = {})", l.table, f.param(n)));
  }
  return f;
}

std::optional<MailListFilter> resellerMailListFilter(http::Context& c, db::DB& db, const MailList& l) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "");
    return std::nullopt;
  }
  Result<models::Reseller> reseller = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (storableID(claims->UserID)) reseller = db.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) {
    http::Failure(c, 404, "reseller not found", "");
    return std::nullopt;
  }
  MailListFilter f;
  f.owner = "reseller ";
  // Its own rows from their reseller index (reseller_rows.hpp).
  f.scope = {models::CustomerScope::Kind::reseller, f.param(reseller->ID)};
  f.sources = models::resellerRowsFrom(l.table, f.scope.param);
  return f;
}

bool answerMailList(http::Context& c, db::DB& db, const MailList& l, MailListFilter f, const MailListItem& item) {
  auto p = http::ParsePagination(c);
  const std::string_view t = l.table;
  std::string countSQL;
  if (!p.Search.empty()) {
    // The search text's own "%" and "_" keep their wildcard meaning. The customers' names
    // as a set of their ids, so that every test is on the list's own rows: the planner can
    // then join the trigram and customer indexes in one bitmap, or walk the order's index
    // for a search that matches many.
    const std::string pattern = "%" + p.Search + "%";
    const bool whole = f.conditions.empty() && f.sources.empty();
    auto n = f.param(pattern);
    f.conditions.push_back(fmt::format(
        "({0}.{2} ILIKE {1} OR {0}.{3} ILIKE {1} OR {4})", t, n, l.searched[0], l.searched[1],
        models::customerNamesMatch(fmt::format("{}.customer_id", t), pattern, n, false, f.scope)));
    // The whole list is counted from the narrow search rows alone: rows their texts match,
    // then the customers' others, each part through its own index. The page keeps the
    // test above, which the order's index walks.
    if (whole && models::searchRowsAnswer(pattern))
      countSQL = fmt::format(
          "SELECT (SELECT count(*) FROM {0} WHERE {1}) + (SELECT count(*) FROM {0} WHERE {2} AND NOT {1})",
          l.searchRows, models::searchRowsMatch({"texts"}, n), models::customerNamesMatch("customer_id", pattern, n, false));
  }
  // Conditions name the list's table only: a customer row changes no count, and the names
  // are joined to the page's rows alone.
  std::string where;
  for (const auto& cond : f.conditions) where += (where.empty() ? " WHERE " : " AND ") + cond;
  // The whole table's count is kept by triggers (row_counts.hpp).
  if (countSQL.empty())
    countSQL = !f.sources.empty() ? db::countInSources(where, f.sources)
               : where.empty()     ? models::rowCountSQL(t)
                                   : fmt::format("SELECT count(*) FROM {}{}", t, where);

  auto counted = db.query(countSQL, f.params);
  if (!counted) {
    log::error(fmt::format("failed to count {}{}", f.owner, t), {{"error", counted.error()}});
    internalError(c);
    return false;
  }
  std::int64_t total = (*counted)[0][0].as<std::int64_t>();

  std::string order = l.sort.orderBy(p.Sort, p.Order);
  order += fmt::format(", {}.id {}", t, p.Order == "desc" ? "desc" : "asc");  // stable pages
  auto lim = f.param(p.PerPage);
  auto off = f.param(p.Offset());
  auto page = db.query(fmt::format("SELECT {0}, customers.first_name, customers.last_name FROM {1} LEFT JOIN customers "
                                   "ON customers.id = {2}.customer_id ORDER BY {3}",
                                   l.columns, db::pageRowsOf(t, where, order, lim, off, f.sources), t, order),
                       f.params);
  if (!page) {
    log::error(fmt::format("failed to list {}{}", f.owner, t), {{"error", page.error()}});
    internalError(c);
    return false;
  }
  boost::json::array items;
  items.reserve(page->size());
  const auto names = static_cast<int>(page->columns()) - 2;
  for (const auto& r : *page)
    items.emplace_back(item(r, std::string(r[names].is_null() ? "" : r[names].c_str()) + " " +
                                   (r[names + 1].is_null() ? "" : r[names + 1].c_str())));
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), total, p).ToJSON(), "OK");
  return true;
}

}  // namespace hd::handlers::emailshared

namespace hd::handlers {
namespace {

const emailshared::MailList kMailboxList{
    "mailboxes", "mailbox_search", {"email", "domain"},
    "mailboxes.id, mailboxes.customer_id, mailboxes.email, mailboxes.domain, mailboxes.quota_mb, mailboxes.used_mb, "
    "mailboxes.active, mailboxes.autoresponder_enabled, mailboxes.created_at, mailboxes.updated_at",
    mailboxSortColumns};

// Answers the page and returns its addresses; nullopt after answering an error.
std::optional<std::vector<std::string>> runMailboxList(http::Context& c, db::DB& d, emailshared::MailListFilter f) {
  std::vector<std::string> emails;
  auto item = [&](const pqxx::row& r, std::string customerName) {
    models::Mailbox m;
    m.ID = r[0].as<std::uint64_t>();
    m.CustomerID = r[1].as<std::uint64_t>();
    m.Email = r[2].c_str();
    m.Domain = r[3].c_str();
    m.QuotaMB = r[4].as<std::int64_t>();
    m.UsedMB = r[5].as<std::int64_t>();
    m.Active = r[6].as<bool>();
    m.AutoresponderEnabled = r[7].as<bool>();
    m.CreatedAt = emailshared::mailListTime(r[8]);
    m.UpdatedAt = emailshared::mailListTime(r[9]);
    emails.push_back(m.Email);
    return emailshared::mailboxListItem(m, std::move(customerName));
  };
  if (!emailshared::answerMailList(c, d, kMailboxList, std::move(f), item)) return std::nullopt;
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
  // One statement for the whole page; the used space only (a list is a read: updated_at stays).
  boost::json::array entries;
  entries.reserve(usage->size());
  for (const auto& u : *usage) entries.push_back(boost::json::object{{"email", u.Email}, {"used_mb", u.UsedMB}});
  (void)db.exec(
      "UPDATE mailboxes SET used_mb = u.used_mb "
      "FROM json_to_recordset($1::json) AS u(email text, used_mb bigint) WHERE mailboxes.email = u.email "
      "AND mailboxes.used_mb IS DISTINCT FROM u.used_mb",
      {boost::json::serialize(entries)});
}

}  // namespace

void EmailHandler::listMailboxes(http::Context& c, std::uint64_t customerID) {
  auto emails = runMailboxList(c, db_, emailshared::ownerMailListFilter(c, kMailboxList, customerID));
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
  if (auto f = emailshared::resellerMailListFilter(c, db_, kMailboxList)) (void)runMailboxList(c, db_, std::move(*f));
}

}  // namespace hd::handlers
