// The answer shape of a domain, shared by every domain route.
#pragma once
#include <string_view>

#include <boost/json/object.hpp>

#include "models/domains.hpp"

namespace hd::handlers::domainrules {

// Keys in this order: id, customer_id, customer_name, site_id (left out when null),
// site_domain, name, status, ssl_enabled, ssl_expiry (left out when null), redirect_url,
// redirect_type, catch_all_email, mail_server_id (null when unset), mail_server_name,
// created_at.
boost::json::object domainListItem(const models::Domain& d, std::string_view customerName,
                                   std::string_view siteDomain, std::string_view mailServerName);

}  // namespace hd::handlers::domainrules
