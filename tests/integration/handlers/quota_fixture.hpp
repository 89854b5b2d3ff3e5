// Rows for the quota rules and the gate: packages, customers, subscriptions, resellers with
// plans, and the counted resources of each kind.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"

namespace hd::test::quota {

std::string unique(std::string_view prefix);

std::uint64_t addPackage(db::DB& d, const std::function<void(models::Package&)>& edit = {});
std::uint64_t addCustomer(db::DB& d, std::optional<std::uint64_t> resellerID = std::nullopt);
std::uint64_t addSubscription(db::DB& d, std::uint64_t customerID, std::uint64_t packageID,
                              std::string_view status = "active", std::string_view mainDomain = {});
std::uint64_t addPlan(db::DB& d, const std::function<void(models::ResellerPlan&)>& edit);
std::uint64_t addReseller(db::DB& d, std::optional<std::uint64_t> planID);
// `n` rows of `kind` ("site", "domain", ..., "joomla") on the subscription; `status` is
// used by the two installation kinds.
void addRows(db::DB& d, std::string_view kind, std::uint64_t subscriptionID, int n, std::string_view status = "active");

}  // namespace hd::test::quota
