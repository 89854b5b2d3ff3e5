/*
 * Manages customer accounts, each of which is a pair of rows: the customer and the user it logs in
 * with, joined by the customer's UserID. E-mail and active flag are stored in both, so changes to
 * them write both rows in one transaction. A new password or e-mail also raises the user's
 * password_version, which invalidates existing sessions. Creation inserts the user first, because
 * the customer row needs its id, and sends the welcome mail only after the answer is written. Log
 * and audit entries follow a successful write.
 */
#include "handlers/customer/customer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "extensions/hooks.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/customer/customer_body.hpp"
#include "handlers/customer/secure_password.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/list_search.hpp"
#include "models/reseller_rows.hpp"
#include "models/row_counts.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

// Shared by Create and Update. The two optionals show whether a value was given; a text field that
// was not sent is simply empty, which is why Update also looks at the body itself.
struct customerRequest {
  std::string FirstName, LastName, Company, Email, Phone, Street, City, Zip, Country, Notes;
  std::optional<std::uint64_t> ResellerID;
  std::optional<bool> Active;
};
// The required marks apply to updates too: both names and the e-mail must be sent even if they
// stay the same.
HD_BINDING(customerRequest, (FirstName, "first_name", "required"), (LastName, "last_name", "required"),
           (Company, "company", ""), (Email, "email", "required,email"), (Phone, "phone", ""),
           (Street, "street", ""), (City, "city", ""), (Zip, "zip", ""), (Country, "country", ""),
           (Notes, "notes", ""), (ResellerID, "reseller_id", ""), (Active, "active", ""))

struct customerSetPasswordRequest {
  // The binding only demands that a password is there; the policy check in SetPassword decides
  // whether it is acceptable.
  std::string Password;
};
HD_BINDING(customerSetPasswordRequest, (Password, "password", "required"))

namespace {

namespace bjson = boost::json;
using models::Customer;
using models::User;

// One row of the list: the customer's own columns plus the computed ones.
struct customerRow {
  // Filled from the SELECT in List. The package and reseller names and the three counts are
  // computed there and are not columns of the customers table, so this type serves for reading
  // only.
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::optional<std::uint64_t> ResellerID;
  std::string FirstName, LastName, Company, Email;
  bool Active = true;
  TimePoint CreatedAt{};
  std::string PackageName, ResellerName;
  std::int64_t SiteCount = 0, DomainCount = 0, DatabaseCount = 0;
  static const db::Table<customerRow>& table();
};

const db::Table<customerRow>& customerRow::table() {
  using R = customerRow;
  // Built on the first call and kept, once even if several threads arrive together. The computed
  // fields are found by column name, so package_name, reseller_name, site_count, domain_count and
  // database_count must match the AS names in List's SQL.
  static const db::Table<R> t("customerRow", "customers", {
      db::field(&R::ID, "id", "id").primaryKey(),
      db::field(&R::UserID, "user_id", "user_id"),
      db::field(&R::ResellerID, "reseller_id", "reseller_id"),
      db::field(&R::FirstName, "first_name", "first_name"),
      db::field(&R::LastName, "last_name", "last_name"),
      db::field(&R::Company, "company", "company"),
      db::field(&R::Email, "email", "email"),
      db::field(&R::Active, "active", "active"),
      db::field(&R::CreatedAt, "created_at", "created_at"),
      db::field(&R::PackageName, "package_name", "package_name"),
      db::field(&R::ResellerName, "reseller_name", "reseller_name"),
      db::field(&R::SiteCount, "site_count", "site_count"),
      db::field(&R::DomainCount, "domain_count", "domain_count"),
      db::field(&R::DatabaseCount, "database_count", "database_count"),
  });
  return t;
}

// An absent id is sent as null, so the key is present in the answer either way.
bjson::value customerOptID(const std::optional<std::uint64_t>& v) { return v ? bjson::value(*v) : bjson::value(nullptr); }

// The counts change their names on the way out, from site_count in the row to sites_count in the
// answer, for instance. reseller_name is left out when empty, while package_name is sent even
// then.
bjson::object customerListItem(const customerRow& r) {
  bjson::object o;
  o["id"] = r.ID;
  o["user_id"] = r.UserID;
  o["first_name"] = r.FirstName;
  o["last_name"] = r.LastName;
  o["company"] = r.Company;
  o["email"] = r.Email;
  o["active"] = r.Active;
  o["reseller_id"] = customerOptID(r.ResellerID);
  if (!r.ResellerName.empty()) o["reseller_name"] = r.ResellerName;
  o["package_name"] = r.PackageName;
  o["sites_count"] = r.SiteCount;
  o["domains_count"] = r.DomainCount;
  o["databases_count"] = r.DatabaseCount;
  o["created_at"] = formatRFC3339UTC(r.CreatedAt);
  return o;
}

// The text is fixed, so no database detail reaches the client; callers log the cause before they
// come here.
void customerInternal(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}
void customerNotFound(http::Context& c) {
  http::Failure(c, 404, "customer not found", "No customer with the given ID exists");
}

// A table name cannot be a bound parameter, so it is formatted into the SQL; callers must pass
// fixed names, as Get does. A failed query counts as 0, so Get still answers when a count cannot
// be read.
std::int64_t customerCountOf(db::DB& db, std::string_view table, std::uint64_t id) {
  auto n = db.query(fmt::format("SELECT COUNT(*) FROM {} WHERE customer_id = $1", table), {id});
  return n && !n->empty() ? (*n)[0][0].as<std::int64_t>() : 0;
}

}  // namespace

// Tasks go to the shared background pool. When the pool refuses one, it is dropped with a log line
// and the request that started it is not affected.
CustomerHandler::CustomerHandler(db::DB db, agent::ResolverPtr resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)), spawn_([](std::function<void()> task) {
        if (!backgroundPool().submit(std::move(task))) log::warn("background task refused: shutting down");
      }) {}

// Counts first, then reads one page. Which source the count uses depends on the search text, and
// that choice also sets the condition and the table from which the page's ids are taken.
void CustomerHandler::List(http::Context& c) {
  auto p = http::ParsePagination(c);
  std::string from = "customers", cond;
  db::Params params;
  Result<std::int64_t> total = 0;
  const std::string pattern = "%" + p.Search + "%";
  // Added only for a search, so the pattern is $1 whenever a condition uses it, and an unsearched
  // list binds no unused parameter.
  if (!p.Search.empty()) params.push_back(pattern);
  if (p.Search.empty()) {
    // Kept by triggers (row_counts.hpp).
    auto n = db_.query(models::rowCountSQL("customers"));
    // The error is carried along instead of answered here, so the three ways of counting share one
    // check below.
    total = n ? Result<std::int64_t>((*n)[0][0].as<std::int64_t>()) : std::unexpected(n.error());
  } else if (models::searchRowsAnswer(pattern)) {
    // Counted from the narrow search rows alone; in id order the page's ids come from them
    // too, else from the customers they name.
    const auto match = models::searchRowsMatch({"names", "email", "company"}, "$1");
    // The search table takes the alias "customers", so the condition and the order, which both
    // name customers.id, work unchanged. This holds only for sorting by id; other sort columns are
    // read from the real table.
    if (customerSortColumns.column(p.Sort) == "customers.id") {
      from = "customer_search AS customers";
      cond = match;
    } else {
      cond = "customers.id IN (SELECT id FROM customer_search WHERE " + match + ")";
    }
    auto n = db_.query("SELECT count(*) FROM customer_search WHERE " + match, params);
    total = n ? Result<std::int64_t>((*n)[0][0].as<std::int64_t>()) : std::unexpected(n.error());
  } else {
    // Used for a pattern the search rows cannot answer: the same text is compared with four
    // columns of the customers table itself.
    cond = "(customers.first_name ILIKE $1 OR customers.last_name ILIKE $1 OR customers.company ILIKE $1 OR "
           "customers.email ILIKE $1)";
    total = db_.count<Customer>(db::Query{cond, params, {}, -1, 0});
  }
  if (!total) {
    log::error("failed to count customers", {{"error", total.error()}});
    return customerInternal(c);
  }
  // Added after the counting, whose queries use at most $1. Limit and offset thus become $1 and $2
  // without a search and $2 and $3 with one, which is why the SQL takes their numbers from the
  // size of the list.
  params.push_back(p.PerPage);
  params.push_back(p.Offset());
  // The page's ids are cut first: the skipped rows cost their ids alone (an index walk in
  // id order) and the per-row values run for the page's rows alone; the outer order repeats
  // the inner one, which a join does not keep.
  const std::string order = customerSortColumns.orderBy(p.Sort, p.Order) + ", customers.id";
  // The id at the end of the order breaks ties, so customers with equal sort values keep their
  // places from page to page. Packages come from the subscriptions, each name once: two on Basic
  // and one on Pro give "Basic, Pro". A reseller appears under its company or, if that is empty,
  // its first and last name. The LEFT JOIN keeps customers without a reseller, and COALESCE turns
  // missing names into empty text, as the row's fields are plain strings.
  const std::string sql = fmt::format(
      "SELECT customers.*, "
      "COALESCE((SELECT string_agg(DISTINCT p.name, ', ' ORDER BY p.name) FROM subscriptions s "
      "JOIN packages p ON p.id = s.package_id WHERE s.customer_id = customers.id), '') AS package_name, "
      "COALESCE(CASE WHEN resellers.company <> '' THEN resellers.company "
      "ELSE resellers.first_name || ' ' || resellers.last_name END, '') AS reseller_name, "
      "(SELECT COUNT(*) FROM sites WHERE sites.customer_id = customers.id) AS site_count, "
      "(SELECT COUNT(*) FROM domains WHERE domains.customer_id = customers.id) AS domain_count, "
      "(SELECT COUNT(*) FROM databases WHERE databases.customer_id = customers.id) AS database_count "
      "FROM (SELECT customers.id FROM {}{} ORDER BY {} LIMIT ${} OFFSET ${}) page "
      "JOIN customers ON customers.id = page.id LEFT JOIN resellers ON resellers.id = customers.reseller_id "
      "ORDER BY {}",
      from, cond.empty() ? "" : " WHERE " + cond, order, params.size() - 1, params.size(), order);
  auto rows = db_.queryRecords<customerRow>(sql, params);
  if (!rows) {
    log::error("failed to list customers", {{"error", rows.error()}});
    return customerInternal(c);
  }
  bjson::array items;
  items.reserve(rows->size());
  for (const auto& r : *rows) items.emplace_back(customerListItem(r));
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), *total, p).ToJSON(), "OK");
}

void CustomerHandler::Create(http::Context& c) {
  // The rows are written only after the address is found free and the password is hashed, so a
  // failure up to there leaves nothing to undo.
  customerRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Invalid request body");

  // Three results: a user found is a conflict, not found is the way forward, and another error
  // stops the request, since it does not show that the address is free.
  if (auto u = db_.first<User>(db::where("email = $1", req.Email)); u) {
    return http::Failure(c, 409, "E-Mail wird bereits verwendet", "Ein Benutzer mit dieser E-Mail existiert bereits");
  } else if (!u.error().is(db::kNotFound)) {
    log::error("failed to check existing user email", {{"error", u.error()}, {"email", req.Email}});
    return http::Failure(c, 500, "internal server error", "");
  }

  // The password is generated here and not taken from the request. Only its hash is stored.
  auto password = generateSecurePassword(16);
  if (!password) return http::Failure(c, 500, "password generation failed", "");
  auto hash = bcrypt::Hash(*password);
  if (!hash) return http::Failure(c, 500, "password hash failed", "");

  User user;
  user.Email = req.Email;
  user.Password = *hash;
  user.Role = "customer";
  user.Active = true;
  // The insert must come before the customer is filled in, because user.ID is copied into it
  // below.
  if (auto s = db_.insert(user); !s) {
    log::error("failed to create user", {{"error", s.error()}, {"email", req.Email}});
    return http::Failure(c, 500, "Benutzer konnte nicht erstellt werden", "");
  }

  Customer cust;
  cust.UserID = user.ID;
  cust.ResellerID = req.ResellerID;
  cust.FirstName = req.FirstName;
  cust.LastName = req.LastName;
  cust.Company = req.Company;
  // The same address as in the user row. Update compares against this copy to see whether the
  // e-mail changes.
  cust.Email = req.Email;
  cust.Phone = req.Phone;
  cust.Street = req.Street;
  cust.City = req.City;
  cust.Zip = req.Zip;
  cust.Country = req.Country;
  cust.Notes = req.Notes;
  cust.Active = true;
  // The two inserts do not share a transaction, so the user is removed by hand when the second
  // fails. Left behind, it would keep the address taken, and a repeated request would be answered
  // with 409.
  if (auto s = db_.insert(cust); !s) {
    log::error("failed to create customer", {{"error", s.error()}, {"email", req.Email}});
    (void)db_.remove<User>(user.ID);
    return http::Failure(c, 500, "Kunde konnte nicht erstellt werden", "");
  }

  log::info("customer created", {{"customer_id", cust.ID}, {"email", cust.Email}});
  LogAction(db_, c, "create", "customer", cust.ID, cust.Email, "");
  // Fired once both rows are stored, so a hook is not told of a customer whose creation failed.
  extensions::Fire(extensions::kOnCustomerCreated, {{"customer_id", cust.ID}, {"email", cust.Email}});

  bjson::object data;
  data["id"] = cust.ID;
  data["user_id"] = cust.UserID;
  data["email"] = cust.Email;
  data["first_name"] = cust.FirstName;
  data["last_name"] = cust.LastName;
  data["company"] = cust.Company;
  data["phone"] = cust.Phone;
  data["street"] = cust.Street;
  data["city"] = cust.City;
  data["zip"] = cust.Zip;
  data["country"] = cust.Country;
  // The plain password is given out here and cannot be read back later, since the database holds
  // only the hash.
  data["generated_password"] = *password;
  http::Success(c, 201, std::move(data), "Kunde erstellt");

  // The answer is already written at this point, so neither a missing notifier nor a failed mail
  // changes what the client sees.
  if (!notifier_) return;
  // The values are captured as copies because the task may run after this method has returned,
  // when the request and the local customer no longer exist.
  spawn_([n = notifier_, id = cust.ID, name = cust.FullName(), email = cust.Email] {
    auto b = n->ResolveBranding(id);
    // Every placeholder of the template gets a value; the password is never mailed and the
    // new customer has no domain or FTP account yet.
    services::NotifyValues v{{"customer_name", name}, {"email", email},       {"password", ""},
                             {"panel_name", b.PanelName}, {"panel_url", b.PanelURL},
                             {"panel_logo_html", services::LogoHTML(b.LogoURL, b.PanelURL)},
                             {"domain", ""}, {"ftp_user", ""}, {"ftp_password", ""}};
    if (auto s = n->Send("subscription_created", "de", v, {email}); !s)
      log::warn("failed to send welcome email", {{"email", email}, {"error", s.error()}});
  });
}

void CustomerHandler::Get(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto cust = db_.find<Customer>(*id);
  if (!cust) {
    if (cust.error().is(db::kNotFound)) return customerNotFound(c);
    log::error("failed to fetch customer", {{"error", cust.error()}, {"customer_id", *id}});
    return customerInternal(c);
  }
  std::string packageName;
  // Read from the customer's own package id, while List collects names from the subscriptions, so
  // the two answers can differ. The name stays empty when there is no package or it cannot be
  // loaded.
  if (cust->PackageID)
    if (auto pkg = db_.find<models::Package>(*cust->PackageID)) packageName = pkg->Name;

  bjson::object o;
  o["id"] = cust->ID;
  o["user_id"] = cust->UserID;
  o["reseller_id"] = customerOptID(cust->ResellerID);
  o["first_name"] = cust->FirstName;
  o["last_name"] = cust->LastName;
  o["company"] = cust->Company;
  o["email"] = cust->Email;
  o["active"] = cust->Active;
  o["package_id"] = customerOptID(cust->PackageID);
  o["package_name"] = packageName;
  // One query per count, each over the customer's id; List gets the same figures from subqueries
  // for the whole page.
  o["sites_count"] = customerCountOf(db_, "sites", cust->ID);
  o["domains_count"] = customerCountOf(db_, "domains", cust->ID);
  o["databases_count"] = customerCountOf(db_, "databases", cust->ID);
  o["created_at"] = formatRFC3339UTC(cust->CreatedAt);
  o["updated_at"] = formatRFC3339UTC(cust->UpdatedAt);
  http::Success(c, 200, std::move(o), "OK");
}

void CustomerHandler::Update(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  customerRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Invalid request body");
  // The body is read a second time as a plain object, because the bound request cannot tell an
  // empty text from a key that was not sent.
  const bjson::object body = customerBodyObject(c.Body());

  auto cust = db_.find<Customer>(*id);
  if (!cust) {
    if (cust.error().is(db::kNotFound)) return customerNotFound(c);
    log::error("failed to fetch customer for update", {{"error", cust.error()}, {"customer_id", *id}});
    return customerInternal(c);
  }

  // The conflict check runs only for a new address. With the unchanged one it would find the
  // customer's own user and answer 409.
  const bool emailChanged = req.Email != cust->Email;
  if (emailChanged) {
    if (auto u = db_.first<User>(db::where("email = $1", req.Email)); u) {
      return http::Failure(c, 409, "email already in use", "A user with this email address already exists");
    } else if (!u.error().is(db::kNotFound)) {
      log::error("failed to check email conflict on update", {{"error", u.error()}, {"email", req.Email}});
      return customerInternal(c);
    }
  }

  // A key absent from the body keeps the stored value (the read answer carries no phone,
  // address or notes, so a form built from it would otherwise erase them).
  struct textKey {
    std::string_view key;
    std::string customerRequest::*req;
    std::string Customer::*rec;
  };
  // The key serves both as the JSON name and as the column name, so a text field added here needs
  // the same name in both places.
  static constexpr textKey kTextKeys[] = {
      {"first_name", &customerRequest::FirstName, &Customer::FirstName},
      {"last_name", &customerRequest::LastName, &Customer::LastName},
      {"company", &customerRequest::Company, &Customer::Company},
      {"email", &customerRequest::Email, &Customer::Email},
      {"phone", &customerRequest::Phone, &Customer::Phone},
      {"street", &customerRequest::Street, &Customer::Street},
      {"city", &customerRequest::City, &Customer::City},
      {"zip", &customerRequest::Zip, &Customer::Zip},
      {"country", &customerRequest::Country, &Customer::Country},
      {"notes", &customerRequest::Notes, &Customer::Notes},
  };
  // Only the columns the body names are written: a move committed since the read (another
  // reseller's now) is never carried back.
  db::Sets sets;
  // A body with both names, the e-mail and an empty city writes four columns: city is cleared
  // because its key is there, and phone stays because its key is not.
  for (const auto& k : kTextKeys)
    if (customerBodyHas(body, k.key)) sets.emplace_back(std::string(k.key), req.*k.req);
  // An empty ResellerID does not show whether the key was sent, so the body decides. For Active an
  // empty optional simply means no change.
  if (customerBodyHas(body, "reseller_id")) sets.emplace_back("reseller_id", req.ResellerID);
  if (req.Active) sets.emplace_back("active", *req.Active);

  Customer next;
  // The user row and the customer row change together. An error returned at one of the steps rolls
  // back the earlier ones, so the login address cannot change without the customer's.
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (emailChanged) {
      if (auto r = tx.updateFields<User>(cust->UserID, {{"email", req.Email}}); !r)
        return failWrap("update user email", r.error());
      // The database computes the new value from the stored one, so two changes at the same time
      // both count: 4 becomes 5 and then 6. A value read earlier and written back could lose one.
      if (auto r = tx.updateColumns<User>(cust->UserID, {{"password_version", db::Expr("password_version + 1")}}); !r)
        return failWrap("invalidate sessions on email change", r.error());
    }
    // The login follows the customer's flag, as it does in setActiveState.
    if (req.Active)
      if (auto r = tx.updateFields<User>(cust->UserID, {{"active", *req.Active}}); !r)
        return failWrap("update user active state", r.error());
    auto n = tx.updateFields<Customer>(cust->ID, sets);
    if (!n) return failWrap("save customer", n.error());
    // No row matched, so the customer is gone. Returning an error, not success, is what undoes the
    // user changes made above.
    if (*n == 0) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
    // Read again inside the transaction: the log entries and the answer then show the stored row,
    // including columns that someone else changed after the first read.
    auto row = tx.first<Customer>(db::where("id = $1", cust->ID));
    if (!row) return std::unexpected(row.error());
    next = std::move(*row);
    return ok();
  });
  if (!st) {
    // Deleted since it was read: the whole transaction is undone, nothing comes back.
    if (st.error().is(db::kNotFound)) return customerNotFound(c);
    log::error("failed to update customer", {{"error", st.error()}, {"customer_id", *id}});
    return customerInternal(c);
  }

  log::info("customer updated", {{"customer_id", next.ID}});
  LogAction(db_, c, "update", "customer", next.ID, next.Email, "");
  // Runs after the commit and also when the reseller sent equals the stored one. A failure here is
  // only a warning, because the customer row itself is already saved.
  if (customerBodyHas(body, "reseller_id")) {
    // A move's rows follow in short batches; the lists read them right meanwhile, and a pass
    // that fails leaves the rest to the background pass.
    RequestScope::release();
    if (auto m = models::moveResellerRows(db_, {.customers = std::vector<std::uint64_t>{next.ID}, .afterBatch = {}}); !m)
      log::warn("customer moved: its rows follow at the next pass", {{"customer_id", next.ID}, {"error", m.error()}});
  }
  // Built from the row read back, not from the request, so fields the body left out appear with
  // their stored values.
  bjson::object o;
  o["id"] = next.ID;
  o["user_id"] = next.UserID;
  o["first_name"] = next.FirstName;
  o["last_name"] = next.LastName;
  o["company"] = next.Company;
  o["email"] = next.Email;
  o["active"] = next.Active;
  o["package_id"] = customerOptID(next.PackageID);
  o["updated_at"] = formatRFC3339UTC(next.UpdatedAt);
  http::Success(c, 200, std::move(o), "Customer updated successfully");
}

void CustomerHandler::SetPassword(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  customerSetPasswordRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // Checked before the customer is loaded. The policy's own message is sent both as the error code
  // and as the text, so the user sees which rule failed.
  if (auto s = services::ValidatePassword(db_, req.Password); !s)
    return http::Failure(c, 400, s.error().msg, s.error().msg);

  auto cust = db_.find<Customer>(*id);
  if (!cust) return http::Failure(c, 404, "not found", "Kunde nicht gefunden");
  // bcrypt is slow by design, so the hash is computed only once the customer is known to exist.
  auto hash = bcrypt::Hash(req.Password);
  if (!hash) return http::Failure(c, 500, "hash error", "");
  // Hash and version change in one update, so the new password is not stored without also ending
  // the sessions opened under the old one.
  if (auto r = db_.updateFields<User>(
          cust->UserID, {{"password", *hash}, {"password_version", db::Expr("password_version + 1")}});
      !r)
    return http::Failure(c, 500, "update failed", "");

  log::info("customer password set by admin/reseller", {{"customer_id", cust->ID}});
  LogAction(db_, c, "set_password", "customer", cust->ID, cust->Email, "");
  http::Success(c, 200, nullptr, "Passwort gesetzt");
}

void CustomerHandler::Suspend(http::Context& c) { setActiveState(c, false); }
void CustomerHandler::Unsuspend(http::Context& c) { setActiveState(c, true); }

// Does the work of Suspend and Unsuspend, which differ only in the flag. The current state is not
// compared, so suspending a suspended customer succeeds again and is logged again.
void CustomerHandler::setActiveState(http::Context& c, bool active) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto cust = db_.find<Customer>(*id);
  if (!cust) {
    if (cust.error().is(db::kNotFound)) return customerNotFound(c);
    log::error("failed to fetch customer for state change", {{"error", cust.error()}, {"customer_id", *id}});
    return customerInternal(c);
  }
  // One transaction for both rows: if the user cannot be updated, the customer's flag goes back
  // too, and the two do not drift apart.
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.updateFields<Customer>(cust->ID, {{"active", active}}); !r)
      return failWrap("update customer active state", r.error());
    if (auto r = tx.updateFields<User>(cust->UserID, {{"active", active}}); !r)
      return failWrap("update user active state", r.error());
    return ok();
  });
  if (!st) {
    log::error("failed to update customer active state",
               {{"error", st.error()}, {"customer_id", cust->ID}, {"active", active}});
    return customerInternal(c);
  }
  log::info("customer state changed", {{"customer_id", cust->ID}, {"active", active}});
  // The action name follows the flag, so the audit log tells the two operations apart; the e-mail
  // is left empty here, unlike in the other entries.
  LogAction(db_, c, active ? "unsuspend" : "suspend", "customer", cust->ID, "", "");
  http::Success(c, 200, bjson::object{{"id", cust->ID}, {"active", active}},
                std::string("Customer ") + (active ? "unsuspended" : "suspended") + " successfully");
}

}  // namespace hd::handlers
