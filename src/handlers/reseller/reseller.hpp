// Resellers. Administrators keep them below "/api/v1/admin/resellers" (a "users" login with
// role "reseller" plus a "resellers" profile whose limits must fit its reseller plan); a
// signed-in reseller keeps its own customers below "/api/v1/reseller/customers" (only rows
// whose reseller_id is its profile id; any other id is "not found") and brands the panel
// ("/api/v1/reseller/branding"), also under a custom domain that a background task makes
// the panel host serve and certify. The branding is read by the signed-in user
// ("/api/v1/auth/branding") and publicly by domain ("/api/v1/auth/branding-by-domain").
//
// customers.reseller_id and users.reseller_id hold the id of the "resellers" row, never a
// user id.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

// What a reseller's customers hold, and the name of its plan (read in the same statement).
struct resellerUsage {
  std::int64_t CustomersUsed = 0, SitesUsed = 0, DomainsUsed = 0, DatabasesUsed = 0, MailboxesUsed = 0;
  std::string PlanName;
};

// The usage of one reseller and its plan name; when the statement fails all stay empty.
resellerUsage loadUsage(db::Session& db, std::uint64_t resellerID);

// One page of resellers, each with its usage and plan name, read in one statement whatever
// the page's size. `cond` (SQL written in code, over "resellers", values in `params`) narrows
// the rows; `order` ("resellers.<column> <dir>, resellers.id") must name every row's place.
// The page's ids come from `from`: empty for the table itself, or the search rows under its
// name ("reseller_search AS resellers") when `cond` and `order` read only their columns.
struct resellerPageQuery {
  std::string from;
  std::string cond;
  db::Params params;
  std::string order;
  std::int64_t limit = 0, offset = 0;
};
struct resellerWithUsage {
  models::Reseller reseller;
  resellerUsage usage;
};
Result<std::vector<resellerWithUsage>> loadResellerPage(db::Session& db, const resellerPageQuery& q);

// The reseller's fields, then its usage, then "reseller_plan_name".
boost::json::object resellerDTO(const models::Reseller& r, const resellerUsage& u, std::string_view planName);

// Empty when the five requested limits fit the plan; else the first violation, e.g.
// "MaxCustomers: Plan erlaubt maximal 10, aber 11 wurde angefragt".
std::string validateResellerLimitsAgainstPlan(const models::ResellerPlan& plan, std::int64_t maxCustomers,
                                              std::int64_t maxSites, std::int64_t maxDomains,
                                              std::int64_t maxDatabases, std::int64_t maxMailboxes);

// The length of a generated login password: 16, or the policy's minimum when that is
// longer, at most what bcrypt reads.
std::size_t resellerGeneratedPasswordLength(db::Session& db);

// "#" and six hexadecimal digits, or empty.
bool isBrandingColor(std::string_view color);
// Empty, a path with one leading "/", or an http(s) address.
bool isBrandingURL(std::string_view url);
// The bare host of the panel address: no scheme, port or path.
std::string panelHostOf(std::string_view panelURL);

class ResellerHandler {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  ResellerHandler(db::DB db, agent::ResolverPtr resolver);
  // Where detached tasks run (backgroundPool() by default; tests run them by hand).
  void setSpawn(Spawn s) { spawn_ = std::move(s); }

  // Administrator.
  void AdminList(http::Context& c);
  void AdminCreate(http::Context& c);
  void AdminGet(http::Context& c);
  void AdminUpdate(http::Context& c);
  void AdminDelete(http::Context& c);
  void AdminSuspend(http::Context& c);
  void AdminUnsuspend(http::Context& c);
  void AdminListCustomers(http::Context& c);

  // The reseller's own area.
  void ResellerMe(http::Context& c);
  void ResellerListCustomers(http::Context& c);
  void ResellerCreateCustomer(http::Context& c);
  void ResellerUpdateCustomer(http::Context& c);
  void ResellerDeleteCustomer(http::Context& c);
  void ResellerSuspendCustomer(http::Context& c);
  void ResellerUnsuspendCustomer(http::Context& c);
  void ResellerSetPassword(http::Context& c);

  // Branding.
  void ResellerGetBranding(http::Context& c);
  void ResellerUpdateBranding(http::Context& c);
  void GetBrandingForCurrentUser(http::Context& c);
  void GetBrandingByDomain(http::Context& c);

  // Makes the panel host serve `domain` and obtains its certificate; only logs.
  void setupResellerDomain(const std::string& domain);

 private:
  void adminSetActive(http::Context& c, bool active);
  void resellerSetCustomerActive(http::Context& c, bool active);
  // The caller's profile, or nullopt after answering 401/404.
  std::optional<models::Reseller> getResellerFromClaims(http::Context& c);
  // The caller's customer `id`, or nullopt after answering 404.
  std::optional<models::Customer> ownCustomer(http::Context& c, const models::Reseller& r, std::uint64_t id);
  // 400/403 after answering when the reseller may not assign the package.
  bool packageAssignable(http::Context& c, const models::Reseller& r, std::uint64_t packageID);

  db::DB db_;
  agent::ResolverPtr resolver_;
  Spawn spawn_;
};

}  // namespace hd::handlers
