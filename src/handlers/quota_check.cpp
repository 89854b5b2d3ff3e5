/*
 * Decides whether a customer may create a resource and finds the subscription that decision rests
 * on. The gate first settles on one active subscription of the customer, then lets the quota
 * service test permission and limits, and turns each kind of refusal into its own answer. The
 * claim helper picks the subscription by the same rule, so that the places locked are the ones the
 * gate counts. The lookups and the permission test write no answer; they report failure as 0 or
 * false, and callers cannot tell a failed read from a missing row.
 */
#include "handlers/quota_check.hpp"

#include "core/log.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/quota.hpp"

namespace hd::handlers {
namespace {

// One answer for a subscription that is missing, inactive or another customer's, so a caller
// cannot learn from it which ids exist.
void noSubscription(http::Context& c) {
  http::Failure(c, 403, "no_subscription", "Keine aktive Subscription vorhanden");
}

void internalError(http::Context& c, std::uint64_t customerID, const Error& e) {
  log::error("quota check failed", {{"customer_id", customerID}, {"error", e}});
  http::Failure(c, 500, "internal_error", "Die Berechtigungsprüfung ist fehlgeschlagen");
}

// A failed read other than "no such row" is worth a line; the lookups still answer 0.
void logLookupFailure(std::string_view lookup, const Error& e) {
  if (!e.is(db::kNotFound)) log::error("subscription lookup failed", {{"lookup", lookup}, {"error", e}});
}

}  // namespace

bool quotaCheck(http::Context& c, db::Session& db, std::uint64_t customerID, std::string_view permissionKey,
                std::string_view kind, std::uint64_t subscriptionID) {
  services::QuotaChecker checker(db);
  if (subscriptionID == 0) {
    auto resolved = checker.ResolveSubscriptionForCustomer(customerID);
    if (!resolved) {
      if (resolved.error().is(db::kNotFound)) noSubscription(c);
      else internalError(c, customerID, resolved.error());
      return false;
    }
    subscriptionID = resolved->Subscription.ID;
  } else {
    auto named = db.find<models::Subscription>(subscriptionID);
    if (!named) {
      if (named.error().is(db::kNotFound)) noSubscription(c);
      else internalError(c, customerID, named.error());
      return false;
    }
    // The row was read by id alone, so owner and status are compared here: customer 5 naming
    // subscription 12 of customer 8 gets the same 403 as for an id that does not exist.
    if (named->CustomerID != customerID || named->Status != "active") {
      noSubscription(c);
      return false;
    }
  }

  auto s = checker.CheckCreateAllowed(subscriptionID, permissionKey, kind);
  if (s) return true;
  if (s.error().is(services::kErrQuotaExceeded)) http::Failure(c, 409, "quota_exceeded", s.error().msg);
  else if (s.error().is(services::kErrPermissionDenied)) http::Failure(c, 403, "permission_denied", s.error().msg);
  // Deleted since it was looked up (a create racing its subscription's delete): the answer
  // it gets a moment later, not a server error.
  else if (s.error().is(db::kNotFound)) noSubscription(c);
  else internalError(c, customerID, s.error());
  return false;
}

void claimQuotaPlaces(db::Session& db, services::Claim& claim, std::uint64_t customerID, std::string_view kind,
                      std::uint64_t subscriptionID) {
  // The same choice as the gate makes for 0. With another subscription here, the lock would cover
  // one place and the count another.
  if (subscriptionID == 0) subscriptionID = getSubscriptionIDForCustomer(db, customerID);
  // Only where a limit is set: without one the count decides nothing, and a key would make
  // the customer's (or the reseller's customers') creates of the kind wait on each other.
  services::QuotaChecker rules(db);
  if (rules.PackageLimits(subscriptionID, kind)) claim.quota(subscriptionID, kind);
  // The pool is looked at whether or not the package has a limit, so a claim can get both keys,
  // one or none. A customer without a reseller, or one that cannot be read, adds no pool.
  if (auto customer = db.find<models::Customer>(customerID);
      customer && customer->ResellerID && rules.PoolLimits(*customer->ResellerID, kind))
    claim.pool(*customer->ResellerID, kind);
}

std::uint64_t getSubscriptionIDForCustomer(db::Session& db, std::uint64_t customerID) {
  auto sub = db.first<models::Subscription>(
      db::where("customer_id = $1 AND status = $2", customerID, "active").orderBy("id ASC"));
  if (!sub) {
    logLookupFailure("customer", sub.error());
    return 0;
  }
  return sub->ID;
}

std::uint64_t getSubscriptionIDForSite(db::Session& db, std::uint64_t siteID) {
  if (siteID == 0) return 0;
  auto rows = db.query("SELECT subscription_id FROM sites WHERE id = $1 LIMIT 1", {siteID});
  if (!rows) {
    logLookupFailure("site", rows.error());
    return 0;
  }
  // A site may have no subscription, stored as null; it is answered as 0 like a missing site, and
  // has to be tested before the value is converted.
  if (rows->empty() || (*rows)[0][0].is_null()) return 0;
  return (*rows)[0][0].as<std::uint64_t>();
}

std::uint64_t getSubscriptionIDForDomain(db::Session& db, std::uint64_t customerID, std::string_view domain) {
  auto sub = db.first<models::Subscription>(
      db::where("customer_id = $1 AND main_domain = $2 AND status = $3", customerID, domain, "active")
          .orderBy("id ASC"));
  // A main domain of an active subscription wins. Otherwise, even after a failed read, the search
  // goes on in the customer's domain rows, and there the subscription's status is not tested.
  if (sub) return sub->ID;
  logLookupFailure("domain", sub.error());
  auto d = db.first<models::Domain>(db::where("customer_id = $1 AND name = $2", customerID, domain).orderBy("id ASC"));
  if (!d) {
    logLookupFailure("domain", d.error());
    return 0;
  }
  return d->SubscriptionID;
}

// Goes from the subscription to its package and asks that for the key. Unlike the gate it compares
// neither owner nor status, so a caller that depends on them has to test them itself.
bool checkPackagePermission(db::Session& db, std::uint64_t subscriptionID, std::string_view key) {
  if (subscriptionID == 0) return false;
  auto sub = db.find<models::Subscription>(subscriptionID);
  if (!sub) {
    logLookupFailure("permission", sub.error());
    return false;
  }
  auto pkg = db.find<models::Package>(sub->PackageID);
  if (!pkg) {
    logLookupFailure("permission", pkg.error());
    return false;
  }
  return pkg->HasPermission(key);
}

}  // namespace hd::handlers
