/*
 * Plain string work without any I/O: it derives a customer's names from the organisation's name
 * and id, and a container path from a website id.
 */
#include "services/importer/enhance/org.hpp"

#include "core/text.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"

namespace hd::services::enhance {

std::string_view idPrefix(std::string_view id) { return id.substr(0, 8); }

CustomerPlan customerFromOrg(std::string_view orgID, std::string_view name) {
  CustomerPlan c;
  c.EnhanceOrgID = std::string(orgID);
  std::string login(name);
  // The login uses the untrimmed name, the personal names the trimmed one: " Acme Web Ltd" gives
  // "_acme_web_ltd", "Acme" and "Web Ltd".
  for (auto& ch : login)
    if (ch == ' ') ch = '_';
  c.EnhanceLogin = plesk::pleskLowerASCII(login);
  if (c.EnhanceLogin.empty()) c.EnhanceLogin = "org_" + std::string(idPrefix(orgID));
  auto trimmed = trimSpace(name);
  auto blank = trimmed.find(' ');
  c.FirstName = std::string(trimmed.substr(0, blank));
  if (blank != std::string_view::npos) c.LastName = std::string(trimmed.substr(blank + 1));
  c.Company = std::string(name);
  return c;
}

std::string containerDir(std::string_view websiteID) {
  return "/var/local/enhance/containers/" + std::string(websiteID) + "/";
}

}  // namespace hd::services::enhance
