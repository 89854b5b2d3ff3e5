// Import sessions keep one kind of plan: an Enhance plan becomes the import plan of the
// executor (plesk/plan.hpp) before it is stored. A pure copy: nothing else read or written.
#pragma once
#include "services/importer/enhance/plan.hpp"
#include "services/importer/plesk/plan.hpp"

namespace hd::services::enhance {

// Organisation and website ids, DNS records and "has_mailbox" are dropped; every other
// field, order and absent package or server kept.
plesk::ImportPlan convertEnhancePlanToPlesk(const ImportPlan& plan);

}  // namespace hd::services::enhance
