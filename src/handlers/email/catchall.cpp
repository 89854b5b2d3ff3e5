// Catch-alls: one destination per domain, recorded first and set on the domain's mail agent
// afterwards (the row goes again when the agent refuses), removed from the agent first.
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "services/name_ownership.hpp"

namespace hd::handlers {

// Lists, creates and deletes the rules that send a domain's otherwise unmatched mail to one
// destination. Administrator and customer entry points differ in how they find the customer id and
// then share one method per operation; in listing and deleting, id 0 stands for no customer
// restriction, while creating needs a real one. Creation finishes its checks and finds an agent
// before it writes the row, then calls the agent. Deletion works the other way round, so a
// refusing agent leaves the row in place for another try.
struct catchAllCreateRequest {
  std::uint64_t CustomerID = 0;
  std::string Domain;
  std::string Destination;
};
HD_BINDING(catchAllCreateRequest, (CustomerID, "customer_id", ""), (Domain, "domain", "required"),
           (Destination, "destination", "required"))

namespace {

// The answer carries fixed texts and not the database's own message, so a caller that wants the
// cause kept must log it.
void catchAllDBError(http::Context& c) { http::Failure(c, 500, "internal server error", "Datenbankfehler"); }

// The name is passed in because the rule row holds just the customer's id; a creation passes an
// empty one.
boost::json::object catchAllItem(const models::CatchAll& a, std::string customerName) {
  boost::json::object o;
  o.reserve(6);
  o.emplace("id", a.ID);
  o.emplace("customer_id", a.CustomerID);
  o.emplace("customer_name", std::move(customerName));
  o.emplace("domain", a.Domain);
  o.emplace("destination", a.Destination);
  o.emplace("created_at", formatRFC3339UTC(a.CreatedAt));
  return o;
}

}  // namespace

// Prefers the agent of the domain's own mail server and falls back to the mail gateway role. The
// result can be null and callers treat that differently: creation refuses, deletion carries on
// with the row alone.
std::shared_ptr<agent::Client> EmailHandler::agentForCatchAllDomain(std::string_view domain) {
  if (auto client = agentForDomainMailSilent(resolveDomainIDByName(domain))) return client;
  auto gw = resolver_->ForRole("mail_gateway");
  return gw ? std::move(*gw) : nullptr;
}

void EmailHandler::listCatchAll(http::Context& c, std::uint64_t customerID) {
  // The loop below reads these columns by position, r[0] to r[6], so both must change together.
  // The LEFT JOIN keeps rules whose customer row is missing, and WHERE TRUE lets each filter be
  // appended with AND.
  std::string sql =
      "SELECT catch_alls.id, catch_alls.customer_id, catch_alls.domain, catch_alls.destination, "
      "catch_alls.created_at, customers.first_name AS customer_first_name, customers.last_name AS customer_last_name "
      "FROM catch_alls LEFT JOIN customers ON customers.id = catch_alls.customer_id WHERE TRUE";
  db::Params params;
  if (customerID != 0) {
    params.push_back(customerID);
    sql += " AND catch_alls.customer_id = $1";
  }
  if (auto sid = c.Query("subscription_id"); !sid.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), n);
    // The whole text must be a number that can be stored. For "12x" parsing stops at the x, so end
    // is short of the text's end. Such a value, or one that overflows, gives an empty list rather
    // than an unfiltered one.
    if (ec != std::errc() || end != sid.data() + sid.size() || !emailshared::storableID(n)) {
      sql += " AND FALSE";
    } else {
      params.push_back(n);
      // The placeholder number is the parameter count after the push: $2 when the customer filter
      // took $1, otherwise $1.
      sql += fmt::format(" AND catch_alls.subscription_id = ${}", params.size());
    }
  }
  // The id settles the order of rules created at the same time.
  sql += " ORDER BY catch_alls.created_at DESC, catch_alls.id DESC";
  auto rows = db_.query(sql, params);
  if (!rows) {
    log::error("failed to list catch-all rules", {{"error", rows.error()}});
    return http::Failure(c, 500, "internal server error", "Fehler beim Laden");
  }
  boost::json::array items;
  items.reserve(rows->size());
  for (const auto& r : *rows) {
    models::CatchAll a;
    a.ID = r[0].as<std::uint64_t>();
    a.CustomerID = r[1].as<std::uint64_t>();
    a.Domain = r[2].c_str();
    a.Destination = r[3].c_str();
    // A null or unreadable time leaves CreatedAt at its default and the rule stays in the list.
    if (!r[4].is_null())
      if (auto t = parseRFC3339(r[4].c_str())) a.CreatedAt = *t;
    // Either name part can be null, through the LEFT JOIN for one, and then counts as empty text.
    std::string name = std::string(r[5].is_null() ? "" : r[5].c_str()) + " " + (r[6].is_null() ? "" : r[6].c_str());
    items.emplace_back(catchAllItem(a, std::move(name)));
  }
  http::Success(c, 200, std::move(items), "OK");
}

void EmailHandler::createCatchAll(http::Context& c, std::uint64_t customerID, const std::string& sentDomain,
                                  const std::string& destination, bool customerRoute) {
  // Mail domains know no letter case: one rule per domain however it is written.
  const std::string domain = toLowerASCII(sentDomain);
  // The lowered form is what gets checked, compared, stored and sent to the agent: "Example.COM"
  // becomes "example.com" throughout.
  if (!isValidMailDomain(domain)) return http::Failure(c, 400, "invalid domain", "Ungültige Domain");
  if (!isValidEmailAddress(destination))
    return http::Failure(c, 400, "invalid destination", "Ungültige Ziel-Adresse");
  // Both a failed lookup and a plain "no" enter this branch; the first is a 500, the second gets
  // the same answer as a malformed address.
  if (auto foreign = services::isForeignMailDestination(db_, destination); !foreign || !*foreign) {
    if (!foreign) return catchAllDBError(c);
    return http::Failure(c, 400, "invalid destination", "Ungültige Ziel-Adresse");
  }
  // A rowless or foreign name would capture another owner's mail on the shared gateway; an
  // administrator acting for the customer keeps the rule for names another customer holds.
  // Asked before whether the domain has a rule, so another owner's cannot be told apart by
  // the answer.
  auto own = mayRuleMailDomain(c, customerID, domain, customerRoute);
  // An empty result means the question could not be settled and ends the request without a further
  // answer; a false one is the refusal below.
  if (!own) return;
  if (!*own) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");
  // A failed lookup lets the unique index decide.
  if (auto taken = db_.count<models::CatchAll>(db::where("lower(domain) = $1", domain)); taken && *taken > 0)
    return http::Failure(c, 409, "catch-all already exists", "Für diese Domain existiert bereits ein Catch-All");
  // Looked up before the insert, so a domain without an agent leaves no row behind.
  auto client = agentForCatchAllDomain(domain);
  // A rule that nothing applies must not be reported as created.
  if (!client) return http::Failure(c, 502, "no mail agent", "Agent konnte Catch-All nicht anlegen");

  models::CatchAll row;
  row.CustomerID = customerID;
  // The subscription follows from the customer; the request does not name one.
  row.SubscriptionID = getSubscriptionIDForCustomer(db_, customerID);
  row.Domain = domain;
  row.Destination = destination;
  // PostgreSQL keeps microseconds, so the finer digits are cut first and the answer shows the time
  // as stored: .123456789 becomes .123456.
  row.CreatedAt = row.UpdatedAt = std::chrono::floor<std::chrono::microseconds>(hd::now());
  // A failed insert, a duplicate included, ends before the agent is called, so a rule the agent
  // already applies for the domain is not overwritten.
  if (auto st = db_.insert(row); !st) {
    log::error("failed to create catch-all in DB", {{"error", st.error()}, {"domain", domain}});
    return catchAllDBError(c);
  }
  // The row must not outlast a refusal: it would be listed although nothing applies it, and would
  // block the next attempt with a 409.
  if (auto st = client->CreateCatchAll(c.Request().cancel, domain, destination); !st) {
    log::error("agent CreateCatchAll failed", {{"error", st.error()}, {"domain", domain}});
    (void)db_.remove<models::CatchAll>(row.ID);
    return http::Failure(c, 502, st.error().msg, "Agent konnte Catch-All nicht anlegen");
  }
  log::info("catch-all created", {{"customer_id", customerID}, {"domain", domain}, {"destination", destination}});
  http::Success(c, 201, catchAllItem(row, ""), "Catch-All erfolgreich angelegt");
}

void EmailHandler::deleteCatchAll(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  // Starts as "not found", so an id the database cannot hold gets the ordinary 404 without a
  // query. A rule of another customer ends the same way, since the customer is part of the
  // condition.
  Result<models::CatchAll> row = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (emailshared::storableID(id))
    row = customerID == 0 ? db_.find<models::CatchAll>(id)
                          : db_.first<models::CatchAll>(db::where("id = $1 AND customer_id = $2", id, customerID));
  if (!row) {
    if (row.error().is(db::kNotFound)) return http::Failure(c, 404, "not found", "Catch-All nicht gefunden");
    return catchAllDBError(c);
  }
  // Without an agent the row is still deleted.
  if (auto client = agentForCatchAllDomain(row->Domain)) {
    if (auto st = client->DeleteCatchAll(c.Request().cancel, row->Domain); !st) {
      log::error("agent DeleteCatchAll failed", {{"error", st.error()}, {"domain", row->Domain}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte Catch-All nicht löschen");
    }
  }
  if (auto st = db_.remove<models::CatchAll>(row->ID); !st) {
    log::error("failed to delete catch-all from DB", {{"error", st.error()}, {"id", row->ID}});
    return catchAllDBError(c);
  }
  log::info("catch-all deleted", {{"id", row->ID}, {"domain", row->Domain}});
  http::Success(c, 200, nullptr, "Catch-All erfolgreich gelöscht");
}

// Customer 0 leaves the customer filter out, so the rules of all customers are listed.
void EmailHandler::AdminListCatchAll(http::Context& c) { listCatchAll(c, 0); }

void EmailHandler::CustomerListCatchAll(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  if (!quotaCheck(c, db_, *customerID, "mail_enabled", "")) return;
  listCatchAll(c, *customerID);
}

void EmailHandler::AdminCreateCatchAll(http::Context& c) {
  catchAllCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // The binding does not require the field, so a missing id arrives as 0 and is caught here
  // together with a sent 0.
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  createCatchAll(c, req.CustomerID, req.Domain, req.Destination, false);
}

void EmailHandler::CustomerCreateCatchAll(http::Context& c) {
  auto customerID = resolveEmailCustomerID(c);
  if (!customerID) return;
  if (!quotaCheck(c, db_, *customerID, "mail_enabled", "")) return;
  catchAllCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // A customer_id in the body is ignored on this route; the rule goes to the customer resolved
  // above.
  createCatchAll(c, *customerID, req.Domain, req.Destination, true);
}

void EmailHandler::AdminDeleteCatchAll(http::Context& c) {
  if (auto t = adminTarget(c)) deleteCatchAll(c, t->id, t->customerID);
}
void EmailHandler::CustomerDeleteCatchAll(http::Context& c) {
  if (auto t = customerTarget(c)) deleteCatchAll(c, t->id, t->customerID);
}

}  // namespace hd::handlers
