#include "services/importer/plesk/plan.hpp"

#include "services/importer/plan_wire.hpp"

namespace hd::services::plesk {

// Leaves first: a record's table must be complete before a record that holds it is encoded.

constexpr auto MailboxPlan::wireFields() {
  using namespace agent::wire;
  using R = MailboxPlan;
  return fields(field("address", &R::Address), field("password_plain", &R::PasswordPlain, omitEmpty),
                field("dovecot_hash", &R::DovecotHash, omitEmpty), field("needs_reset", &R::NeedsReset),
                field("quota_mb", &R::QuotaMB), field("spam_score", &R::SpamScore, omitEmpty),
                field("sieve_script", &R::SieveScript, omitEmpty));
}

constexpr auto SQLDump::wireFields() {
  using namespace agent::wire;
  return fields(field("db_name", &SQLDump::DBName));  // the content stays out of JSON
}

constexpr auto RoundcubeIdentity::wireFields() {
  using namespace agent::wire;
  using R = RoundcubeIdentity;
  return fields(field("email", &R::Email), field("name", &R::Name), field("reply_to", &R::ReplyTo),
                field("bcc", &R::Bcc), field("signature", &R::Signature), field("is_default", &R::IsDefault),
                field("html_signature", &R::HTMLSignature));
}

constexpr auto RoundcubeContact::wireFields() {
  using namespace agent::wire;
  using R = RoundcubeContact;
  return fields(field("name", &R::Name), field("first_name", &R::FirstName), field("surname", &R::Surname),
                field("email", &R::Email), field("organization", &R::Organization), field("phone", &R::Phone));
}

constexpr auto SitePlan::wireFields() {
  using namespace agent::wire;
  using R = SitePlan;
  return fields(field("domain", &R::Domain), field("php_version", &R::PhpVersion), field("doc_root", &R::DocRoot),
                field("is_alias", &R::IsAlias, omitEmpty), field("alias_of", &R::AliasOf, omitEmpty),
                field("databases", &R::Databases), field("mailboxes", &R::Mailboxes),
                field("forwarders", &R::Forwarders), field("ftp_accounts", &R::FTPAccounts),
                field("dns_records", &R::DNSRecords), field("cron_jobs", &R::CronJobs),
                field("sql_dumps", &R::SQLDumps), field("web_files_ref", &R::WebFilesRef),
                field("mail_files_ref", &R::MailFilesRef),
                field("roundcube_identities", &R::RoundcubeIdentities, omitEmpty),
                field("roundcube_contacts", &R::RoundcubeContacts, omitEmpty));
}

constexpr auto CustomerPlan::wireFields() {
  using namespace agent::wire;
  using R = CustomerPlan;
  return fields(field("plesk_login", &R::PleskLogin), field("first_name", &R::FirstName),
                field("last_name", &R::LastName), field("company", &R::Company), field("email", &R::Email),
                field("is_reseller", &R::IsReseller), field("parent_login", &R::ParentLogin, omitEmpty),
                field("sites", &R::Sites), field("package_id", &R::PackageID, omitEmpty),
                field("server_id", &R::ServerID, omitEmpty));
}

constexpr auto ExecuteResult::wireFields() {
  using namespace agent::wire;
  using R = ExecuteResult;
  return importer::totalsWireFields(
      fields(field("dns_zones_created", &R::DNSZonesCreated), field("cron_jobs_created", &R::CronJobsCreated),
             field("sieve_scripts_written", &R::SieveScriptsWritten),
             field("spam_settings_created", &R::SpamSettingsCreated),
             field("roundcube_imported", &R::RoundcubeImported)));
}

Result<boost::json::value> toJSON(const ImportPlan& plan) { return agent::wire::encode(plan); }

Result<ImportPlan> planFromJSON(const boost::json::value& v) { return importer::wireFromJSON<ImportPlan>(v); }

Result<std::string> planToText(const ImportPlan& plan) { return agent::wire::encodeText(plan); }

Result<ImportPlan> planFromText(std::string_view text) { return importer::wireFromText<ImportPlan>(text); }

Result<boost::json::value> toJSON(const ExecuteResult& result) {
  auto v = agent::wire::encode(result);
  if (!v) return v;
  // A run without problems answers "warnings": null, not an empty list.
  if (result.Warnings.empty()) v->as_object()["warnings"] = nullptr;
  return v;
}

Result<ExecuteResult> resultFromJSON(const boost::json::value& v) { return importer::wireFromJSON<ExecuteResult>(v); }

}  // namespace hd::services::plesk
