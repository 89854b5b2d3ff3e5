// Domains with their aliases and subdomains, DNS zones and templates, the certificate
// registry, and the mail objects (mailboxes, forwarders, catch-alls, spam settings).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::models {

struct Domain : SubscriptionRecord {
  std::optional<std::uint64_t> SiteID;
  std::string Name;
  std::string Status = "active";
  bool SSLEnabled = false;
  bool SSLWildcard = false;
  std::optional<TimePoint> SSLExpiry;
  std::string RedirectURL;
  std::int64_t RedirectType = 301;
  std::optional<std::uint64_t> MailServerID;
  std::string CatchAllEmail;

  static const db::Table<Domain>& table();
};

struct DomainAlias : SubscriptionRecord {
  std::uint64_t DomainID = 0;
  std::string Name;

  static const db::Table<DomainAlias>& table();
};

struct Subdomain : SiteRecord {
  std::uint64_t DomainID = 0;
  std::string Name;
  std::string FullName;
  std::string DocumentRoot;
  std::string PHPVersion = "8.4";
  bool Active = true;

  static const db::Table<Subdomain>& table();
};

struct DNSZone : SubscriptionRecord {
  std::optional<std::uint64_t> ServerID;
  std::string ZoneName;
  std::string Kind = "Native";

  static const db::Table<DNSZone>& table();
};

// No time stamps.
struct DNSTemplateRecord {
  std::uint64_t ID = 0;
  std::uint64_t TemplateID = 0;
  std::string Name;
  std::string Type;
  std::int64_t TTL = 3600;
  std::int64_t Priority = 0;
  std::string Content;  // may hold the placeholders "{ip}" and "{domain}"

  static const db::Table<DNSTemplateRecord>& table();
};

struct DNSTemplate : StampedRecord {
  std::string Name;
  std::string Description;
  bool IsDefault = false;
  std::vector<DNSTemplateRecord> Records;  // loaded on request (db::preload); sent as "records"

  static const db::Table<DNSTemplate>& table();
};

struct CertRegistry : StampedRecord {
  std::string Domain;
  std::string CertType = "letsencrypt";
  std::string CertPath;
  std::string KeyPath;
  std::string SANNames;
  std::optional<std::uint64_t> ServerID;
  TimePoint ObtainedAt{};
  std::optional<TimePoint> ExpiresAt;
  std::optional<TimePoint> LastVerifiedAt;
  std::string LastError;

  static std::string_view TableName() { return "cert_registry"; }
  // san_names split at commas, trimmed, empty parts dropped.
  std::vector<std::string> SANList() const;
  // Joins the names with single commas, as they are.
  void SetSANList(const std::vector<std::string>& names);
  static const db::Table<CertRegistry>& table();
};

struct Mailbox : SubscriptionRecord {
  std::string Email;
  std::string Domain;
  std::int64_t QuotaMB = 512;
  std::int64_t UsedMB = 0;
  bool Active = true;
  std::string PasswordEnc;  // sealed with the field encryption
  bool AutoresponderEnabled = false;
  std::string AutoresponderSubject;
  std::string AutoresponderBody;
  std::optional<TimePoint> AutoresponderStartAt;
  std::optional<TimePoint> AutoresponderEndAt;

  static const db::Table<Mailbox>& table();
};

struct Forwarder : SubscriptionRecord {
  std::string Source;
  std::string Destination;

  static const db::Table<Forwarder>& table();
};

struct CatchAll : SubscriptionRecord {
  std::string Domain;
  std::string Destination;

  static const db::Table<CatchAll>& table();
};

// Also read from request bodies (db::bindJSON).
struct DomainSpamSettings : StampedRecord {
  std::uint64_t DomainID = 0;
  std::string DomainName;  // not stored; filled in by the answers that send the settings
  double RejectThreshold = 15;
  double GreylistThreshold = 4;
  double AddHeaderThreshold = 6;
  std::string WhitelistSenders;
  std::string BlacklistSenders;
  bool GreylistEnabled = true;
  bool UpstreamAntispam = false;

  static const db::Table<DomainSpamSettings>& table();
};

}  // namespace hd::models
