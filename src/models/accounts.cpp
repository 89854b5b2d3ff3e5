/*
 * Maps the account records to their database tables. Each table() builds its description in a
 * function-local static on the first call, which C++ guarantees to happen once even with several
 * threads, and returns that same object by reference from then on. A field ties a member to its
 * column name, followed by a second name or by `hidden`, and the chained calls add the column's
 * constraints. Most lists pass through a shared helper that wraps them with the common columns;
 * the others spell out their id and creation time.
 */
#include "models/accounts.hpp"

#include "models/record_columns.hpp"

namespace hd::models {

using db::field;
using db::hidden;

// Password, TOTP secret and password version carry `hidden` where the other fields carry their
// second name; a new secret column needs the same mark. The e-mail is unique across all users,
// whatever their role. The TOTP secret has no notNull, so it may be absent, and totp_enabled is a
// separate flag: a stored secret alone does not say that the second factor is on.
const db::Table<User>& User::table() {
  static const db::Table<User> t("User", "users", stampedColumns<User>({
      field(&User::Email, "email", "email").notNull().unique(),
      field(&User::Password, "password", hidden).notNull(),
      field(&User::Role, "role", "role").notNull().withDefault(),
      field(&User::ResellerID, "reseller_id", "reseller_id").index().omitNull(),
      field(&User::Active, "active", "active").notNull().withDefault(),
      field(&User::TotpSecret, "totp_secret", hidden),
      field(&User::TotpEnabled, "totp_enabled", "totp_enabled").notNull().withDefault(),
      field(&User::Language, "language", "language").size(5).notNull().withDefault(),
      field(&User::PasswordVersion, "password_version", hidden).notNull().withDefault(),
  }));
  return t;
}

// The unique user_id allows at most one customer record per user. The e-mail here is a column of
// its own beside the user's and is not unique, so two customers may share a contact address, and
// changing one of the two columns does not change the other. Company, phone, address, country and
// notes may be NULL, as may the links to a reseller and a package; code reading them must cope
// with a missing value.
const db::Table<Customer>& Customer::table() {
  static const db::Table<Customer> t("Customer", "customers", stampedColumns<Customer>({
      field(&Customer::UserID, "user_id", "user_id").notNull().unique(),
      field(&Customer::ResellerID, "reseller_id", "reseller_id").index().omitNull(),
      field(&Customer::FirstName, "first_name", "first_name").notNull(),
      field(&Customer::LastName, "last_name", "last_name").notNull(),
      field(&Customer::Company, "company", "company"),
      field(&Customer::Email, "email", "email").notNull(),
      field(&Customer::Phone, "phone", "phone"),
      field(&Customer::Street, "street", "street"),
      field(&Customer::City, "city", "city"),
      field(&Customer::Zip, "zip", "zip"),
      field(&Customer::Country, "country", "country"),
      field(&Customer::Notes, "notes", "notes"),
      field(&Customer::Active, "active", "active").notNull().withDefault(),
      field(&Customer::PackageID, "package_id", "package_id").index().omitNull(),
  }));
  return t;
}

// As with customers, the unique user_id allows one reseller record per user. The max_ columns sit
// on the reseller itself, next to the optional link to a plan with limits of its own, so a change
// to the plan's row leaves these numbers as they are.
const db::Table<Reseller>& Reseller::table() {
  // The branding columns may be NULL, which is how a reseller without branding of its own can be
  // stored. Their sizes are upper bounds that input has to meet before it is saved: the colour has
  // room for seven characters, enough for "#1a2b3c" but not for a form with an alpha part such as
  // "#1a2b3cff", which has nine.
  static const db::Table<Reseller> t("Reseller", "resellers", stampedColumns<Reseller>({
      field(&Reseller::UserID, "user_id", "user_id").notNull().unique(),
      field(&Reseller::ResellerPlanID, "reseller_plan_id", "reseller_plan_id").index().omitNull(),
      field(&Reseller::FirstName, "first_name", "first_name").notNull(),
      field(&Reseller::LastName, "last_name", "last_name").notNull(),
      field(&Reseller::Company, "company", "company"),
      field(&Reseller::Email, "email", "email").notNull(),
      field(&Reseller::Active, "active", "active").notNull().withDefault(),
      field(&Reseller::MaxCustomers, "max_customers", "max_customers").notNull().withDefault(),
      field(&Reseller::MaxSites, "max_sites", "max_sites").notNull().withDefault(),
      field(&Reseller::MaxDomains, "max_domains", "max_domains").notNull().withDefault(),
      field(&Reseller::MaxDatabases, "max_databases", "max_databases").notNull().withDefault(),
      field(&Reseller::MaxMailboxes, "max_mailboxes", "max_mailboxes").notNull().withDefault(),
      field(&Reseller::BrandingLogoURL, "branding_logo_url", "branding_logo_url").size(512),
      field(&Reseller::BrandingPanelTitle, "branding_panel_title", "branding_panel_title").size(128),
      field(&Reseller::BrandingSupportEmail, "branding_support_email", "branding_support_email").size(255),
      field(&Reseller::BrandingSupportURL, "branding_support_url", "branding_support_url").size(512),
      field(&Reseller::BrandingPrimaryColor, "branding_primary_color", "branding_primary_color").size(7),
      field(&Reseller::BrandingCustomDomain, "branding_custom_domain", "branding_custom_domain").size(255),
  }));
  return t;
}

// The column list is joined from three parts, in this order: the plan's name and its first limits,
// the columns planLimitColumns supplies for this type, and the remaining limits and permissions. A
// column that planLimitColumns already brings must not be listed here again, or the table would
// name it twice.
const db::Table<ResellerPlan>& ResellerPlan::table() {
  using P = ResellerPlan;
  // The columns listed here are all notNull, and all but the name have a default, so a limit or
  // permission is never unknown, and code need not tell NULL from 0 or false. The two names of a
  // field usually agree, but AllowPhpMyAdmin has "allow_php_my_admin" as its column and
  // "allow_phpmyadmin" as its second name; SQL needs the first.
  static const db::Table<P> t("ResellerPlan", "reseller_plans", stampedColumns<P>(joinColumns<P>({
      {
          field(&P::Name, "name", "name").notNull().unique(),
          field(&P::MaxCustomers, "max_customers", "max_customers").notNull().withDefault(),
          field(&P::MaxSubscriptions, "max_subscriptions", "max_subscriptions").notNull().withDefault(),
      },
      planLimitColumns<P>(),
      {
          field(&P::MaxMailboxQuotaMB, "max_mailbox_quota_mb", "max_mailbox_quota_mb").notNull().withDefault(),
          field(&P::MaxFTPAccounts, "max_ftp_accounts", "max_ftp_accounts").notNull().withDefault(),
          field(&P::DiskQuotaMB, "disk_quota_mb", "disk_quota_mb").notNull().withDefault(),
          field(&P::MaxCronJobs, "max_cron_jobs", "max_cron_jobs").notNull().withDefault(),
          field(&P::MaxBackupCount, "max_backup_count", "max_backup_count").notNull().withDefault(),
          field(&P::MaxDedicatedIPs, "max_dedicated_ips", "max_dedicated_ips").notNull().withDefault(),
          field(&P::CanCreatePlans, "can_create_plans", "can_create_plans").notNull().withDefault(),
          field(&P::AllowOverselling, "allow_overselling", "allow_overselling").notNull().withDefault(),
          field(&P::OverusePolicy, "overuse_policy", "overuse_policy").notNull().withDefault(),
          field(&P::AllowDNS, "allow_dns", "allow_dns").notNull().withDefault(),
          field(&P::AllowBackup, "allow_backup", "allow_backup").notNull().withDefault(),
          field(&P::AllowSSL, "allow_ssl", "allow_ssl").notNull().withDefault(),
          field(&P::AllowSSH, "allow_ssh", "allow_ssh").notNull().withDefault(),
          field(&P::AllowCGI, "allow_cgi", "allow_cgi").notNull().withDefault(),
          field(&P::AllowMail, "allow_mail", "allow_mail").notNull().withDefault(),
          field(&P::AllowCronjobs, "allow_cronjobs", "allow_cronjobs").notNull().withDefault(),
          field(&P::AllowFilemanager, "allow_filemanager", "allow_filemanager").notNull().withDefault(),
          field(&P::AllowPhpMyAdmin, "allow_php_my_admin", "allow_phpmyadmin").notNull().withDefault(),
          field(&P::AllowWebmail, "allow_webmail", "allow_webmail").notNull().withDefault(),
          field(&P::AllowPHPSettings, "allow_php_settings", "allow_php_settings").notNull().withDefault(),
          field(&P::AllowPHPVersion, "allow_php_version", "allow_php_version").notNull().withDefault(),
          field(&P::AllowLogs, "allow_logs", "allow_logs").notNull().withDefault(),
          field(&P::AllowSpamFilter, "allow_spam_filter", "allow_spam_filter").notNull().withDefault(),
          field(&P::AllowHtpasswd, "allow_htpasswd", "allow_htpasswd").notNull().withDefault(),
          field(&P::AllowWebStats, "allow_web_stats", "allow_web_stats").notNull().withDefault(),
          field(&P::AllowedPHPVersions, "allowed_php_versions", "allowed_php_versions").notNull().withDefault(),
          field(&P::MaxOutgoingPerHourLimit, "max_outgoing_per_hour_limit", "max_outgoing_per_hour_limit")
              .notNull().withDefault(),
          field(&P::MaxOutgoingPerDomainPerHourLimit, "max_outgoing_per_domain_per_hour_limit",
                "max_outgoing_per_domain_per_hour_limit").notNull().withDefault(),
      },
  })));
  return t;
}

// The list has a hash and a prefix but no column for the whole key, so a key cannot be shown again
// from its row; the prefix, which is not hidden, is what is left to tell keys apart by.
const db::Table<ApiKey>& ApiKey::table() {
  // Last use and expiry may be NULL, so a comparison with the current time must first check that
  // there is one. The three hidden columns at the end keep who acts through the key, much as the
  // impersonation claims do in a session token; impersonated_by may be NULL, while the other two
  // fall back to their defaults.
  static const db::Table<ApiKey> t("ApiKey", "api_keys", createdColumns<ApiKey>({
      field(&ApiKey::UserID, "user_id", "user_id").notNull().index(),
      field(&ApiKey::Name, "name", "name").notNull(),
      field(&ApiKey::KeyHash, "key_hash", hidden).notNull(),
      field(&ApiKey::KeyPrefix, "key_prefix", "key_prefix").notNull(),
      field(&ApiKey::LastUsedAt, "last_used_at", "last_used_at"),
      field(&ApiKey::ExpiresAt, "expires_at", "expires_at"),
      field(&ApiKey::ImpersonatedBy, "impersonated_by", hidden),
      field(&ApiKey::ActorRole, "actor_role", hidden).notNull().withDefault(),
      field(&ApiKey::ActorPasswordVersion, "actor_password_version", hidden).notNull().withDefault(),
  }));
  return t;
}

// An attempt holds the e-mail as text and no user id, so one for an address without an account can
// be recorded too.
const db::Table<LoginAttempt>& LoginAttempt::table() {
  // The id and creation time are written out instead of coming from createdColumns, because the
  // creation time gets an index here. With the one on the address it serves questions such as how
  // many attempts came from one address lately; the e-mail has no index.
  static const db::Table<LoginAttempt> t("LoginAttempt", "login_attempts", {
      idColumn<LoginAttempt>(),
      field(&LoginAttempt::IP, "ip", "ip").notNull().index(),
      field(&LoginAttempt::Email, "email", "email").notNull(),
      field(&LoginAttempt::Success, "success", "success").notNull(),
      createdAtColumn<LoginAttempt>().index(),
  });
  return t;
}

// A row's existence does not make a token valid: `used` and the expiry are separate columns, and
// both have to be checked.
const db::Table<PasswordResetToken>& PasswordResetToken::table() {
  using P = PasswordResetToken;
  // Every column is hidden, even the id and the creation time, so neither of the shared column
  // helpers is used and the primary key is marked by hand. The unique token means a lookup by it
  // finds one row at most.
  static const db::Table<P> t("PasswordResetToken", "password_reset_tokens", {
      field(&P::ID, "id", hidden).primaryKey(),
      field(&P::UserID, "user_id", hidden).notNull().index(),
      field(&P::Token, "token", hidden).notNull().unique(),
      field(&P::ExpiresAt, "expires_at", hidden).notNull(),
      field(&P::Used, "used", hidden).notNull().withDefault(),
      field(&P::CreatedAt, "created_at", hidden),
  });
  return t;
}

// Both user ids are required and indexed, so entries can be found from either side: whom a user
// acted as, and who acted as a user.
const db::Table<ImpersonationLog>& ImpersonationLog::table() {
  using L = ImpersonationLog;
  static const db::Table<L> t("ImpersonationLog", "impersonation_logs", createdColumns<L>({
      field(&L::ActorUserID, "actor_user_id", "actor_user_id").notNull().index(),
      field(&L::TargetUserID, "target_user_id", "target_user_id").notNull().index(),
      field(&L::Action, "action", "action").notNull(),
      field(&L::IPAddress, "ip_address", "ip_address").notNull(),
  }));
  return t;
}

// E-mail, role and resource name are stored as text beside the ids, so an entry stays readable
// after the user or the resource was renamed or deleted. The user id may be NULL, which leaves
// room for actions without a known user.
const db::Table<AuditLog>& AuditLog::table() {
  // Values have to fit the sizes given here. The 45 characters for the address hold the longest
  // text form of IPv6, the one with an IPv4 address written at its end.
  static const db::Table<AuditLog> t("AuditLog", "audit_logs", {
      idColumn<AuditLog>(),
      field(&AuditLog::UserID, "user_id", "user_id").index(),
      field(&AuditLog::UserEmail, "user_email", "user_email").size(255),
      field(&AuditLog::UserRole, "user_role", "user_role").size(20),
      field(&AuditLog::Action, "action", "action").size(50).notNull().index(),
      field(&AuditLog::ResourceType, "resource_type", "resource_type").size(50).index(),
      field(&AuditLog::ResourceID, "resource_id", "resource_id"),
      field(&AuditLog::ResourceName, "resource_name", "resource_name").size(255),
      field(&AuditLog::Details, "details", "details"),
      field(&AuditLog::IPAddress, "ip_address", "ip_address").size(45),
      createdAtColumn<AuditLog>().index(),
  });
  return t;
}

// The ticket number may be NULL and `forwarded` has a default, so a submission can be stored
// before it is passed on and completed afterwards. The page URL is optional as well; type, title,
// description and sender are required.
const db::Table<FeedbackSubmission>& FeedbackSubmission::table() {
  using F = FeedbackSubmission;
  static const db::Table<F> t("FeedbackSubmission", "feedback_submissions", createdColumns<F>({
      field(&F::Type, "type", "type").notNull(),
      field(&F::Title, "title", "title").notNull(),
      field(&F::Description, "description", "description").notNull(),
      field(&F::SubmittedBy, "submitted_by", "submitted_by").notNull(),
      field(&F::PageURL, "page_url", "page_url"),
      field(&F::TicketNumber, "ticket_number", "ticket_number"),
      field(&F::Forwarded, "forwarded", "forwarded").notNull().withDefault(),
  }));
  return t;
}

}  // namespace hd::models
