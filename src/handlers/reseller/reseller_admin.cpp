/*
 * Serves the administrator's reseller routes: paged search, create, read, update, delete, suspend
 * and the list of a reseller's customers. A reseller is a pair of rows, a login in users and a
 * profile in resellers, and the writes that concern both go through one transaction so that they
 * stand or fall together. The checks on e-mail and plan limits run before the transaction and
 * write the error response themselves, so a handler that gets false from them just returns. Audit
 * entries follow a successful commit.
 */
#include "core/bcrypt.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/record_stream.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/customer/customer_body.hpp"
#include "handlers/customer/secure_password.hpp"
#include "handlers/reseller/reseller.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/list_search.hpp"
#include "models/reseller_rows.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

// Body of both create and update. The limits start at 0, which the plan check reads as
// "unlimited": a body without max_sites therefore asks for unlimited sites and is refused when the
// plan allows, say, 10. ResellerPlanID alone cannot tell a missing key from an explicit null, so
// AdminUpdate looks at the raw body for that.
struct resellerRequest {
  std::string FirstName, LastName, Company, Email;
  std::optional<std::uint64_t> ResellerPlanID;
  std::int64_t MaxCustomers = 0, MaxSites = 0, MaxDomains = 0, MaxDatabases = 0, MaxMailboxes = 0;
};
HD_BINDING(resellerRequest, (FirstName, "first_name", "required"), (LastName, "last_name", "required"),
           (Company, "company", ""), (Email, "email", "required,email"), (ResellerPlanID, "reseller_plan_id", ""),
           (MaxCustomers, "max_customers", ""), (MaxSites, "max_sites", ""), (MaxDomains, "max_domains", ""),
           (MaxDatabases, "max_databases", ""), (MaxMailboxes, "max_mailboxes", ""))

namespace {

namespace bjson = boost::json;
using models::Reseller;
using models::ResellerPlan;
using models::User;

void resellerAdminNotFound(http::Context& c) { http::Failure(c, 404, "not_found", "Reseller nicht gefunden"); }
void resellerAdminDBError(http::Context& c) { http::Failure(c, 500, "db error", "Internal Server Error"); }

// For display only: a reseller without a plan and a plan that cannot be loaded both give an empty
// name, never an error.
std::string resellerPlanName(db::DB& db, const Reseller& r) {
  if (!r.ResellerPlanID) return {};
  auto plan = db.find<ResellerPlan>(*r.ResellerPlanID);
  return plan ? plan->Name : std::string();
}

// The e-mail is free: true; taken: 409; lookup failed: 500. Answers itself on false.
bool resellerEmailFree(http::Context& c, db::DB& db, const std::string& email) {
  // The condition names no role, so the address must be unused by logins of every kind, not just
  // by other resellers.
  auto u = db.first<User>(db::where("email = $1", email));
  if (u) {
    http::Failure(c, 409, "email_taken", "E-Mail-Adresse wird bereits verwendet");
    return false;
  }
  // Finding no row also arrives as an error, and here it is the good outcome. Without telling it
  // apart, a database failure would pass for a free address.
  if (!u.error().is(db::kNotFound)) {
    resellerAdminDBError(c);
    return false;
  }
  return true;
}

// The plan's limits against the request's; answers 400 and returns false on a refusal.
bool resellerFitsPlan(http::Context& c, db::DB& db, std::uint64_t planID, const resellerRequest& req) {
  auto plan = db.find<ResellerPlan>(planID);
  if (!plan) {
    http::Failure(c, 400, "plan_not_found", "Reseller-Plan nicht gefunden");
    return false;
  }
  // An empty message means the limits fit; any other text goes to the client as it is. The five
  // limits share one type, so a swapped pair would still compile: keep their order the same as in
  // the called function.
  auto msg = validateResellerLimitsAgainstPlan(*plan, req.MaxCustomers, req.MaxSites, req.MaxDomains, req.MaxDatabases,
                                               req.MaxMailboxes);
  if (msg.empty()) return true;
  http::Failure(c, 400, "limit_exceeds_plan", msg);
  return false;
}

}  // namespace

// Count and page are read separately, so both must select by the same match, or the total would
// disagree with the pages. Without a search the whole table counts. With one, the narrow search
// table is used if it can answer the pattern, and otherwise four columns of resellers are compared
// directly.
void ResellerHandler::AdminList(http::Context& c) {
  auto p = http::ParsePagination(c);
  resellerPageQuery q;
  Result<std::int64_t> total = 0;
  // The search text matches literally: its "%" and "_" are no wildcards.
  const std::string pattern = "%" + models::likeLiteral(p.Search) + "%";
  // The pattern has to be the first parameter, because the conditions below refer to it as $1.
  // loadResellerPage appends limit and offset behind it.
  if (!p.Search.empty()) q.params.emplace_back(pattern);
  if (p.Search.empty()) {
    total = db_.count<Reseller>(db::all());
  } else if (models::searchRowsAnswer(pattern)) {
    // Counted from the narrow search rows alone; in id order the page's ids come from them
    // too, else from the resellers they name.
    const auto match = models::searchRowsMatch({"names", "email", "company"}, "$1");
    if (resellerSortColumns.column(p.Sort) == "resellers.id") {
      // The search table takes the alias "resellers", so the inner select and the order in
      // loadResellerPage, both written for resellers.id, work on it unchanged.
      q.from = "reseller_search AS resellers";
      q.cond = match;
    } else {
      q.cond = "resellers.id IN (SELECT id FROM reseller_search WHERE " + match + ")";
    }
    auto n = db_.query("SELECT count(*) FROM reseller_search WHERE " + match, q.params);
    total = n ? Result<std::int64_t>((*n)[0][0].as<std::int64_t>()) : std::unexpected(n.error());
  } else {
    q.cond = "(resellers.first_name ILIKE $1 OR resellers.last_name ILIKE $1 OR resellers.company ILIKE $1 OR "
             "resellers.email ILIKE $1)";
    total = db_.count<Reseller>(db::Query{q.cond, q.params, {}, -1, 0});
  }
  if (!total) return resellerAdminDBError(c);
  // The id breaks ties. Rows with equal sort values, such as two resellers of the same company,
  // could otherwise change places between two requests and show up on both pages or on neither.
  q.order = resellerSortColumns.orderBy(p.Sort, p.Order) + ", resellers.id";
  q.limit = p.PerPage;
  q.offset = p.Offset();
  auto page = loadResellerPage(db_, q);
  if (!page) return resellerAdminDBError(c);

  bjson::array items;
  items.reserve(page->size());
  // The plan name was joined by the page query already, so no row needs a lookup of its own as in
  // AdminGet.
  for (const auto& [r, u] : *page) items.emplace_back(resellerDTO(r, u, u.PlanName));
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), *total, p).ToJSON(), "OK");
}

// Creates login and profile with a generated password. Everything that can be refused is settled
// before the transaction opens, the password hashing included. The plain password is handed out in
// the response; the user row gets the hash, and neither the log line nor the audit entry carries
// it.
void ResellerHandler::AdminCreate(http::Context& c) {
  resellerRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (!resellerEmailFree(c, db_, req.Email)) return;
  if (req.ResellerPlanID && !resellerFitsPlan(c, db_, *req.ResellerPlanID, req)) return;

  auto password = generateSecurePassword(resellerGeneratedPasswordLength(db_));
  if (!password) return http::Failure(c, 500, "password gen", "Passwort konnte nicht generiert werden");
  // The generated password has to meet the configured policy too. A miss answers 500 rather than
  // 400, since the client did not choose the password and cannot correct it.
  if (auto s = services::ValidatePassword(db_, *password); !s)
    return http::Failure(c, 500, s.error().msg, s.error().msg);
  auto hash = bcrypt::Hash(*password);
  if (!hash) return http::Failure(c, 500, "bcrypt", "Passwort konnte nicht gehasht werden");

  // Both records live outside the transaction body because the log, the audit entry and the
  // response need their ids after the commit.
  User user;
  Reseller r;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    user.Email = req.Email;
    user.Password = *hash;
    user.Role = "reseller";
    user.Active = true;
    // The login goes in first: the profile stores its id in UserID, and that id exists only after
    // this insert.
    if (auto s = tx.insert(user); !s) return failWrap("create reseller user", s.error());
    r.UserID = user.ID;
    r.ResellerPlanID = req.ResellerPlanID;
    r.FirstName = req.FirstName;
    r.LastName = req.LastName;
    r.Company = req.Company;
    r.Email = req.Email;
    r.Active = true;
    r.MaxCustomers = req.MaxCustomers;
    r.MaxSites = req.MaxSites;
    r.MaxDomains = req.MaxDomains;
    r.MaxDatabases = req.MaxDatabases;
    r.MaxMailboxes = req.MaxMailboxes;
    if (auto s = tx.insert(r); !s) return failWrap("create reseller profile", s.error());
    return ok();
  });
  if (!st) {
    log::error("failed to create reseller", {{"error", st.error()}});
    return http::Failure(c, 500, "db error", "Reseller konnte nicht erstellt werden");
  }
  log::info("reseller created", {{"reseller_id", r.ID}, {"email", r.Email}});
  LogAction(db_, c, "create", "reseller", r.ID, r.Email, "");
  http::Success(c, 201,
                bjson::object{{"id", r.ID},
                             {"user_id", r.UserID},
                             {"first_name", r.FirstName},
                             {"last_name", r.LastName},
                             {"company", r.Company},
                             {"email", r.Email},
                             {"active", r.Active},
                             {"generated_password", *password}},
                "Reseller erfolgreich angelegt");
}

// The usage and the plan name come from separate queries after the record itself. If either of
// them fails, it yields an empty value and the reseller is still answered with 200.
void ResellerHandler::AdminGet(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto r = db_.find<Reseller>(*id);
  if (!r) return resellerAdminNotFound(c);
  http::Success(c, 200, resellerDTO(*r, loadUsage(db_, r->ID), resellerPlanName(db_, *r)), "OK");
}

// Replaces the editable fields as a set: names, company, e-mail and limits are taken from the
// request even when a key is absent, so a client must send the values it wants to keep. The plan
// is the exception, as explained below.
void ResellerHandler::AdminUpdate(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  resellerRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  auto r = db_.find<Reseller>(*id);
  if (!r) return resellerAdminNotFound(c);
  // The reseller's own login is in the table that resellerEmailFree searches. Checking an
  // unchanged address would find that login and refuse the update with 409.
  const bool emailChanged = req.Email != r->Email;
  if (emailChanged && !resellerEmailFree(c, db_, req.Email)) return;

  // Without the key the reseller keeps its plan (and the limits must fit it); an explicit
  // null removes the plan.
  std::optional<std::uint64_t> plan = r->ResellerPlanID;
  // With plan 4 stored, a body without the key keeps 4, null leaves no plan, and 7 switches to
  // plan 7. The limits are then held against whichever plan results, even an unchanged one,
  // because the limits themselves may have grown.
  if (customerBodyHas(customerBodyObject(c.Body()), "reseller_plan_id")) plan = req.ResellerPlanID;
  if (plan && !resellerFitsPlan(c, db_, *plan, req)) return;

  // Starting from a copy carries along what the request does not contain, such as the active flag,
  // the user id and the branding, since the update below is given the whole record.
  Reseller next = *r;
  next.FirstName = req.FirstName;
  next.LastName = req.LastName;
  next.Company = req.Company;
  next.Email = req.Email;
  next.MaxCustomers = req.MaxCustomers;
  next.MaxSites = req.MaxSites;
  next.MaxDomains = req.MaxDomains;
  next.MaxDatabases = req.MaxDatabases;
  next.MaxMailboxes = req.MaxMailboxes;
  next.ResellerPlanID = plan;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    // The address is kept twice, in the login and in the profile. Changing both in this
    // transaction keeps the login address from drifting away from the one shown.
    if (emailChanged)
      if (auto u = tx.updateFields<User>(next.UserID, {{"email", next.Email}}); !u)
        return failWrap("update reseller user email", u.error());
    return tx.update(next);
  });
  if (!st) {
    // The reseller may have been deleted between the read above and this write, which is a 404 and
    // not a server error.
    if (st.error().is(db::kNotFound)) return resellerAdminNotFound(c);
    log::error("failed to update reseller", {{"error", st.error()}, {"reseller_id", *id}});
    return http::Failure(c, 500, "db error", "Aktualisierung fehlgeschlagen");
  }
  http::Success(c, 200, db::toJSON(next), "OK");
}

// Removes profile and login but keeps the customers, who are left without a reseller. The links to
// the reseller are cleared first, then the profile goes, then the login it refers to: the reverse
// of the order in AdminCreate. The customers' derived rows are moved after the commit, outside the
// transaction.
void ResellerHandler::AdminDelete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto r = db_.find<Reseller>(*id);
  if (!r) return resellerAdminNotFound(c);
  std::vector<std::uint64_t> detached;  // whose rows this request's pass writes
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    // Starting from an empty list keeps the ids right should the transaction body run more than
    // once.
    detached.clear();
    // RETURNING yields exactly the customers this statement detached. They must be collected here,
    // because once reseller_id is NULL nothing in their rows tells whose they were.
    auto x = tx.query("UPDATE customers SET reseller_id = NULL, updated_at = $2 WHERE reseller_id = $1 RETURNING id",
                      {r->ID, db::toValue(hd::now())});
    if (!x) return failWrap("detach customers", x.error());
    for (const auto& row : *x) detached.push_back(row[0].as<std::uint64_t>());
    // Logins carry a reseller link of their own, separate from the one in customers, so it is
    // cleared in a second step.
    if (auto x = tx.updateFieldsWhere<User>(db::where("reseller_id = $1", r->ID), {{"reseller_id", nullptr}}); !x)
      return failWrap("detach users", x.error());
    if (auto x = tx.remove<Reseller>(r->ID); !x) return failWrap("delete reseller", x.error());
    if (auto x = tx.remove<User>(r->UserID); !x) return failWrap("delete reseller user", x.error());
    return ok();
  });
  if (!st) {
    log::error("failed to delete reseller", {{"error", st.error()}, {"reseller_id", *id}});
    return http::Failure(c, 500, "db error", "Löschen fehlgeschlagen");
  }
  log::info("reseller deleted", {{"reseller_id", *id}});
  LogAction(db_, c, "delete", "reseller", *id, "", "");
  // Its customers' rows follow in short batches; the lists read them right meanwhile.
  RequestScope::release();
  // The deletion is already committed at this point, so a failure here is logged as a warning and
  // the client still gets its 200.
  if (auto m = models::moveResellerRows(db_, {.customers = std::move(detached), .afterBatch = {}}); !m)
    log::warn("reseller deleted: its customers' rows follow at the next pass", {{"reseller_id", *id}, {"error", m.error()}});
  http::Success(c, 200, nullptr, "Reseller gelöscht");
}

void ResellerHandler::AdminSuspend(http::Context& c) { adminSetActive(c, false); }
void ResellerHandler::AdminUnsuspend(http::Context& c) { adminSetActive(c, true); }

// The active flag exists in the profile and in the login, and one transaction sets both, so they
// cannot disagree after a failure halfway. The reseller's customers are not touched. The current
// state is not compared first, so suspending a suspended reseller is no error.
void ResellerHandler::adminSetActive(http::Context& c, bool active) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto r = db_.find<Reseller>(*id);
  if (!r) return resellerAdminNotFound(c);
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (auto x = tx.updateFields<Reseller>(r->ID, {{"active", active}}); !x) return std::unexpected(x.error());
    if (auto x = tx.updateFields<User>(r->UserID, {{"active", active}}); !x) return std::unexpected(x.error());
    return ok();
  });
  if (!st) return http::Failure(c, 500, "db error", "Status-Änderung fehlgeschlagen");
  LogAction(db_, c, active ? "unsuspend" : "suspend", "reseller", *id, "", "");
  http::Success(c, 200, bjson::object{{"id", r->ID}, {"active", active}}, "OK");
}

void ResellerHandler::AdminListCustomers(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  // Looking the reseller up first makes an unknown id a 404; the stream alone would simply find no
  // customers for it.
  auto r = db_.find<Reseller>(*id);
  if (!r) return resellerAdminNotFound(c);
  // A reseller may hold most of the customers: written as they are read. A failed read is
  // an error, never an empty list that looks whole (after the first chunk: a cut answer).
  streamRecordsByID<models::Customer>(c, db_, "r.reseller_id = $1", {db::toValue(r->ID)}, [&](const Error& e) {
    log::error("reseller customers list failed", {{"reseller_id", r->ID}, {"error", e}});
    resellerAdminDBError(c);
  });
}

}  // namespace hd::handlers
