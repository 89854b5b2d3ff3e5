// Account records: users, customers, resellers and their plans, API keys, login attempts,
// password-reset tokens, impersonation steps, audit-log entries and feedback.
// Member initialisers are the column defaults (see db/record.hpp); secrets are never held
// in the clear: passwords are bcrypt hashes, recognised tokens lower-case SHA-256 hex,
// secrets the system uses again are sealed with the field encryption.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::models {

struct User : StampedRecord {
  std::string Email;
  std::string Password;  // bcrypt hash
  std::string Role = "customer";
  std::optional<std::uint64_t> ResellerID;
  bool Active = true;
  std::string TotpSecret;  // sealed with the field encryption
  bool TotpEnabled = false;
  std::string Language = "de";
  std::int64_t PasswordVersion = 0;

  bool IsAdmin() const { return Role == "admin"; }
  bool IsReseller() const { return Role == "reseller"; }
  bool IsCustomer() const { return Role == "customer"; }
  static const db::Table<User>& table();
};

struct Customer : StampedRecord {
  std::uint64_t UserID = 0;
  std::optional<std::uint64_t> ResellerID;
  std::string FirstName;
  std::string LastName;
  std::string Company;
  std::string Email;
  std::string Phone;
  std::string Street;
  std::string City;
  std::string Zip;
  std::string Country;
  std::string Notes;
  bool Active = true;
  std::optional<std::uint64_t> PackageID;

  std::string FullName() const { return FirstName + " " + LastName; }
  static const db::Table<Customer>& table();
};

struct Reseller : StampedRecord {
  std::uint64_t UserID = 0;
  std::optional<std::uint64_t> ResellerPlanID;
  std::string FirstName;
  std::string LastName;
  std::string Company;
  std::string Email;
  bool Active = true;
  std::int64_t MaxCustomers = 0;
  std::int64_t MaxSites = 0;
  std::int64_t MaxDomains = 0;
  std::int64_t MaxDatabases = 0;
  std::int64_t MaxMailboxes = 0;
  std::string BrandingLogoURL;
  std::string BrandingPanelTitle;
  std::string BrandingSupportEmail;
  std::string BrandingSupportURL;
  std::string BrandingPrimaryColor;
  std::string BrandingCustomDomain;

  std::string FullName() const { return FirstName + " " + LastName; }
  static const db::Table<Reseller>& table();
};

struct ResellerPlan : StampedRecord, PlanLimits {
  std::string Name;
  std::int64_t MaxCustomers = 0;
  std::int64_t MaxSubscriptions = 0;
  std::int64_t MaxMailboxQuotaMB = 0;
  std::int64_t MaxFTPAccounts = 0;
  std::int64_t DiskQuotaMB = 0;
  std::int64_t MaxCronJobs = 0;
  std::int64_t MaxBackupCount = 0;
  std::int64_t MaxDedicatedIPs = 0;
  bool CanCreatePlans = true;
  bool AllowOverselling = false;
  std::string OverusePolicy = "block";
  bool AllowDNS = true;
  bool AllowBackup = true;
  bool AllowSSL = true;
  bool AllowSSH = false;
  bool AllowCGI = false;
  bool AllowMail = true;
  bool AllowCronjobs = true;
  bool AllowFilemanager = true;
  bool AllowPhpMyAdmin = true;
  bool AllowWebmail = true;
  bool AllowPHPSettings = true;
  bool AllowPHPVersion = true;
  bool AllowLogs = true;
  bool AllowSpamFilter = false;
  bool AllowHtpasswd = true;
  bool AllowWebStats = false;
  std::string AllowedPHPVersions;
  std::int64_t MaxOutgoingPerHourLimit = 0;
  std::int64_t MaxOutgoingPerDomainPerHourLimit = 0;

  static const db::Table<ResellerPlan>& table();
};

struct ApiKey : CreatedRecord {
  std::uint64_t UserID = 0;
  std::string Name;
  std::string KeyHash;  // lower-case SHA-256 hex of the whole key; the key is never stored
  std::string KeyPrefix;
  std::optional<TimePoint> LastUsedAt;
  std::optional<TimePoint> ExpiresAt;
  // Set for a key made while an administrator or reseller acted as the user: the key lasts
  // only while that impersonation would (the actor, its role and password version then).
  std::optional<std::uint64_t> ImpersonatedBy;
  std::string ActorRole;
  std::uint64_t ActorPasswordVersion = 0;

  static const db::Table<ApiKey>& table();
};

struct LoginAttempt : CreatedRecord {
  std::string IP;
  std::string Email;
  bool Success = false;

  static const db::Table<LoginAttempt>& table();
};

// Never sent: it has no JSON form.
struct PasswordResetToken : CreatedRecord {
  std::uint64_t UserID = 0;
  std::string Token;  // lower-case SHA-256 hex of the reset token
  TimePoint ExpiresAt{};
  bool Used = false;

  static const db::Table<PasswordResetToken>& table();
};

struct ImpersonationLog : CreatedRecord {
  std::uint64_t ActorUserID = 0;
  std::uint64_t TargetUserID = 0;
  std::string Action;
  std::string IPAddress;

  static const db::Table<ImpersonationLog>& table();
};

struct AuditLog : CreatedRecord {
  std::uint64_t UserID = 0;
  std::string UserEmail;
  std::string UserRole;
  std::string Action;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::string ResourceName;
  std::string Details;
  std::string IPAddress;

  static const db::Table<AuditLog>& table();
};

struct FeedbackSubmission : CreatedRecord {
  std::string Type;
  std::string Title;
  std::string Description;
  std::string SubmittedBy;
  std::string PageURL;
  std::string TicketNumber;
  bool Forwarded = false;

  static const db::Table<FeedbackSubmission>& table();
};

}  // namespace hd::models
