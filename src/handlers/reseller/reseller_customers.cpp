/*
 * Serves a reseller's requests about its own customers, from listing and creating them to
 * suspending, deleting and giving them a new password, and returns the reseller's own profile. A
 * request starts by resolving the reseller from the login claims, and a handler that gets none
 * returns at once, leaving the answer to that helper. Changes to an existing customer check
 * ownership once outside the transaction for an early answer, then again inside it by locking the
 * customer row. The customers row and its users row are written in the same transaction. Errors
 * leave it as named codes, which the handler turns into HTTP answers afterwards.
 */
#include <fmt/format.h>

#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/customer/customer_body.hpp"
#include "handlers/customer/secure_password.hpp"
#include "handlers/reseller/reseller.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "services/password_policy.hpp"
#include "services/quota.hpp"

namespace hd::handlers {

// Shared by create and update. After binding, a missing company looks the same as an empty one,
// which is fine for create, but update has to go back to the raw body to tell them apart.
struct resellerCustomerRequest {
  std::string FirstName, LastName, Company, Email;
  std::optional<std::uint64_t> PackageID;
};
// The names and the e-mail are required on update too, so a client that changes only the company
// must still send them.
HD_BINDING(resellerCustomerRequest, (FirstName, "first_name", "required"), (LastName, "last_name", "required"),
           (Company, "company", ""), (Email, "email", "required,email"), (PackageID, "package_id", ""))

struct resellerPasswordRequest {
  // Held in plain text only for the length of the request: the policy check needs it that way, and
  // only its bcrypt hash goes to the users row.
  std::string Password;
};
HD_BINDING(resellerPasswordRequest, (Password, "password", "required"))

namespace {

namespace bjson = boost::json;
using models::Customer;
using models::User;

void resellerCustDBError(http::Context& c) { http::Failure(c, 500, "db error", "Internal Server Error"); }

void resellerCustNotFound(http::Context& c) { http::Failure(c, 404, "not_found", "Kunde nicht gefunden"); }

// A write's owner is stated in the write itself: the customer's row, read only while it is
// the reseller's, stays locked until `tx` ends, so the users row written beside it cannot
// change hands in between. A move committed first leaves nothing to find (kNotFound); one
// under way waits for the write, or the write for it.
Result<Customer> resellerLockOwnCustomer(db::Tx& tx, std::uint64_t resellerID, std::uint64_t id) {
  // Id and owner are tested by the same statement that takes the lock. Reading by id first and
  // comparing the owner afterwards without a lock would leave a gap in which the customer could
  // move.
  auto rows = tx.queryRecords<Customer>(
      fmt::format("SELECT {} FROM customers WHERE id = $1 AND reseller_id = $2 FOR UPDATE",
                  db::selectColumns<Customer>("customers")),
      db::Params{id, resellerID});
  if (!rows) return std::unexpected(rows.error());
  // A customer that does not exist and one that belongs to somebody else both give an empty result
  // here, so callers answer the same 404 for either.
  if (rows->empty()) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  return std::move(rows->front());
}

// Repeats the owner in the condition of the update or delete itself. Callers treat zero affected
// rows as not found, so a write never lands on a customer outside the reseller's hands.
db::Query resellerOwnCustomer(std::uint64_t resellerID, std::uint64_t id) {
  return db::where("id = $1 AND reseller_id = $2", id, resellerID);
}

// What a refusal inside a reseller's write transaction answers.
constexpr std::string_view kResellerCustomerHeld = "customer has subscriptions or sites";
// Passed to fail() inside the transaction and matched with error().is() after it. The text is
// therefore a key between the two places and is not shown to the client.
constexpr std::string_view kResellerEmailTaken = "email taken";

}  // namespace

void ResellerHandler::ResellerMe(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  std::string plan;
  // The plan name stays empty when the reseller has no plan, and also when the plan cannot be
  // loaded; the profile is still answered.
  if (r->ResellerPlanID)
    if (auto p = db_.find<models::ResellerPlan>(*r->ResellerPlanID)) plan = p->Name;
  http::Success(c, 200, resellerDTO(*r, loadUsage(db_, r->ID), plan), "OK");
}

void ResellerHandler::ResellerListCustomers(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  auto p = http::ParsePagination(c);
  db::Query q = db::where("reseller_id = $1", r->ID);
  if (!p.Search.empty()) {
    // The reseller id already holds $1, so the search term becomes $2, bound once and used for
    // three columns. The parentheses matter: without them the OR branches would escape the
    // reseller condition and match other resellers' customers.
    q.cond += " AND (first_name ILIKE $2 OR last_name ILIKE $2 OR email ILIKE $2)";
    // A search for "mei" is bound as "%mei%" and so finds "Meier" and "Schmeisser" alike, since
    // ILIKE ignores case.
    q.params.emplace_back("%" + p.Search + "%");
  }
  // Counted while the query holds only its conditions, before order, limit and offset are set, so
  // the total covers all matches: with 45 matches at 20 per page it is 45, not 20.
  auto total = db_.count<Customer>(q);
  // The id breaks ties. Without it, customers with the same last name could change places between
  // two requests and show up on two pages or on none.
  q.order = resellerCustomerSortColumns.orderBy(p.Sort, p.Order) + ", id";
  q.lim = p.PerPage;
  q.off = p.Offset();
  auto page = db_.list<Customer>(q);
  http::Success(c, 200,
                http::MakePaginatedResponse(page ? db::toJSON(*page) : bjson::array(), total ? *total : 0, p).ToJSON(),
                "OK");
}

// Checks run first and cheapest failures leave early: quota, plan pool, package, e-mail. Only then
// is a password generated and hashed, and the transaction opened last. The reseller does not
// choose the password; it is returned once in the answer.
void ResellerHandler::ResellerCreateCustomer(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  resellerCustomerRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");

  // Zero or less means the reseller has no limit of its own. With a limit of 10, a request at 9
  // used passes and creates the tenth customer, while one at 10 used is refused with "(10/10)".
  if (r->MaxCustomers > 0) {
    auto used = loadUsage(db_, r->ID).CustomersUsed;
    if (used >= r->MaxCustomers)
      return http::Failure(c, 403, "quota_exceeded",
                           fmt::format("Kunden-Kontingent ausgeschöpft ({}/{})", used, r->MaxCustomers));
  }
  // The plan's customer pool binds too, whatever the reseller's own limit says.
  if (auto s = services::QuotaChecker(db_).CheckResellerPool(r->ID, "customer"); !s) {
    // Only a real quota refusal is the reseller's to see, as a 403 with its message. When the
    // check itself fails, the request ends with a 500 instead of going on unchecked.
    if (s.error().is(services::kErrQuotaExceeded)) return http::Failure(c, 403, "quota_exceeded", s.error().msg);
    log::error("reseller: customer pool check failed", {{"error", s.error()}, {"reseller_id", r->ID}});
    return resellerCustDBError(c);
  }
  // Nothing is answered here on refusal, because packageAssignable receives the context and is
  // left to do so.
  if (req.PackageID && !packageAssignable(c, *r, *req.PackageID)) return;

  // Finding a user is the bad case here and kNotFound the good one. Any other error must stop the
  // request, or a failed lookup would count as a free address.
  if (auto u = db_.first<User>(db::where("email = $1", req.Email)); u) {
    return http::Failure(c, 409, "email_taken", "E-Mail-Adresse wird bereits verwendet");
  } else if (!u.error().is(db::kNotFound)) {
    return resellerCustDBError(c);
  }

  auto password = generateSecurePassword(resellerGeneratedPasswordLength(db_));
  if (!password) return http::Failure(c, 500, "password gen", "Internal Server Error");
  // The generated password has to pass the same policy as one typed into ResellerSetPassword. A
  // failure is answered with 500 rather than 400, since the client did not supply the password.
  if (auto s = services::ValidatePassword(db_, *password); !s)
    return http::Failure(c, 500, s.error().msg, s.error().msg);
  // bcrypt is slow on purpose, so the hash is computed before the transaction opens and no
  // database locks are held meanwhile.
  auto hash = bcrypt::Hash(*password);
  if (!hash) return http::Failure(c, 500, "bcrypt", "Internal Server Error");

  // Declared outside the lambda because the answer needs the id that the insert fills in.
  Customer cust;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    User user;
    user.Email = req.Email;
    user.Password = *hash;
    user.Role = "customer";
    user.ResellerID = r->ID;
    user.Active = true;
    // The user goes first, since the customer row needs its new id. Both inserts share one
    // transaction, so a failed customer insert does not leave a login without a customer behind.
    if (auto s = tx.insert(user); !s) return failWrap("create user", s.error());
    cust.UserID = user.ID;
    cust.ResellerID = r->ID;
    cust.FirstName = req.FirstName;
    cust.LastName = req.LastName;
    cust.Company = req.Company;
    cust.Email = req.Email;
    cust.PackageID = req.PackageID;
    cust.Active = true;
    if (auto s = tx.insert(cust); !s) return failWrap("create customer", s.error());
    return ok();
  });
  if (!st) {
    log::error("reseller: failed to create customer", {{"error", st.error()}});
    return http::Failure(c, 500, "db error", "Kunde konnte nicht erstellt werden");
  }
  // The database keeps only the hash, so the generated password cannot be read back later; this
  // answer is where the reseller gets it.
  http::Success(c, 201,
                bjson::object{{"id", cust.ID},
                             {"first_name", cust.FirstName},
                             {"last_name", cust.LastName},
                             {"email", cust.Email},
                             {"active", cust.Active},
                             {"generated_password", *password}},
                "Kunde erfolgreich angelegt");
}

// Updates the customer's row and, when the e-mail changes, the login in the users row with it. The
// address is stored in both, and the shared transaction keeps them equal.
void ResellerHandler::ResellerUpdateCustomer(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  resellerCustomerRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (req.PackageID && !packageAssignable(c, *r, *req.PackageID)) return;
  // Gives an early answer without opening a transaction. It proves nothing for the write, as the
  // customer may move right after it; the lock below decides.
  if (!ownCustomer(c, *r, *id)) return;

  // Only the columns the body names: a write never carries back what it read (the owner
  // above all, which a move may have changed meanwhile).
  const bjson::object body = customerBodyObject(c.Body());
  // These three are required by the binding and so are always written. Company and package join
  // the list only when the body has their key, so leaving one out keeps the stored value instead
  // of clearing it.
  db::Sets sets{{"first_name", req.FirstName}, {"last_name", req.LastName}, {"email", req.Email}};
  if (customerBodyHas(body, "company")) sets.emplace_back("company", req.Company);
  if (customerBodyHas(body, "package_id")) sets.emplace_back("package_id", req.PackageID);
  Customer saved;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    auto cust = resellerLockOwnCustomer(tx, r->ID, *id);
    if (!cust) return std::unexpected(cust.error());
    // Compared with the locked row, which cannot change before the write. An unchanged address
    // skips the block; otherwise the customer's own users row would count as taken and the
    // sessions would end for nothing.
    if (req.Email != cust->Email) {
      auto taken = tx.count<User>(db::where("email = $1", req.Email));
      if (!taken) return std::unexpected(taken.error());
      if (*taken > 0) return fail(std::string(kResellerEmailTaken), std::string(kResellerEmailTaken));
      // A new address ends the customer's sessions, as the administrator's update does.
      if (auto u = tx.updateFields<User>(
              cust->UserID, {{"email", req.Email}, {"password_version", db::Expr("password_version + 1")}});
          !u)
        return std::unexpected(u.error());
    }
    auto n = tx.updateFieldsWhere<Customer>(resellerOwnCustomer(r->ID, *id), sets);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
    // Read back inside the transaction so that the answer shows the whole stored row, including
    // columns the body did not name.
    auto row = tx.first<Customer>(db::where("id = $1", *id));
    if (!row) return std::unexpected(row.error());
    saved = std::move(*row);
    return ok();
  });
  if (!st && st.error().is(db::kNotFound)) return resellerCustNotFound(c);
  // Two requests can both count zero for the same address before either commits. The later write
  // then fails on the unique key, and that error gets the same 409 as the count.
  if (!st && (st.error().is(kResellerEmailTaken) || st.error().is(db::kDuplicateKey)))
    return http::Failure(c, 409, "email_taken", "E-Mail bereits in Verwendung");
  if (!st) return http::Failure(c, 500, "db error", "Aktualisierung fehlgeschlagen");
  http::Success(c, 200, db::toJSON(saved), "OK");
}

// Removes the customer together with its login, but only while no subscription or site refers to
// it. The refusal is decided inside the transaction, after the row is locked.
void ResellerHandler::ResellerDeleteCustomer(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  if (!ownCustomer(c, *r, *id)) return;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    auto cust = resellerLockOwnCustomer(tx, r->ID, *id);
    if (!cust) return std::unexpected(cust.error());
    // Subscriptions and sites need the administrator's clean-up, which needs this row.
    auto held = tx.query(
        "SELECT EXISTS (SELECT 1 FROM subscriptions WHERE customer_id = $1) OR "
        "EXISTS (SELECT 1 FROM sites WHERE customer_id = $1)",
        {cust->ID});
    if (!held) return std::unexpected(held.error());
    // A SELECT of EXISTS without a FROM clause returns exactly one row with one column, so the
    // indexing needs no check for an empty result.
    if ((*held)[0][0].as<bool>()) return fail(std::string(kResellerCustomerHeld), std::string(kResellerCustomerHeld));
    // The customer row refers to the user, so it is removed first. The user id comes from the copy
    // read under the lock and remains usable once the row is gone.
    auto x = tx.removeWhere<Customer>(resellerOwnCustomer(r->ID, *id));
    if (!x) return std::unexpected(x.error());
    if (*x == 0) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
    if (auto u = tx.remove<User>(cust->UserID); !u) return std::unexpected(u.error());
    return ok();
  });
  if (!st && st.error().is(db::kNotFound)) return resellerCustNotFound(c);
  if (!st && st.error().is(kResellerCustomerHeld))
    return http::Failure(c, 409, "customer_has_subscriptions",
                         "Kunde hat noch Subscriptions und kann nur vom Administrator gelöscht werden");
  if (!st) return http::Failure(c, 500, "db error", "Löschen fehlgeschlagen");
  http::Success(c, 200, nullptr, "Kunde gelöscht");
}

void ResellerHandler::ResellerSuspendCustomer(http::Context& c) { resellerSetCustomerActive(c, false); }
void ResellerHandler::ResellerUnsuspendCustomer(http::Context& c) { resellerSetCustomerActive(c, true); }

// Sets the flag to a given value rather than toggling it, so repeating a suspend or unsuspend
// changes nothing further. The customer and its login carry separate flags, and one transaction
// switches both.
void ResellerHandler::resellerSetCustomerActive(http::Context& c, bool active) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  if (!ownCustomer(c, *r, *id)) return;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    auto cust = resellerLockOwnCustomer(tx, r->ID, *id);
    if (!cust) return std::unexpected(cust.error());
    auto x = tx.updateFieldsWhere<Customer>(resellerOwnCustomer(r->ID, *id), {{"active", active}});
    if (!x) return std::unexpected(x.error());
    // PostgreSQL counts the rows a condition matches, changed or not, so suspending an already
    // suspended customer does not end up here.
    if (*x == 0) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
    if (auto u = tx.updateFields<User>(cust->UserID, {{"active", active}}); !u) return std::unexpected(u.error());
    return ok();
  });
  if (!st && st.error().is(db::kNotFound)) return resellerCustNotFound(c);
  if (!st) return http::Failure(c, 500, "db error", "Status-Änderung fehlgeschlagen");
  http::Success(c, 200, bjson::object{{"id", *id}, {"active", active}}, "OK");
}

// Order matters for cost: the policy check and the ownership look come before the hash, and the
// hash before the transaction.
void ResellerHandler::ResellerSetPassword(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  resellerPasswordRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  if (auto s = services::ValidatePassword(db_, req.Password); !s)
    return http::Failure(c, 400, s.error().msg, s.error().msg);
  // A first look spares the hash for a customer that is not the reseller's.
  if (!ownCustomer(c, *r, *id)) return;
  auto hash = bcrypt::Hash(req.Password);
  if (!hash) {
    log::error("bcrypt failed in reseller customer password reset",
               {{"reseller_id", r->ID}, {"customer_id", *id}, {"error", hash.error()}});
    return http::Failure(c, 500, "hash_failed", "Passwort konnte nicht gesetzt werden");
  }
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    // The customer row is not changed here. It is locked so that the customer stays the reseller's
    // while the users row is written, and to learn which user that is.
    auto cust = resellerLockOwnCustomer(tx, r->ID, *id);
    if (!cust) return std::unexpected(cust.error());
    // Raising the version ends the sessions of whoever knew the old password.
    auto u = tx.updateFields<User>(cust->UserID,
                                   {{"password", *hash}, {"password_version", db::Expr("password_version + 1")}});
    if (!u) return std::unexpected(u.error());
    return ok();
  });
  if (!st && st.error().is(db::kNotFound)) return resellerCustNotFound(c);
  if (!st) {
    log::error("password update failed", {{"customer_id", *id}, {"error", st.error()}});
    return http::Failure(c, 500, "db_error", "Passwort konnte nicht gespeichert werden");
  }
  // Logged only after the transaction succeeded, with the two ids and never the password.
  log::info("reseller set customer password", {{"reseller_id", r->ID}, {"customer_id", *id}});
  http::Success(c, 200, nullptr, "Passwort gesetzt");
}

}  // namespace hd::handlers
