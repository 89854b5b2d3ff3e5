#include "services/importer/enhance/plan.hpp"

#include <boost/json/parse.hpp>

#include "agent/wire.hpp"

namespace hd::services::enhance {

// Leaves first: a record's table must be complete before a record that holds it is encoded.

constexpr auto DatabasePlan::wireFields() {
  using namespace agent::wire;
  using R = DatabasePlan;
  return fields(field("name", &R::Name), field("user", &R::User), field("password", &R::Password),
                field("needs_reset", &R::NeedsReset));
}

constexpr auto MailboxPlan::wireFields() {
  using namespace agent::wire;
  using R = MailboxPlan;
  return fields(field("address", &R::Address), field("needs_reset", &R::NeedsReset), field("quota_mb", &R::QuotaMB),
                field("has_mailbox", &R::HasMailbox));
}

constexpr auto ForwarderPlan::wireFields() {
  using namespace agent::wire;
  return fields(field("source", &ForwarderPlan::Source), field("destination", &ForwarderPlan::Destination));
}

constexpr auto FTPPlan::wireFields() {
  using namespace agent::wire;
  using R = FTPPlan;
  return fields(field("login", &R::Login), field("password", &R::Password, omitEmpty),
                field("needs_reset", &R::NeedsReset), field("home_dir", &R::HomeDir));
}

constexpr auto DNSRecordPlan::wireFields() {
  using namespace agent::wire;
  using R = DNSRecordPlan;
  return fields(field("type", &R::Type), field("host", &R::Host), field("value", &R::Value), field("ttl", &R::TTL));
}

constexpr auto CronJobPlan::wireFields() {
  using namespace agent::wire;
  return fields(field("schedule", &CronJobPlan::Schedule), field("command", &CronJobPlan::Command));
}

constexpr auto SitePlan::wireFields() {
  using namespace agent::wire;
  using R = SitePlan;
  return fields(field("enhance_website_id", &R::EnhanceWebsiteID), field("domain", &R::Domain),
                field("php_version", &R::PhpVersion), field("doc_root", &R::DocRoot),
                field("databases", &R::Databases), field("mailboxes", &R::Mailboxes),
                field("forwarders", &R::Forwarders), field("ftp_accounts", &R::FTPAccounts),
                field("dns_records", &R::DNSRecords), field("cron_jobs", &R::CronJobs),
                field("web_files_ref", &R::WebFilesRef));
}

constexpr auto CustomerPlan::wireFields() {
  using namespace agent::wire;
  using R = CustomerPlan;
  return fields(field("enhance_org_id", &R::EnhanceOrgID), field("enhance_login", &R::EnhanceLogin),
                field("first_name", &R::FirstName), field("last_name", &R::LastName), field("company", &R::Company),
                field("email", &R::Email), field("sites", &R::Sites), field("package_id", &R::PackageID, omitEmpty),
                field("server_id", &R::ServerID, omitEmpty));
}

constexpr auto ImportPlan::wireFields() {
  using namespace agent::wire;
  using R = ImportPlan;
  return fields(field("source", &R::Source), field("customers", &R::Customers), field("warnings", &R::Warnings),
                field("created_at", &R::CreatedAt));
}

constexpr auto ExecuteResult::wireFields() {
  using namespace agent::wire;
  using R = ExecuteResult;
  return fields(field("customers_created", &R::CustomersCreated), field("sites_created", &R::SitesCreated),
                field("domains_created", &R::DomainsCreated), field("databases_created", &R::DatabasesCreated),
                field("mailboxes_created", &R::MailboxesCreated), field("forwarders_created", &R::ForwardersCreated),
                field("ftp_accounts_created", &R::FTPAccountsCreated), field("cron_jobs_created", &R::CronJobsCreated),
                field("password_resets_sent", &R::PasswordResets), field("warnings", &R::Warnings),
                field("web_file_commands", &R::WebFileCommands, omitEmpty));
}

namespace {

// An Enhance plan writes the lists nobody filled as null, at every depth.
void enhanceNullEmptyLists(boost::json::value& v) {
  if (v.is_object()) {
    for (auto& member : v.get_object()) {
      auto& m = member.value();
      if (m.is_array() && m.get_array().empty())
        m = nullptr;
      else
        enhanceNullEmptyLists(m);
    }
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) enhanceNullEmptyLists(e);
  }
}

}  // namespace

Result<boost::json::value> toJSON(const ImportPlan& plan) {
  auto v = agent::wire::encode(plan);
  if (v) enhanceNullEmptyLists(*v);
  return v;
}

Result<ImportPlan> planFromJSON(const boost::json::value& v) {
  ImportPlan plan;
  if (auto st = agent::wire::decode(v, plan); !st) return std::unexpected(st.error());
  return plan;
}

Result<std::string> planToText(const ImportPlan& plan) {
  auto v = toJSON(plan);
  if (!v) return std::unexpected(v.error());
  return agent::wire::serialize(*v);
}

Result<ImportPlan> planFromText(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return fail("invalid JSON: " + ec.message());
  return planFromJSON(v);
}

Result<boost::json::value> toJSON(const ExecuteResult& result) {
  auto v = agent::wire::encode(result);
  if (v) enhanceNullEmptyLists(*v);
  return v;
}

Result<ExecuteResult> resultFromJSON(const boost::json::value& v) {
  ExecuteResult r;
  if (auto st = agent::wire::decode(v, r); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace hd::services::enhance
