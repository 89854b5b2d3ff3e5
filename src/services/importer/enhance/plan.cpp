/*
 * Converts plans and results to JSON and back, driven by one key table per record. Encoding goes
 * through enhanceEncode, which builds the value from the tables and then turns empty lists into
 * null; planToText serializes that same value. Decoding passes the record type to the shared
 * importer helpers.
 */
#include "services/importer/enhance/plan.hpp"

#include "services/importer/plan_wire.hpp"

namespace hd::services::enhance {

// Leaves first: a record's table must be complete before a record that holds it is encoded.

constexpr auto MailboxPlan::wireFields() {
  using namespace agent::wire;
  using R = MailboxPlan;
  return fields(field("address", &R::Address), field("needs_reset", &R::NeedsReset), field("quota_mb", &R::QuotaMB),
                field("has_mailbox", &R::HasMailbox));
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

constexpr auto ExecuteResult::wireFields() {
  using namespace agent::wire;
  return importer::totalsWireFields(fields(field("cron_jobs_created", &ExecuteResult::CronJobsCreated)));
}

namespace {

// An Enhance plan writes the lists nobody filled as null, at every depth.
void enhanceNullEmptyLists(boost::json::value& v) {
  // Walks the tree depth first and changes it in place. An empty array becomes null only as the
  // member of an object; one standing directly inside another array, or at the top, stays as it
  // is. Strings, numbers and null fall through both branches.
  if (v.is_object()) {
    for (auto& member : v.get_object()) {
      // Only the member's value is replaced, so the object's keys and their order stay and the
      // loop can go on.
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

template <class T>
Result<boost::json::value> enhanceEncode(const T& rec) {
  auto v = agent::wire::encode(rec);
  // An encoding error skips this step and reaches the caller unchanged.
  if (v) enhanceNullEmptyLists(*v);
  return v;
}

}  // namespace

Result<boost::json::value> toJSON(const ImportPlan& plan) { return enhanceEncode(plan); }

Result<ImportPlan> planFromJSON(const boost::json::value& v) { return importer::wireFromJSON<ImportPlan>(v); }

Result<std::string> planToText(const ImportPlan& plan) {
  // Goes through toJSON rather than the encoder itself, so the text has the same nulls as the
  // value.
  auto v = toJSON(plan);
  if (!v) return std::unexpected(v.error());
  return agent::wire::serialize(*v);
}

Result<ImportPlan> planFromText(std::string_view text) { return importer::wireFromText<ImportPlan>(text); }

// The null rule holds for results too: a run without warnings carries null for that list, not an
// empty array.
Result<boost::json::value> toJSON(const ExecuteResult& result) { return enhanceEncode(result); }

Result<ExecuteResult> resultFromJSON(const boost::json::value& v) { return importer::wireFromJSON<ExecuteResult>(v); }

}  // namespace hd::services::enhance
