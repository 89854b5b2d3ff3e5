/*
 * Rebuilds an Enhance plan as a Plesk plan, walking the customers and their sites in order and
 * copying field by field.
 */
#include "services/importer/enhance/convert.hpp"

namespace hd::services::enhance {

namespace {

plesk::SitePlan convertEnhanceSite(const SitePlan& in) {
  plesk::SitePlan out;
  out.Domain = in.Domain;
  out.PhpVersion = in.PhpVersion;
  out.DocRoot = in.DocRoot;
  out.WebFilesRef = in.WebFilesRef;
  out.Databases = in.Databases;
  // The two plans have different mailbox types, so this list is rebuilt entry by entry; the other
  // lists hold record types both plans share and are assigned whole.
  for (const auto& m : in.Mailboxes)
    out.Mailboxes.push_back({.Address = m.Address, .NeedsReset = m.NeedsReset, .QuotaMB = m.QuotaMB});
  out.Forwarders = in.Forwarders;
  out.FTPAccounts = in.FTPAccounts;
  out.CronJobs = in.CronJobs;
  return out;
}

}  // namespace

plesk::ImportPlan convertEnhancePlanToPlesk(const ImportPlan& plan) {
  plesk::ImportPlan out;
  out.Source = plan.Source;
  out.Warnings = plan.Warnings;
  out.CreatedAt = plan.CreatedAt;
  for (const auto& c : plan.Customers) {
    plesk::CustomerPlan pc;
    // The login keeps its text and only changes the field it lives in.
    pc.PleskLogin = c.EnhanceLogin;
    pc.FirstName = c.FirstName;
    pc.LastName = c.LastName;
    pc.Company = c.Company;
    pc.Email = c.Email;
    pc.PackageID = c.PackageID;
    pc.ServerID = c.ServerID;
    for (const auto& s : c.Sites) pc.Sites.push_back(convertEnhanceSite(s));
    out.Customers.push_back(std::move(pc));
  }
  return out;
}

}  // namespace hd::services::enhance
