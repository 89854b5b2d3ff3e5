// The members many records share, held once: a record derives from the base its table
// has. The table still names every column in its own order (record_columns.hpp), so rows
// and the JSON form follow the table, not the order of the members here.
#pragma once
#include <cstdint>

#include "core/clock.hpp"

namespace hd::models {

// The bigserial "id" and "created_at": rows written once.
struct CreatedRecord {
  std::uint64_t ID = 0;
  TimePoint CreatedAt{};
};

// ... and "updated_at", kept by the layer on every update.
struct StampedRecord : CreatedRecord {
  TimePoint UpdatedAt{};
};

// A row of a customer's subscription; subscription_id 0: of no subscription.
struct SubscriptionRecord : StampedRecord {
  std::uint64_t SubscriptionID = 0;
  std::uint64_t CustomerID = 0;
};

// ... that hangs on one of its sites.
struct SiteRecord : SubscriptionRecord {
  std::uint64_t SiteID = 0;
};

// The counts a package and a reseller plan both limit.
struct PlanLimits {
  std::int64_t MaxSites = 0;
  std::int64_t MaxDomains = 0;
  std::int64_t MaxSubdomains = 0;
  std::int64_t MaxDomainAliases = 0;
  std::int64_t MaxDatabases = 0;
  std::int64_t MaxMailboxes = 0;
};

}  // namespace hd::models
