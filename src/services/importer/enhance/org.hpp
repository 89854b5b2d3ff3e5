// What both Enhance analyses derive alike from an organisation and a website.
#pragma once
#include <string>
#include <string_view>

#include "services/importer/enhance/plan.hpp"

namespace hd::services::enhance {

// The customer of an organisation: its id; the login, the name with blanks as "_" in lower
// case ("org_" and the id's first eight characters when the name is empty); first name up
// to the trimmed name's first blank, last name after it; the name as company.
CustomerPlan customerFromOrg(std::string_view orgID, std::string_view name);

// "/var/local/enhance/containers/<website id>/".
std::string containerDir(std::string_view websiteID);

// The first eight characters of an id (the whole id when shorter).
std::string_view idPrefix(std::string_view id);

}  // namespace hd::services::enhance
