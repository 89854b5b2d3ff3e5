/*
 * Sends DNS zone, certificate and backup operations to the agent as HTTP requests, nearly all in
 * one ops::exec or ops::fetch call. Operations that can alter a zone hold their result, call
 * noteZoneChange and only then return, whatever the outcome. Backup runs, snapshot listings,
 * browsing and restores first pass their record through checkRepositoryFields, so a refused
 * repository setting never reaches the agent. Work that may take long asks for the Long time-out
 * class; the rest keeps the default Short one.
 */
#include "agent/ops_dns.hpp"

#include "agent/dns_zone_list.hpp"
#include "agent/ops_call.hpp"
#include "agent/repository_fields.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// Valid only on an object that is part of a Client, as the cast itself checks nothing.
const Client& DNSOperations::self() const { return static_cast<const Client&>(*this); }

Result<std::vector<DNSZone>> DNSOperations::DNSListZones(const CancelToken& c) const {
  return ops::fetch<std::vector<DNSZone>>(self(), c, "GET", path("/api/v1/dns/zones"));
}

Result<DNSZone> DNSOperations::DNSCreateZone(const CancelToken& c, std::string_view name, std::string_view kind) const {
  auto done = ops::fetch<DNSZone>(self(), c, "POST", path("/api/v1/dns/zones"),
                                  CreateZoneRequest{std::string(name), std::string(kind)});
  // Runs before `done` is examined, so after an error too: a request that timed out here may still
  // have created the zone on the agent.
  noteZoneChange();
  return done;
}

Result<DNSZone> DNSOperations::DNSGetZone(const CancelToken& c, std::string_view zone) const {
  return ops::fetch<DNSZone>(self(), c, "GET", path("/api/v1/dns/zones/{zone}", {zone}));
}

Status DNSOperations::DNSDeleteZone(const CancelToken& c, std::string_view zone) const {
  // The result is kept in a variable so that the change is noted after the request has ended, not
  // before it; returning the call directly would skip the note.
  auto done = ops::exec(self(), c, "DELETE", path("/api/v1/dns/zones/{zone}", {zone}));
  noteZoneChange();
  return done;
}

Status DNSOperations::DNSPatchRecords(const CancelToken& c, std::string_view zone,
                                      const std::vector<DNSRRset>& rrsets) const {
  // All record sets go in one PATCH, so a call with ten sets makes one request and notes one
  // change.
  auto done = ops::exec(self(), c, "PATCH", path("/api/v1/dns/zones/{zone}/records", {zone}), PatchRecordsRequest{rrsets});
  noteZoneChange();
  return done;
}

Result<DNSSECStatus> DNSOperations::DNSGetDNSSEC(const CancelToken& c, std::string_view zone) const {
  return ops::fetch<DNSSECStatus>(self(), c, "GET", path("/api/v1/dns/zones/{zone}/dnssec", {zone}));
}

Status DNSOperations::DNSSetDNSSEC(const CancelToken& c, std::string_view zone, bool enabled) const {
  // One PUT serves both directions: `enabled` true turns signing on, false turns it off, and
  // either counts as a zone change.
  auto done = ops::exec(self(), c, "PUT", path("/api/v1/dns/zones/{zone}/dnssec", {zone}), DNSSetDNSSECRequest{enabled});
  noteZoneChange();
  return done;
}

Result<boost::json::object> DNSOperations::GetDNSSettings(const CancelToken& c) const {
  // Returned as a bare JSON object, so the caller has to look up keys and check value types
  // itself. Null or missing "data" gives an empty object.
  return ops::fetch<boost::json::object>(self(), c, "GET", path("/api/v1/dns/settings"));
}

Result<PDNSConfig> DNSOperations::GetPDNSConfig(const CancelToken& c) const {
  return ops::fetch<PDNSConfig>(self(), c, "GET", path("/api/v1/dns/pdns-config"));
}

Status DNSOperations::ObtainSSL(const CancelToken& c, const ObtainSSLRequest& req) const {
  // Long because a certificate authority has to answer before the agent can; revoking and
  // installing below stay on Short.
  return ops::exec(self(), c, "POST", path("/api/v1/ssl/obtain"), req, ops::Long);
}

Result<ObtainWildcardSSLResponse> DNSOperations::ObtainWildcardSSL(const CancelToken& c, std::string_view domain,
                                                                   std::string_view email, std::string_view pdnsAPIURL,
                                                                   std::string_view pdnsAPIKey,
                                                                   std::string_view zoneName) const {
  // Five strings filled by position, so their order must match the record's declaration; a mix-up
  // of URL and key would compile.
  ObtainWildcardSSLRequest req{std::string(domain), std::string(email), std::string(pdnsAPIURL),
                               std::string(pdnsAPIKey), std::string(zoneName)};
  auto done = ops::fetch<ObtainWildcardSSLResponse>(self(), c, "POST", path("/api/v1/ssl/obtain-wildcard"), req, ops::Long);
  // Wildcard names are proven through DNS records, so an order can touch the zone even when it
  // fails in the end. That is why this is noted here but not in ObtainSSL.
  noteZoneChange();
  return done;
}

Status DNSOperations::RevokeSSL(const CancelToken& c, const RevokeSSLRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/ssl/revoke"), req);
}

Status DNSOperations::InstallCustomSSL(const CancelToken& c, const InstallCustomSSLRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/ssl/install-custom"), req);
}

Status DNSOperations::InstallServerSSL(const CancelToken& c, const InstallServerSSLRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/ssl/install-server"), req);
}

// Posts to the same endpoint as the overload above; the type of the record alone decides which
// members the body has.
Status DNSOperations::InstallServerSSL(const CancelToken& c, const InstallServerSSLCustomRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/ssl/install-server"), req);
}

Result<CertInfo> DNSOperations::GetCertInfo(const CancelToken& c, std::string_view domain) const {
  // The domain sits in the middle of the path: "example.com" gives /api/v1/ssl/example.com/info.
  return ops::fetch<CertInfo>(self(), c, "GET", path("/api/v1/ssl/{domain}/info", {domain}));
}

Result<std::vector<CertInfo>> DNSOperations::ListCerts(const CancelToken& c) const {
  return ops::fetch<std::vector<CertInfo>>(self(), c, "GET", path("/api/v1/ssl/list"));
}

Result<SSLCertPEM> DNSOperations::GetSSLCert(const CancelToken& c, std::string_view domain) const {
  return ops::fetch<SSLCertPEM>(self(), c, "GET", path("/api/v1/ssl/{domain}/cert", {domain}));
}

// Encodes the record itself instead of leaving that to fetch, because its empty lists must be
// rewritten in the JSON. encodeChecked applies the kind checks at this point, while the record
// still has its kinds; the plain JSON value sent later carries none.
Result<RunBackupResponse> DNSOperations::RunBackup(const CancelToken& c, const RunBackupRequest& req) const {
  if (auto st = checkRepositoryFields(req); !st) return std::unexpected(st.error());
  // Agents take an empty list as null.
  auto body = ops::encodeChecked(req);
  if (!body) return std::unexpected(body.error());
  // Only a key that is present and holds an empty array is changed: "usernames":[] becomes null,
  // "databases":["shop"] stays, and an absent key is not added. `list` points into the body, so
  // the assignment edits it in place.
  for (std::string_view key : {"usernames", "databases", "mail_domains", "ssl_domains"})
    if (auto* list = body->as_object().if_contains(key); list && list->is_array() && list->as_array().empty())
      *list = nullptr;
  return ops::fetch<RunBackupResponse>(self(), c, "POST", path("/api/v1/backup/run"), *body, ops::Long);
}

Result<std::vector<BackupSnapshot>> DNSOperations::BackupSnapshots(
    const CancelToken& c, std::string_view user, std::uint64_t customerID, std::string_view target,
    std::string_view resticPassword, std::string_view s3Bucket, std::string_view s3Path, std::string_view s3Endpoint,
    std::string_view s3AccessKey, std::string_view s3SecretKey) const {
  // Filled by position, with customerID first. `user` is not among the values, since it goes into
  // the path.
  BackupSnapshotsRequest req{customerID,          std::string(target),     std::string(resticPassword),
                             std::string(s3Bucket), std::string(s3Path),   std::string(s3Endpoint),
                             std::string(s3AccessKey), std::string(s3SecretKey)};
  // The check works on a record, so the loose arguments have to be gathered into `req` before it.
  if (auto st = checkRepositoryFields(req); !st) return std::unexpected(st.error());
  // An answer with null "data" comes back as an empty list, the same as a repository without
  // snapshots.
  return ops::fetch<std::vector<BackupSnapshot>>(self(), c, "POST", path("/api/v1/backup/{user}/snapshots", {user}),
                                                 req, ops::Long);
}

Result<std::vector<BackupBrowseEntry>> DNSOperations::BackupBrowse(const CancelToken& c, std::string_view user,
                                                                   const BackupBrowseRequest& req) const {
  // A Status can't be returned as a Result, so its error is wrapped anew; the caller gets the
  // refusal and no request is made.
  if (auto st = checkRepositoryFields(req); !st) return std::unexpected(st.error());
  return ops::fetch<std::vector<BackupBrowseEntry>>(self(), c, "POST", path("/api/v1/backup/{user}/browse", {user}),
                                                    req, ops::Long);
}

Result<BackupRestoreResponse> DNSOperations::BackupRestore(const CancelToken& c, std::string_view user,
                                                           const BackupRestoreRequest& req) const {
  // Has to come before the request: once the agent has begun a restore, refusing the settings
  // would be too late.
  if (auto st = checkRepositoryFields(req); !st) return std::unexpected(st.error());
  return ops::fetch<BackupRestoreResponse>(self(), c, "POST", path("/api/v1/backup/{user}/restore", {user}), req,
                                           ops::Long);
}

Status DNSOperations::TestBackupConnection(const CancelToken& c, const TestBackupConnectionRequest& req) const {
  // The outcome is the Status alone; whatever the agent writes into a successful answer is not
  // read.
  return ops::exec(self(), c, "POST", path("/api/v1/backup/test"), req);
}

}  // namespace hd::agent
