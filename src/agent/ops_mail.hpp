// Agent operations on the mail stack: mailboxes, forwarders, catch-alls, mailbox copies,
// DKIM, the mail server's configuration, queue, spam settings, block lists and SNI
// certificates, the mail gateway's routing, the mail storage server, and sending limits.
// Gateway paths belong to a "mail_gateway" agent, storage paths to a "mail_storage" one.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

// A mail header line's bound (RFC 5322): an autoresponder's subject.
inline constexpr std::uint32_t kMaxMailSubject = 998;

// Like the other structs here, this one describes its JSON through wireFields: each entry ties a
// JSON name to a member, with an optional kind that says which values may be sent. The JSON names
// are the contract with the agent, so a member can be renamed freely but its quoted name cannot.
// String members of the requests carry a kind; the reply structs have none.
struct CreateMailboxRequest {
  std::string Email{};
  std::string Password{};  // in clear, or a hash with its scheme prefix in braces (an import's)
  // Carries no omitEmpty mark, so a quota left at 0 is still sent as 0.
  std::int64_t QuotaMB = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateMailboxRequest;
    return fields(field("email", &R::Email, kind::mailAddress), field("password", &R::Password, kind::mailPassword), field("quota_mb", &R::QuotaMB));
  }
};

// Holds the password alone, because the mailbox is named in the path. It uses the same kind as
// CreateMailboxRequest, so a password accepted at creation is judged alike on a change.
struct ChangeMailboxPasswordRequest {
  std::string Password{};
  static constexpr auto wireFields() {
    return wire::fields(wire::field("password", &ChangeMailboxPasswordRequest::Password, kind::mailPassword));
  }
};

// The mailbox is named in the path. The number uses the same JSON name and 64-bit type as in
// CreateMailboxRequest.
struct UpdateMailboxQuotaRequest {
  std::int64_t QuotaMB = 0;
  static constexpr auto wireFields() { return wire::fields(wire::field("quota_mb", &UpdateMailboxQuotaRequest::QuotaMB)); }
};

// The two ends have different kinds: the source must be a mail address, while the destination
// follows the rule for mail destinations that catch-alls use too.
struct CreateForwarderRequest {
  std::string Source{};
  std::string Destination{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("source", &CreateForwarderRequest::Source, kind::mailAddress),
                  field("destination", &CreateForwarderRequest::Destination, kind::mailDestination));
  }
};

// Covers a whole domain, so its key is a DNS name where a forwarder has an address. It is filled
// by position, so keep Domain before Destination.
struct CreateCatchAllRequest {
  std::string Domain{};
  std::string Destination{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("domain", &CreateCatchAllRequest::Domain, kind::dnsName),
                  field("destination", &CreateCatchAllRequest::Destination, kind::mailDestination));
  }
};

// Describes the server to copy from; the target mailbox is in the path. ops_mail.cpp fills it by
// position, so a new member belongs at the end or needs a change there too.
struct MigrateMailboxRequest {
  std::string SourceHost{};
  // Marked omitEmpty, so 0 means that no port was given and the member is left out of the body.
  int SourcePort = 0;
  std::string SourceUser{};
  std::string SourcePassword{};
  // Has no omitEmpty mark, so false is sent explicitly.
  bool SourceSSL = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = MigrateMailboxRequest;
    return fields(field("source_host", &R::SourceHost, kind::host), field("source_port", &R::SourcePort, kind::port, omitEmpty),
                  field("source_user", &R::SourceUser, kind::login), field("source_password", &R::SourcePassword, kind::secret),
                  field("source_ssl", &R::SourceSSL));
  }
};

// Names the mailbox in the body, since the path has no place for it.
struct WriteSieveScriptRequest {
  std::string Email{};
  std::string Script{};  // the mailbox's complete Sieve script
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("email", &WriteSieveScriptRequest::Email, kind::mailAddress), field("script", &WriteSieveScriptRequest::Script, kind::sieveScript));
  }
};

// Holds raw bytes and not a string, so the dump need not be valid text. It is the one request
// member of non-numeric data without a kind.
struct ImportRoundcubeDataRequest {
  wire::Bytes SQLDump{};
  static constexpr auto wireFields() { return wire::fields(wire::field("sql_dump", &ImportRoundcubeDataRequest::SQLDump)); }
};

// Switching a reply off also goes through this struct, with Enabled false. That member is not
// marked omitEmpty, so the false does reach the agent.
struct SetAutoresponderRequest {
  std::string Email{};
  bool Enabled = false;
  std::string Subject{};
  std::string Body{};
  // Both dates are marked omitEmpty: an empty string means no date on that side and drops the
  // member from the body.
  std::string StartAt{};  // YYYY-MM-DD
  std::string EndAt{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SetAutoresponderRequest;
    return fields(field("email", &R::Email, kind::mailAddress), field("enabled", &R::Enabled), field("subject", &R::Subject, kind::line(kMaxMailSubject)),
                  field("body", &R::Body, kind::text), field("start_at", &R::StartAt, kind::word, omitEmpty),
                  field("end_at", &R::EndAt, kind::word, omitEmpty));
  }
};

// No field is marked omitEmpty, so a default is sent as a value and does not mean "unchanged". A
// caller who sets just RejectThreshold also sends 0 for the other two thresholds, empty sender
// lists and false for both switches; fill in the complete settings.
struct DomainSpamSettingsRequest {
  std::string Domain{};
  double RejectThreshold = 0;
  double GreylistThreshold = 0;
  double AddHeaderThreshold = 0;
  // Each sender list is one string checked as a whole by kind::senderList, not a JSON array.
  std::string WhitelistSenders{};
  std::string BlacklistSenders{};
  bool GreylistEnabled = false;
  bool UpstreamAntispam = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = DomainSpamSettingsRequest;
    return fields(field("domain", &R::Domain, kind::dnsName), field("reject_threshold", &R::RejectThreshold),
                  field("greylist_threshold", &R::GreylistThreshold),
                  field("add_header_threshold", &R::AddHeaderThreshold),
                  field("whitelist_senders", &R::WhitelistSenders, kind::senderList), field("blacklist_senders", &R::BlacklistSenders, kind::senderList),
                  field("greylist_enabled", &R::GreylistEnabled), field("upstream_antispam", &R::UpstreamAntispam));
  }
};

// Travels both ways: GetRBLConfig decodes it and UpdateRBLConfig sends it, so the kinds below must
// accept what the agent returns, or a fetched list could not be sent back.
struct RBLEntry {
  std::string ID{};
  std::string Name{};
  std::string RBL{};     // the block list's DNS zone
  std::string Symbol{};  // its symbol in the spam filter
  bool Enabled = false;
  // Marked omitEmpty, unlike Enabled: a false here is left out, while a disabled entry says so in
  // the body.
  bool Custom = false;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("id", &RBLEntry::ID, kind::word), field("name", &RBLEntry::Name, kind::line(255)), field("rbl", &RBLEntry::RBL, kind::dnsName),
                  field("symbol", &RBLEntry::Symbol, kind::word), field("enabled", &RBLEntry::Enabled),
                  field("custom", &RBLEntry::Custom, omitEmpty));
  }
};

// The name has the login kind used for a migration's source user. A MaxPerHour of 0 is sent as 0,
// since the field is not omitted when empty.
struct SetMailRateLimitRequest {
  std::string Username{};  // the Linux user of a subscription
  int MaxPerHour = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("username", &SetMailRateLimitRequest::Username, kind::login),
                  field("max_per_hour", &SetMailRateLimitRequest::MaxPerHour));
  }
};

// Carries its own address, so callers can match results by Email and need not rely on the order in
// which they asked.
struct MailboxUsageResult {
  std::string Email{};
  std::int64_t UsedMB = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("email", &MailboxUsageResult::Email), field("used_mb", &MailboxUsageResult::UsedMB));
  }
};

// Its ID is the one link to the copy job; a caller who drops it cannot ask for the job's status.
struct MigrateMailboxResponse {
  std::string JobID{};
  static constexpr auto wireFields() { return wire::fields(wire::field("job_id", &MigrateMailboxResponse::JobID)); }
};

// A snapshot of one copy job, to be fetched again for progress. A failure of the job is told in
// Error, whereas the Result around this struct speaks of the status call itself.
struct MigrateStatusResponse {
  std::string ID{};
  std::string Email{};
  std::string Status{};
  std::int64_t Imported = 0;
  std::string Folder{};
  std::string Error{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = MigrateStatusResponse;
    return fields(field("id", &R::ID), field("email", &R::Email), field("status", &R::Status),
                  field("imported", &R::Imported), field("folder", &R::Folder), field("error", &R::Error, omitEmpty));
  }
};

// Shared by generating and fetching a key, and it has no member for the private key.
struct DKIMKeyResult {
  std::string DNSRecord{};  // the TXT record value to publish
  std::string Selector{};
  std::string Domain{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("dns_record", &DKIMKeyResult::DNSRecord), field("selector", &DKIMKeyResult::Selector),
                  field("domain", &DKIMKeyResult::Domain));
  }
};

// The selector is checked as a DNS name because DKIM makes it one: the record is looked up at
// <selector>._domainkey.<domain>.
struct DKIMKeyRequest {
  std::string Domain{};
  std::string Selector{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = DKIMKeyRequest;
    return fields(field("domain", &R::Domain, kind::dnsName), field("selector", &R::Selector, kind::dnsName));
  }
};

// Both PEM texts may contain line breaks and are bounded separately at 256 * 1024 = 262144, so
// together they can reach 524288. The bounds stand apart from each other: raising one leaves the
// other as it is.
struct MailSNIRequest {
  std::string Domain{};
  std::string CertPEM{};
  std::string KeyPEM{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = MailSNIRequest;
    return fields(field("domain", &R::Domain, kind::dnsName), field("cert_pem", &R::CertPEM, kind::multiLine(256 * 1024)), field("key_pem", &R::KeyPEM, kind::multiLine(256 * 1024)));
  }
};

// A single address in an object, which leaves the body room for further members.
struct GatewayUserRequest {
  std::string Email{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = GatewayUserRequest;
    return fields(field("email", &R::Email, kind::mailAddress));
  }
};

// Maps a domain to a backend. The port is not marked omitEmpty, so unlike a migration's source
// port, a forgotten one is not silently left out.
struct GatewayTransportRequest {
  std::string Domain{};
  std::string BackendHost{};
  int BackendPort{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = GatewayTransportRequest;
    return fields(field("domain", &R::Domain, kind::dnsName), field("backend_host", &R::BackendHost, kind::host), field("backend_port", &R::BackendPort, kind::port));
  }
};

// The counterpart of GatewayTransportRequest for one mailbox: the key is an address, and the
// backend fields follow the same rules.
struct GatewayProxyMapRequest {
  std::string Email{};
  std::string BackendHost{};
  int BackendPort{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = GatewayProxyMapRequest;
    return fields(field("email", &R::Email, kind::mailAddress), field("backend_host", &R::BackendHost, kind::host), field("backend_port", &R::BackendPort, kind::port));
  }
};

// The mail part of Client, built as a base class without data members. Use it through a Client,
// since the methods reach the connection by casting themselves to one. They are all const, take
// the CancelToken first, and report errors by their return value: Status where success has nothing
// to tell, Result<T> where the reply is decoded into T.
class MailOperations {
 public:
  Status CreateMailbox(const CancelToken& c, const CreateMailboxRequest& req) const;
  Status DeleteMailbox(const CancelToken& c, std::string_view address) const;
  Status ChangeMailboxPassword(const CancelToken& c, std::string_view address, std::string_view password) const;
  Status UpdateMailboxQuota(const CancelToken& c, std::string_view address, std::int64_t quotaMB) const;
  Result<std::vector<MailboxUsageResult>> GetMailboxUsage(const CancelToken& c,
                                                          const std::vector<std::string>& addresses) const;
  // Starts a copy job on the agent; its failures show later in MigrateMailboxStatus.
  Result<MigrateMailboxResponse> MigrateMailbox(const CancelToken& c, std::string_view address,
                                                std::string_view sourceHost, int sourcePort,
                                                std::string_view sourceUser, std::string_view sourcePassword,
                                                bool sourceSSL) const;
  // Reports on one job per call and does not wait for it to end; polling is up to the caller.
  Result<MigrateStatusResponse> MigrateMailboxStatus(const CancelToken& c, std::string_view jobID) const;
  Status CreateForwarder(const CancelToken& c, std::string_view source, std::string_view destination) const;
  Status DeleteForwarder(const CancelToken& c, std::string_view source) const;
  Status CreateCatchAll(const CancelToken& c, std::string_view domain, std::string_view destination) const;
  Status DeleteCatchAll(const CancelToken& c, std::string_view domain) const;
  Status WriteSieveScript(const CancelToken& c, std::string_view address, std::string_view script) const;
  Status ImportRoundcubeData(const CancelToken& c, std::string_view sqlDump) const;

  Result<DKIMKeyResult> GenerateDKIMKey(const CancelToken& c, std::string_view domain, std::string_view selector) const;
  Result<DKIMKeyResult> GetDKIMKey(const CancelToken& c, std::string_view domain, std::string_view selector) const;

  // Configuration and queue come back as Boost.JSON values and not as structs, unlike the other
  // replies.
  Result<boost::json::object> GetMailConfig(const CancelToken& c) const;
  Status UpdateMailConfigPut(const CancelToken& c, const boost::json::object& config) const;
  Result<boost::json::array> GetMailQueue(const CancelToken& c) const;
  Status DeleteMailQueueEntry(const CancelToken& c, std::string_view queueID) const;
  Status DeleteAllMailQueue(const CancelToken& c) const;
  Status FlushMailQueue(const CancelToken& c) const;
  Status SetDomainSpamSettings(const CancelToken& c, const DomainSpamSettingsRequest& req) const;
  Status DeleteDomainSpamSettings(const CancelToken& c, std::string_view domain) const;
  Result<std::vector<RBLEntry>> GetRBLConfig(const CancelToken& c) const;
  Status UpdateRBLConfig(const CancelToken& c, const std::vector<RBLEntry>& rbls) const;
  Status SetMailSNI(const CancelToken& c, std::string_view domain, std::string_view certPEM,
                    std::string_view keyPEM) const;
  Status DeleteMailSNI(const CancelToken& c, std::string_view domain) const;
  // Takes names without certificates; those are supplied through SetMailSNI.
  Status ReconcileMailSNI(const CancelToken& c, const std::vector<std::string>& domains) const;

  // The calls from here to GatewayReload are meant for a gateway agent, so the Client must be
  // connected to one.
  Status GatewayAddVirtualUser(const CancelToken& c, std::string_view address) const;
  Status GatewayRemoveVirtualUser(const CancelToken& c, std::string_view address) const;
  Status GatewayAddTransport(const CancelToken& c, std::string_view domain, std::string_view backendHost,
                             int backendPort) const;
  Status GatewayAddProxyMap(const CancelToken& c, std::string_view address, std::string_view backendHost,
                            int backendPort) const;
  Status GatewayRemoveProxyMap(const CancelToken& c, std::string_view address) const;
  Status GatewayReload(const CancelToken& c) const;
  // This call and the two after it use the storage prefix; SetMailRateLimit does not.
  Status StorageCreateMailbox(const CancelToken& c, const CreateMailboxRequest& req) const;
  Status StorageDeleteMailbox(const CancelToken& c, std::string_view address) const;
  Status SetAutoresponder(const CancelToken& c, const SetAutoresponderRequest& req) const;
  Status SetMailRateLimit(const CancelToken& c, std::string_view username, int maxPerHour) const;

 private:
  const Client& self() const;
};

}  // namespace hd::agent
