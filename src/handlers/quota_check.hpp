// The permission and quota gate that handlers run before they create a resource for a
// customer, or use a package feature for one, and the lookups that find the subscription
// a new or changed row belongs to.
//
//   auto subID = getSubscriptionIDForSite(db, req.site_id);      // 0: not known yet
//   if (!quotaCheck(c, db, customerID, "perm_create_databases", "database", subID)) return;
//
// The gate tests the subscription that will own the resource: the one the handler names,
// or, when the resource has no subscription yet (0), the customer's active subscription
// with the lowest id. A named subscription must be an active one of that customer. When it
// refuses, it has written the answer and the handler returns at once:
//   403 "no_subscription"   no such active subscription
//   403 "permission_denied" the package lacks the permission (message: the refusal)
//   409 "quota_exceeded"    a package or reseller-pool limit is reached (message: the refusal)
//   500 "internal_error"    a read failed; the cause goes to the log, never to the client
// It does not look at the caller's role: a handler acting for no customer does not call it.
#pragma once
#include <cstdint>
#include <string_view>

#include "db/db.hpp"

namespace hd::http {
class Context;
}
namespace hd::services {
class Claim;
}

namespace hd::handlers {

bool quotaCheck(http::Context& c, db::Session& db, std::uint64_t customerID, std::string_view permissionKey,
                std::string_view kind, std::uint64_t subscriptionID = 0);

// The gate's count and the create's insert hold one lock per place the count covers
// (services/claim.hpp): this adds to `claim` the subscription the gate tests for `kind`
// (the one named, else the customer's active one with the lowest id) and, for a customer of
// a reseller, that reseller's pool of `kind`, each only where its package or plan sets a
// limit of `kind`. Read before the claim; the handler runs the gate again inside it, on the
// claim's transaction. A limit set between the read and the claim's count is not held
// against creates already under way.
void claimQuotaPlaces(db::Session& db, services::Claim& claim, std::uint64_t customerID, std::string_view kind,
                      std::uint64_t subscriptionID = 0);

// The lookups never answer the request: 0 when there is no such row (a failed read is
// logged and also gives 0).
// The customer's active subscription with the lowest id (the one the gate stands in with).
std::uint64_t getSubscriptionIDForCustomer(db::Session& db, std::uint64_t customerID);
// The site's subscription; site id 0 gives 0 without a query.
std::uint64_t getSubscriptionIDForSite(db::Session& db, std::uint64_t siteID);
// The customer's active subscription whose main domain is `domain`, else the subscription of
// the customer's domain row of that name.
std::uint64_t getSubscriptionIDForDomain(db::Session& db, std::uint64_t customerID, std::string_view domain);

// Whether the package of this subscription grants `key`; false for id 0 (no query), a
// missing subscription or package, or a failed read. Tests no limit and answers nothing.
bool checkPackagePermission(db::Session& db, std::uint64_t subscriptionID, std::string_view key);

}  // namespace hd::handlers
