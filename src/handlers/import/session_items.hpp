// What an import session derives from its plan without the database: the item rows and
// totals of a new session, which items a run's warnings name, and where a site's files lie
// on the source.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/panel.hpp"
#include "services/importer/plesk/plan.hpp"

namespace hd::handlers {

struct sessionItemSet {
  std::vector<models::ImportSessionItem> items;  // status "pending", in plan order
  std::int64_t totalCustomers = 0;
  std::int64_t totalSites = 0;
  std::int64_t totalMailboxes = 0;
  std::int64_t totalDatabases = 0;
};

// Per customer: its item, then per site the site item and its objects (databases,
// mailboxes, forwarders, the DNS zone when it has records, FTP accounts, cron jobs).
sessionItemSet sessionItemsFromPlan(const services::plesk::ImportPlan& plan);

// An item as status updates find it.
struct ItemKey {
  std::string type;
  std::string name;
  std::string login;
  bool operator==(const ItemKey&) const = default;
};

// A run's warnings by the items they name. Each warning form of the executor that names a
// login, domain, database, address, source or FTP login belongs to the item of that kind
// in the run's plan; notes that report no failure ("server_id ... ignored", an alias made
// a standalone site) name none.
struct WarningAttribution {
  std::vector<std::pair<ItemKey, std::string>> errors;  // first warning per item, in warning order
  // Objects of a customer or site that failed as a whole: never created, so they keep
  // their status.
  std::vector<ItemKey> keep;
  // The sites of a reseller entry and their objects, which no run creates ("sites of reseller
  // <login> are not imported"): they end "skipped" with that warning.
  std::vector<std::pair<ItemKey, std::string>> skipped;
};
WarningAttribution attributeWarnings(const services::plesk::ImportPlan& runPlan,
                                     const std::vector<std::string>& warnings);

// The warning that skipped `item`, when the run skipped it.
std::optional<std::string> skipForItem(const WarningAttribution& a, const models::ImportSessionItem& item);

// The first warning that names `item`, the site it belongs to or its customer.
std::optional<std::string> warningForItem(const WarningAttribution& a, const services::plesk::CustomerPlan& customer,
                                          const models::ImportSessionItem& item);

// The domain of the site an object item belongs to (its own domain for "site" and
// "dns_zone" items); nothing for a customer item or a name the plan does not hold.
std::optional<std::string> siteOfItem(const services::plesk::CustomerPlan& customer, std::string_view type,
                                      std::string_view name);

// Where a site's files lie on the source: its web_files_ref, the path of an "ssh://host/…"
// reference (from the first "/" after the host), or the Plesk default for an empty one.
Result<std::string> webFilesSourcePath(const services::plesk::SitePlan& site);

}  // namespace hd::handlers
