// Agent operations on PowerDNS zones, TLS certificates (Let's Encrypt and PEM uploads)
// and restic backups. The agent's zone record `DNSZone` lives here, apart from the
// panel's data-model record of the same name.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

// Bounds of one change sent to the DNS server: record sets per request, records per set.
inline constexpr std::uint32_t kMaxRRsetsPerPatch = 1000;
// Counted per record set, so the two limits multiply: by these counts alone one patch may carry
// 1000 * 1000 = 1,000,000 records. PatchRecordsRequest applies the first limit in its
// wireFields(), DNSRRset the second.
inline constexpr std::uint32_t kMaxRecordsPerSet = 1000;

// One record of a set. Name, type and TTL sit on the enclosing DNSRRset, as DNS keeps them per
// set, so two MX hosts of one name are two of these under a single set.
struct DNSRecord {
  // There is no separate member for a priority, so the preference of an MX record is part of this
  // text, as in "10 mail.example.com.".
  std::string Content{};  // zone-file text form
  // PowerDNS keeps a disabled record in the zone but does not serve it, so this hides a record
  // without losing its content.
  bool Disabled = false;
  // Pairs each JSON name with the member that holds its value. The string is what the agent sees:
  // a member can be renamed freely, while a changed string breaks the exchange.
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("content", &DNSRecord::Content, kind::line(65535)), field("disabled", &DNSRecord::Disabled));
  }
};

// Serves both directions: inside DNSZone it is what the server holds, inside PatchRecordsRequest
// it is a change to make. Only the change needs ChangeType.
struct DNSRRset {
  std::string Name{};  // fully qualified, with the trailing dot
  std::string Type{};
  std::int64_t TTL = 0;  // seconds; settings and requests pass any value through
  // REPLACE puts the listed records in place of the whole set of that name and type. To add a
  // third address to a set of two, send all three; sending the new one alone drops the others.
  std::string ChangeType{};  // "REPLACE" or "DELETE" in a patch
  // A DELETE removes the set by name and type and needs no records. The member is still written
  // then, because it has no omitEmpty.
  std::vector<DNSRecord> Records{};
  static constexpr auto wireFields() {
    using namespace wire;
    // A set that was read has no change type, so omitEmpty keeps an empty "changetype" out when
    // such a set is encoded.
    return fields(field("name", &DNSRRset::Name, kind::dnsName), field("type", &DNSRRset::Type, kind::word), field("ttl", &DNSRRset::TTL),
                  field("changetype", &DNSRRset::ChangeType, kind::word, omitEmpty), field("records", &DNSRRset::Records, kind::items({}, kMaxRecordsPerSet)));
  }
};

// The answer of DNSCreateZone and DNSGetZone and the element of DNSListZones. Its own members name
// no kinds, unlike those of the requests; the nested sets bring theirs from DNSRRset.
struct DNSZone {
  std::string ID{};
  std::string Name{};
  std::string Kind{};
  // DNS serials are 32 bits wide and wrap, 4294967295 being followed by 0, so a smaller number
  // alone does not prove an older zone.
  std::uint32_t Serial = 0;
  // Left out of the encoded zone when empty, so a reader of that JSON cannot tell "no record sets"
  // from "record sets not supplied".
  std::vector<DNSRRset> RRsets{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("id", &DNSZone::ID), field("name", &DNSZone::Name), field("kind", &DNSZone::Kind),
                  field("serial", &DNSZone::Serial), field("rrsets", &DNSZone::RRsets, omitEmpty));
  }
};

// Carries no record sets, so the records of a new zone follow in a DNSPatchRecords call once the
// zone exists.
struct CreateZoneRequest {
  std::string Name{};
  std::string Kind{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("name", &CreateZoneRequest::Name, kind::dnsName), field("kind", &CreateZoneRequest::Kind, kind::word));
  }
};

// Wraps the list in an object, the form a PowerDNS zone patch has as well. The limit counts sets,
// not records: 2500 changed sets need three requests (1000 + 1000 + 500).
struct PatchRecordsRequest {
  std::vector<DNSRRset> RRsets{};
  static constexpr auto wireFields() { return wire::fields(wire::field("rrsets", &PatchRecordsRequest::RRsets, kind::items({}, kMaxRRsetsPerPatch))); }
};

struct DNSSECStatus {
  bool Enabled = false;
  // These belong in the parent zone, usually entered at the registrar. Until they are published
  // there, resolvers have no chain of trust to the zone, even when Enabled is true.
  std::vector<std::string> DSRecords{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("enabled", &DNSSECStatus::Enabled), field("ds_records", &DNSSECStatus::DSRecords));
  }
};

// One request switches signing on and off, so false has to travel as an explicit value. That is
// why the field must not be given omitEmpty.
struct DNSSetDNSSECRequest {
  bool Enabled = false;
  static constexpr auto wireFields() { return wire::fields(wire::field("enabled", &DNSSetDNSSECRequest::Enabled)); }
};

// Address and key of the server's PowerDNS HTTP API.
struct PDNSConfig {
  // Both members recur under the same names in ObtainWildcardSSLRequest, so the answer of
  // GetPDNSConfig can supply two of the arguments of ObtainWildcardSSL.
  std::string PDNSAPIURL{};
  std::string PDNSAPIKey{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("pdns_api_url", &PDNSConfig::PDNSAPIURL), field("pdns_api_key", &PDNSConfig::PDNSAPIKey));
  }
};

// Holds no DNS server access, which is what sets it apart from the wildcard request below.
struct ObtainSSLRequest {
  std::string Domain{};
  std::string Email{};  // the ACME account address
  // Further names besides Domain. The list may stay empty, and "aliases" is then missing from the
  // body.
  std::vector<std::string> Aliases{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("domain", &ObtainSSLRequest::Domain, kind::dnsName), field("email", &ObtainSSLRequest::Email, kind::personAddress),
                  field("aliases", &ObtainSSLRequest::Aliases, kind::dnsName, omitEmpty));
  }
};

// Let's Encrypt validates wildcard names only through a TXT record in DNS. The request therefore
// brings the API address, the key and the zone in which that record can be written.
struct ObtainWildcardSSLRequest {
  std::string Domain{};
  std::string Email{};
  std::string PDNSAPIURL{};
  std::string PDNSAPIKey{};
  // Kept apart from Domain because the two can differ: a certificate for "shop.example.com" may
  // need its TXT record in the zone "example.com".
  std::string ZoneName{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ObtainWildcardSSLRequest;
    return fields(field("domain", &R::Domain, kind::dnsName), field("email", &R::Email, kind::personAddress), field("pdns_api_url", &R::PDNSAPIURL, kind::url),
                  field("pdns_api_key", &R::PDNSAPIKey, kind::secret), field("zone_name", &R::ZoneName, kind::dnsName));
  }
};

struct ObtainWildcardSSLResponse {
  std::string Domain{};
  std::string Wildcard{};
  std::string CertPath{};
  std::string KeyPath{};
  // Text here, while CertInfo::ExpiresAt is a wire::Time, so the two can be compared only after
  // parsing this one.
  std::string Expiry{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ObtainWildcardSSLResponse;
    return fields(field("domain", &R::Domain), field("wildcard", &R::Wildcard), field("cert_path", &R::CertPath),
                  field("key_path", &R::KeyPath), field("expiry", &R::Expiry));
  }
};

struct RevokeSSLRequest {
  std::string Domain{};
  static constexpr auto wireFields() { return wire::fields(wire::field("domain", &RevokeSSLRequest::Domain, kind::dnsName)); }
};

// The certificate of a managed server's own panel or mail host ("service": "panel", "mail" or
// "both"; "mode": "letsencrypt" or "custom").
struct InstallServerSSLRequest {
  std::string Service{};
  std::string Hostname{};
  std::string Mode{};
  // Has no omitEmpty, so "email" is written in mode "custom" too.
  std::string Email{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = InstallServerSSLRequest;
    return fields(field("service", &R::Service, kind::word), field("hostname", &R::Hostname, kind::dnsName),
                  field("mode", &R::Mode, kind::word), field("email", &R::Email, kind::personAddress));
  }
};

// Mode "custom": the three PEM members, empty ones too.
struct InstallServerSSLCustomRequest : InstallServerSSLRequest {
  std::string CertPEM{};
  std::string KeyPEM{};
  std::string ChainPEM{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = InstallServerSSLCustomRequest;
    // Puts the four inherited fields before the three PEM fields, giving seven in one flat object.
    // A field added to the base request thus reaches this one without a change here. The inherited
    // member pointers work on the derived object as well.
    return std::tuple_cat(InstallServerSSLRequest::wireFields(),
                          fields(field("cert_pem", &R::CertPEM, kind::multiLine(256 * 1024)),
                                 field("key_pem", &R::KeyPEM, kind::multiLine(256 * 1024)),
                                 field("chain_pem", &R::ChainPEM, kind::multiLine(256 * 1024))));
  }
};

struct InstallCustomSSLRequest {
  std::string Domain{};
  std::string CertPEM{};
  std::string KeyPEM{};
  // Left out when empty, unlike the member of the same name in InstallServerSSLCustomRequest,
  // which is written in any case. Keep that difference when touching either list.
  std::string ChainPEM{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = InstallCustomSSLRequest;
    // Each PEM text has its own bound of 256 * 1024 = 262144, so the three together can reach
    // 786432.
    return fields(field("domain", &R::Domain, kind::dnsName), field("cert_pem", &R::CertPEM, kind::multiLine(256 * 1024)), field("key_pem", &R::KeyPEM, kind::multiLine(256 * 1024)),
                  field("chain_pem", &R::ChainPEM, kind::multiLine(256 * 1024), omitEmpty));
  }
};

// Describes a certificate by names, paths and dates and holds no PEM text; GetSSLCert returns
// that.
struct CertInfo {
  std::string Domain{};
  std::string CertType{};
  std::string CertPath{};
  std::string KeyPath{};
  std::vector<std::string> SANNames{};
  wire::Time ObtainedAt{};
  // Test for the zero time before working out the days left; otherwise a certificate without a
  // known expiry looks long expired.
  wire::Time ExpiresAt{};  // the zero time when the agent has none
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CertInfo;
    return fields(field("domain", &R::Domain), field("cert_type", &R::CertType), field("cert_path", &R::CertPath),
                  field("key_path", &R::KeyPath), field("san_names", &R::SANNames),
                  field("obtained_at", &R::ObtainedAt), field("expires_at", &R::ExpiresAt));
  }
};

// What GetSSLCert returns: the certificate and its key, PEM.
struct SSLCertPEM {
  std::string CertPEM{};
  // This is the private key itself, not a path as in CertInfo, so keep the value out of logs and
  // error texts.
  std::string KeyPEM{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("cert_pem", &SSLCertPEM::CertPEM), field("key_pem", &SSLCertPEM::KeyPEM));
  }
};

struct BackupSnapshot {
  // BackupBrowseRequest and BackupRestoreRequest name a snapshot by such an ID in their
  // SnapshotID.
  std::string ID{};
  // Plain text rather than a wire::Time. Parse it before ordering snapshots, since text order goes
  // wrong once UTC offsets differ.
  std::string Time{};
  std::string Hostname{};
  std::vector<std::string> Tags{};
  std::vector<std::string> Paths{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = BackupSnapshot;
    return fields(field("id", &R::ID), field("time", &R::Time), field("hostname", &R::Hostname),
                  field("tags", &R::Tags), field("paths", &R::Paths));
  }
};

// Says what to save, where to store it and with which password. No field has omitEmpty, so the
// storage members that Target does not use are written too, with their empty or zero values.
struct RunBackupRequest {
  std::string Scope{};
  std::vector<std::string> Usernames{};
  std::vector<std::string> Databases{};
  std::vector<std::string> MailDomains{};
  std::vector<std::string> SSLDomains{};
  std::string LinuxUsername{};
  std::uint64_t CustomerID = 0;  // 0 for backups of no customer
  int Retention = 0;
  std::string Target{};  // "local", "s3" or "ftp"
  std::string S3Bucket{};
  std::string S3Path{};
  std::string S3Endpoint{};
  std::string S3AccessKey{};
  std::string S3SecretKey{};
  std::string FTPHost{};
  std::string FTPUser{};
  std::string FTPPassword{};
  std::string FTPPath{};
  // A number here but text in TestBackupConnectionRequest, so a setting used for both calls has to
  // be converted: 21 there is "21".
  int FTPPort = 0;
  // Restic encrypts the repository with this password and cannot open it without one that the
  // repository knows. The listing, browsing and restoring requests therefore carry a password as
  // well.
  std::string ResticPassword{};
  bool IncludePanelState = false;
  bool IncludeNodeState = false;
  std::uint64_t NodeServerID = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RunBackupRequest;
    // Databases use kind::login and both domain lists kind::dnsName, as they do in
    // BackupRestoreRequest. Change the two structs together, or a name accepted for a backup may
    // be refused for its restore.
    return fields(field("scope", &R::Scope, kind::word), field("usernames", &R::Usernames, kind::login), field("databases", &R::Databases, kind::login),
                  field("mail_domains", &R::MailDomains, kind::dnsName), field("ssl_domains", &R::SSLDomains, kind::dnsName),
                  field("linux_username", &R::LinuxUsername, kind::login), field("customer_id", &R::CustomerID),
                  field("retention", &R::Retention), field("target", &R::Target, kind::word), field("s3_bucket", &R::S3Bucket, kind::line(255)),
                  field("s3_path", &R::S3Path, kind::line(1024)), field("s3_endpoint", &R::S3Endpoint, kind::line(2048)),
                  field("s3_access_key", &R::S3AccessKey, kind::secret), field("s3_secret_key", &R::S3SecretKey, kind::secret),
                  field("ftp_host", &R::FTPHost, kind::line(253)), field("ftp_user", &R::FTPUser, kind::line(255)),
                  field("ftp_password", &R::FTPPassword, kind::secret), field("ftp_path", &R::FTPPath, kind::line(1024)),
                  field("ftp_port", &R::FTPPort, kind::port), field("restic_password", &R::ResticPassword, kind::secret),
                  field("include_panel_state", &R::IncludePanelState),
                  field("include_node_state", &R::IncludeNodeState), field("node_server_id", &R::NodeServerID));
  }
};

struct RunBackupResponse {
  std::string SnapshotID{};
  std::int64_t SizeBytes = 0;
  std::string Log{};
  // Has the element type that BackupSnapshots returns, so code that shows a listing can take
  // either.
  std::vector<BackupSnapshot> CurrentSnapshots{};
  std::string PruneError{};  // empty when pruning worked
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RunBackupResponse;
    return fields(field("snapshot_id", &R::SnapshotID), field("size_bytes", &R::SizeBytes), field("log", &R::Log),
                  field("current_snapshots", &R::CurrentSnapshots), field("prune_error", &R::PruneError));
  }
};

// Locates and opens a repository. These members recur in BackupBrowseRequest and
// BackupRestoreRequest, so a new storage setting has to be added to all three. The repository's
// owner is not among them; the methods take it as the separate argument `user`.
struct BackupSnapshotsRequest {
  std::uint64_t CustomerID = 0;
  std::string Target{};
  std::string ResticPassword{};
  std::string S3Bucket{};
  std::string S3Path{};
  std::string S3Endpoint{};
  std::string S3AccessKey{};
  std::string S3SecretKey{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = BackupSnapshotsRequest;
    return fields(field("customer_id", &R::CustomerID), field("target", &R::Target, kind::word),
                  field("restic_password", &R::ResticPassword, kind::secret), field("s3_bucket", &R::S3Bucket, kind::line(255)),
                  field("s3_path", &R::S3Path, kind::line(1024)), field("s3_endpoint", &R::S3Endpoint, kind::line(2048)),
                  field("s3_access_key", &R::S3AccessKey, kind::secret), field("s3_secret_key", &R::S3SecretKey, kind::secret));
  }
};

struct BackupBrowseRequest {
  std::string SnapshotID{};
  std::string Path{};  // the directory inside the snapshot
  std::uint64_t CustomerID = 0;
  std::string Target{};
  std::string ResticPassword{};
  std::string S3Bucket{};
  std::string S3Path{};
  std::string S3Endpoint{};
  std::string S3AccessKey{};
  std::string S3SecretKey{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = BackupBrowseRequest;
    return fields(field("snapshot_id", &R::SnapshotID, kind::word), field("path", &R::Path, kind::filePath), field("customer_id", &R::CustomerID),
                  field("target", &R::Target, kind::word), field("restic_password", &R::ResticPassword, kind::secret),
                  field("s3_bucket", &R::S3Bucket, kind::line(255)), field("s3_path", &R::S3Path, kind::line(1024)), field("s3_endpoint", &R::S3Endpoint, kind::line(2048)),
                  field("s3_access_key", &R::S3AccessKey, kind::secret), field("s3_secret_key", &R::S3SecretKey, kind::secret));
  }
};

// Metadata only. Getting the content of an entry back takes a BackupRestore call.
struct BackupBrowseEntry {
  std::string Name{};
  std::string Path{};
  std::string Type{};
  // Signed 64 bits wide, so files above 4 GiB keep their true size.
  std::int64_t Size = 0;
  std::string Mtime{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = BackupBrowseEntry;
    return fields(field("name", &R::Name), field("path", &R::Path), field("type", &R::Type), field("size", &R::Size),
                  field("mtime", &R::Mtime));
  }
};

struct BackupRestoreRequest {
  std::string SnapshotID{};
  std::string Type{};
  // A plain string without omitEmpty, so "file_path" is written even when the caller fills only
  // FilePaths.
  std::string FilePath{};
  // Absent lists go as null; a present empty one as [].
  std::optional<std::vector<std::string>> FilePaths{};
  // To send [], assign std::vector<std::string>{}. Assigning a bare {} clears the optional, and
  // null is sent instead.
  std::optional<std::vector<std::string>> MailDomains{};
  std::optional<std::vector<std::string>> SSLDomains{};
  std::optional<std::vector<std::string>> SelectedDatabases{};
  std::string Target{};
  std::uint64_t CustomerID = 0;
  std::string ResticPassword{};
  std::string S3Bucket{};
  std::string S3Path{};
  std::string S3Endpoint{};
  std::string S3AccessKey{};
  std::string S3SecretKey{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = BackupRestoreRequest;
    return fields(field("snapshot_id", &R::SnapshotID, kind::word), field("type", &R::Type, kind::word), field("file_path", &R::FilePath, kind::filePath),
                  field("file_paths", &R::FilePaths, kind::filePath), field("mail_domains", &R::MailDomains, kind::dnsName),
                  field("ssl_domains", &R::SSLDomains, kind::dnsName), field("selected_databases", &R::SelectedDatabases, kind::login),
                  field("target", &R::Target, kind::word), field("customer_id", &R::CustomerID),
                  field("restic_password", &R::ResticPassword, kind::secret), field("s3_bucket", &R::S3Bucket, kind::line(255)),
                  field("s3_path", &R::S3Path, kind::line(1024)), field("s3_endpoint", &R::S3Endpoint, kind::line(2048)),
                  field("s3_access_key", &R::S3AccessKey, kind::secret), field("s3_secret_key", &R::S3SecretKey, kind::secret));
  }
};

struct BackupRestoreResponse {
  std::string SnapshotID{};
  std::string Type{};
  std::string Log{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("snapshot_id", &BackupRestoreResponse::SnapshotID), field("type", &BackupRestoreResponse::Type),
                  field("log", &BackupRestoreResponse::Log));
  }
};

// Every member but "target" is left out when empty.
struct TestBackupConnectionRequest {
  // There is no restic password in this request, so a passing test speaks for the storage and its
  // login, not for the password of the repository.
  std::string Target{};
  std::string S3Endpoint{};
  std::string S3Bucket{};
  std::string S3AccessKey{};
  std::string S3SecretKey{};
  std::string S3Path{};
  std::string FTPHost{};
  std::string FTPPort{};  // text here
  std::string FTPUser{};
  std::string FTPPassword{};
  std::string FTPPath{};
  // RunBackupRequest has no counterpart to this member.
  std::string LocalPath{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = TestBackupConnectionRequest;
    return fields(field("target", &R::Target, kind::word), field("s3_endpoint", &R::S3Endpoint, kind::line(2048), omitEmpty),
                  field("s3_bucket", &R::S3Bucket, kind::line(255), omitEmpty), field("s3_access_key", &R::S3AccessKey, kind::secret, omitEmpty),
                  field("s3_secret_key", &R::S3SecretKey, kind::secret, omitEmpty), field("s3_path", &R::S3Path, kind::line(1024), omitEmpty),
                  field("ftp_host", &R::FTPHost, kind::line(253), omitEmpty), field("ftp_port", &R::FTPPort, kind::word, omitEmpty),
                  field("ftp_user", &R::FTPUser, kind::line(255), omitEmpty), field("ftp_password", &R::FTPPassword, kind::secret, omitEmpty),
                  field("ftp_path", &R::FTPPath, kind::line(1024), omitEmpty), field("local_path", &R::LocalPath, kind::path, omitEmpty));
  }
};

// Typed calls without state of their own: the class has no data members, and each public method
// takes its cancel token first. Status reports only success or failure, Result adds the decoded
// answer.
class DNSOperations {
 public:
  Result<std::vector<DNSZone>> DNSListZones(const CancelToken& c) const;
  // Fails also when the zone exists.
  Result<DNSZone> DNSCreateZone(const CancelToken& c, std::string_view name, std::string_view kind) const;
  Result<DNSZone> DNSGetZone(const CancelToken& c, std::string_view zone) const;
  // The zone's record sets go with it. Read them with DNSGetZone first if they may be needed
  // again.
  Status DNSDeleteZone(const CancelToken& c, std::string_view zone) const;
  // Set ChangeType on each entry: an empty one is left out of the body, and the server is then not
  // told whether to replace or delete.
  Status DNSPatchRecords(const CancelToken& c, std::string_view zone, const std::vector<DNSRRset>& rrsets) const;
  Result<DNSSECStatus> DNSGetDNSSEC(const CancelToken& c, std::string_view zone) const;
  // Before switching off, have the DS records withdrawn from the parent zone and let their TTL run
  // out. While they are published, validating resolvers reject the unsigned answers.
  Status DNSSetDNSSEC(const CancelToken& c, std::string_view zone, bool enabled) const;
  // Returns raw JSON, with no struct to decode it, so callers look up the members and check their
  // types themselves.
  Result<boost::json::object> GetDNSSettings(const CancelToken& c) const;
  Result<PDNSConfig> GetPDNSConfig(const CancelToken& c) const;

  // Reports no paths or dates; GetCertInfo gives them afterwards. ObtainWildcardSSL returns them
  // in its own answer.
  Status ObtainSSL(const CancelToken& c, const ObtainSSLRequest& req) const;
  // The arguments follow the member order of ObtainWildcardSSLRequest. All five are string views,
  // so two swapped ones still compile.
  Result<ObtainWildcardSSLResponse> ObtainWildcardSSL(const CancelToken& c, std::string_view domain,
                                                      std::string_view email, std::string_view pdnsAPIURL,
                                                      std::string_view pdnsAPIKey, std::string_view zoneName) const;
  Status RevokeSSL(const CancelToken& c, const RevokeSSLRequest& req) const;
  Status InstallCustomSSL(const CancelToken& c, const InstallCustomSSLRequest& req) const;
  Status InstallServerSSL(const CancelToken& c, const InstallServerSSLRequest& req) const;
  // The overload is chosen by the static type. A custom request passed through a reference to
  // InstallServerSSLRequest picks the four-field version above, and the PEM texts are not sent.
  Status InstallServerSSL(const CancelToken& c, const InstallServerSSLCustomRequest& req) const;
  Result<CertInfo> GetCertInfo(const CancelToken& c, std::string_view domain) const;
  Result<std::vector<CertInfo>> ListCerts(const CancelToken& c) const;
  Result<SSLCertPEM> GetSSLCert(const CancelToken& c, std::string_view domain) const;

  // A failed prune is still success: see "prune_error".
  Result<RunBackupResponse> RunBackup(const CancelToken& c, const RunBackupRequest& req) const;
  // `user` names the repository's owner: a customer's Linux user, or "server".
  Result<std::vector<BackupSnapshot>> BackupSnapshots(const CancelToken& c, std::string_view user,
                                                      std::uint64_t customerID, std::string_view target,
                                                      std::string_view resticPassword, std::string_view s3Bucket,
                                                      std::string_view s3Path, std::string_view s3Endpoint,
                                                      std::string_view s3AccessKey,
                                                      std::string_view s3SecretKey) const;
  // The owner stands beside the request because BackupBrowseRequest has no member for it;
  // BackupRestore does the same.
  Result<std::vector<BackupBrowseEntry>> BackupBrowse(const CancelToken& c, std::string_view user,
                                                      const BackupBrowseRequest& req) const;
  Result<BackupRestoreResponse> BackupRestore(const CancelToken& c, std::string_view user,
                                              const BackupRestoreRequest& req) const;
  Status TestBackupConnection(const CancelToken& c, const TestBackupConnectionRequest& req) const;

 private:
  // Gives the methods the Client whose connection they use.
  const Client& self() const;
};

}  // namespace hd::agent
