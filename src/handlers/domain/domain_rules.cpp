#include "handlers/domain/domain_rules.hpp"

#include "core/rfc3339.hpp"

namespace hd::handlers::domainrules {

boost::json::object domainListItem(const models::Domain& d, std::string_view customerName,
                                   std::string_view siteDomain, std::string_view mailServerName) {
  boost::json::object o;
  o["id"] = d.ID;
  o["customer_id"] = d.CustomerID;
  o["customer_name"] = customerName;
  if (d.SiteID) o["site_id"] = *d.SiteID;
  o["site_domain"] = siteDomain;
  o["name"] = d.Name;
  o["status"] = d.Status;
  o["ssl_enabled"] = d.SSLEnabled;
  if (d.SSLExpiry) o["ssl_expiry"] = formatRFC3339UTC(*d.SSLExpiry);
  o["redirect_url"] = d.RedirectURL;
  o["redirect_type"] = d.RedirectType;
  o["catch_all_email"] = d.CatchAllEmail;
  if (d.MailServerID)
    o["mail_server_id"] = *d.MailServerID;
  else
    o["mail_server_id"] = nullptr;
  o["mail_server_name"] = mailServerName;
  o["created_at"] = formatRFC3339UTC(d.CreatedAt);
  return o;
}

}  // namespace hd::handlers::domainrules
