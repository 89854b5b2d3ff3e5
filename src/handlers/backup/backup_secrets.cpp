/*
 * Works out where a backup schedule's data goes and which secrets go with it. The parsing helpers
 * reduce a written FTP host or S3 endpoint to its host and port; the checks on customer hosts and
 * the admin/customer marks rest on them. BackupSecrets holds the field key and the signing secret:
 * fillTarget opens a schedule's own secrets, compares its fields with the "backup_" settings and
 * swaps in the panel's target as a whole where they agree. customerTargetRefusal judges that
 * filled target, so it runs after fillTarget. repositoryOf uses the same fill, so repositoryMates
 * groups schedules by the location they really reach, not by the fields they store.
 */
#include "handlers/backup/backup_secrets.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/context.hpp"
#include "http/ip.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"
#include "services/http_client.hpp"

namespace hd::handlers {

namespace {

constexpr std::size_t kRepoKeyBytes = 32;
constexpr std::int64_t kDefaultFTPPort = 21;

// A missing key and an empty value give the same empty text, so the callers treat a setting that
// was never written like one that was cleared.
std::string secretsSetting(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// "backup_ftp_port" as a port; nullopt when it is not one.
std::optional<std::int64_t> settingPort(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars skips no blanks and takes no "+", and the end check refuses trailing text: "21"
  // gives 21, while "21x" stops at the "x" and is refused. "-1" parses but fails the range, and a
  // number too large for 64 bits sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

// The casts matter: isalpha and isalnum are undefined for negative values, which a plain char
// above 0x7f can have.
bool targetIsScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
  });
}

bool targetIsPort(std::string_view text) { return settingPort(text).has_value(); }

// The host of an FTP host or S3 endpoint as written; nullopt for text that names no host or
// that another reader may take for another host: blanks and control characters, a backslash
// anywhere (URL readers of browsers' kind take it for "/": "https://127.0.0.1\@public.example"
// is 127.0.0.1 to them), "://" after anything but a scheme, a port that is not a number, and a
// host name of other characters than letters, digits, "-", "_" and ".".
std::optional<std::string> targetHostOf(std::string_view text) {
  // The cast keeps bytes above 0x7f from comparing as negative where char is signed, which would
  // make them count as control characters here.
  for (char ch : text)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f || ch == '\\') return std::nullopt;
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    if (!targetIsScheme(text.substr(0, scheme))) return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  // The last "@" ends the user part, so "user@x@host" gives "host".
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // Brackets must hold an address. For "[::1]:21" the part inside is "::1", the port becomes
    // ":21" and the text kept is "[::1]", brackets included; targetNamesInnerAddress strips them
    // again before it parses.
    if (close == std::string_view::npos || !http::ParseIP(text.substr(1, close - 1))) return std::nullopt;
    port = text.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    text = text.substr(0, close + 1);
  } else if (http::ParseIP(text)) {
    // a bare IPv6 address: its colons are no port
  } else {
    // The port keeps its leading colon until the check below, which tells "host" (no port,
    // accepted) from "host:" (an empty port, refused).
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
      port = text.substr(colon);
      text = text.substr(0, colon);
    }
    const bool nameChars = std::all_of(text.begin(), text.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
    });
    if (!nameChars) return std::nullopt;
  }
  if (!port.empty() && !targetIsPort(port.substr(1))) return std::nullopt;
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The port after a host ("host:port", "[v6]:port"; a bare IPv6 address has none), as
// written; nullopt when there is none.
std::optional<std::string_view> targetPortText(std::string_view text) {
  // Splits the text in the same order as targetHostOf (scheme, path, user) but does not judge the
  // scheme or the host. The result is a view into the caller's text and lives no longer than that
  // text does.
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(close + 2);
  }
  // A bare IPv6 address has no port; in anything else all after the first ":" must be one
  // ("host:1:99999" is no port 1).
  auto colon = text.find(':');
  // The address test keeps "::1" from being read as an empty host with the port ":1".
  if (colon == std::string_view::npos || http::ParseIP(text)) return std::nullopt;
  return text.substr(colon + 1);
}

// Whether `text` names an address IsPublicAddress refuses ("10.0.0.5", "[fd00::1]:21",
// "ftp://10.1/x"); a name is none.
bool targetNamesInnerAddress(std::string_view text) {
  // Looks at the written text only: text that targetHostOf refuses gives false, just as a public
  // address does, so false does not mean that the host is public.
  auto host = targetHostOf(text);
  if (!host) return false;
  std::string_view h = *host;
  if (h.starts_with('[')) h = h.substr(1, h.size() - 2);
  auto ip = http::ParseIP(h);
  if (!ip) ip = services::URLHostLiteral("http://" + *host + "/");
  return ip && !services::IsPublicAddress(*ip);
}

}  // namespace

bool targetPortFits(std::string_view text) {
  auto port = targetPortText(text);
  // No port at all passes: "host" fits, while "host:0" and "host:70000" do not.
  return !port || targetIsPort(*port);
}

bool customerTargetHostAllowed(const CancelToken& cancel, std::string_view text) {
  auto host = targetHostOf(text);
  // Text without a usable host fails before the reachability check is made, so nothing is resolved
  // for it.
  return host && !services::HostReachesNonPublic(cancel, *host, {.strict = true});
}

bool targetHostSetByAdmin(std::string_view setBy, std::string_view host) {
  if (setBy == kHostSetByAdmin) return true;
  if (setBy == kHostSetByCustomer) return false;
  return targetNamesInnerAddress(host);
}

// The mark is judged against the host stored in the schedule, the reachability against the host in
// `t`. Both are the same text here, since a target with `panels` unset carries the schedule's own
// fields. The reachability check stands last in each condition because it may have to resolve a
// name; an empty host is not judged.
std::optional<std::string> customerTargetRefusal(const CancelToken& cancel, const models::BackupSchedule& s,
                                                 const BackupTarget& t) {
  if (!s.CustomerID || t.panels) return std::nullopt;
  // Checked again at every run: a name that was public when it was set may point inside by
  // now. A host an administrator set is the administrator's choice, inside or not.
  if (s.Target == "ftp" && !t.FTPHost.empty() && !targetHostSetByAdmin(s.FTPHostSetBy, s.FTPHost) &&
      !customerTargetHostAllowed(cancel, t.FTPHost))
    return std::string("ftp_host no longer points at a public address");
  if (s.Target == "s3" && !t.S3Endpoint.empty() && !targetHostSetByAdmin(s.S3EndpointSetBy, s.S3Endpoint) &&
      !customerTargetHostAllowed(cancel, t.S3Endpoint))
    return std::string("s3_endpoint no longer points at a public address");
  return std::nullopt;
}

Result<std::int64_t> markStoredTargetHosts(db::Session& db) {
  auto rows = db.queryRecords<models::BackupSchedule>(
      "SELECT id, ftp_host, s3_endpoint, ftp_host_set_by, s3_endpoint_set_by FROM backup_schedules "
      "WHERE COALESCE(ftp_host_set_by, '') = '' OR COALESCE(s3_endpoint_set_by, '') = '' ORDER BY id");
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return 0;
  // The three lists run in parallel: unnest pairs them by position, so every row must add one
  // entry to each. A row with just one mark missing still gets both values computed, and the
  // COALESCE in the UPDATE keeps the mark that is already there. An empty host is marked the
  // customer's, so a marked row is not selected again.
  std::vector<std::uint64_t> ids;
  std::vector<std::string> ftp, s3;
  auto mark = [](std::string_view setBy, std::string_view host) {
    return std::string(targetHostSetByAdmin(setBy, host) ? kHostSetByAdmin : kHostSetByCustomer);
  };
  for (const auto& r : *rows) {
    ids.push_back(r.ID);
    ftp.push_back(mark(r.FTPHostSetBy, r.FTPHost));
    s3.push_back(mark(r.S3EndpointSetBy, r.S3Endpoint));
  }
  // A mark a route wrote meanwhile stays.
  return db.exec(
      "UPDATE backup_schedules b SET ftp_host_set_by = COALESCE(NULLIF(b.ftp_host_set_by, ''), v.ftp), "
      "s3_endpoint_set_by = COALESCE(NULLIF(b.s3_endpoint_set_by, ''), v.s3) "
      "FROM unnest($1::bigint[], $2::text[], $3::text[]) AS v(id, ftp, s3) WHERE b.id = v.id",
      {db::idArray(ids), db::textArray(ftp), db::textArray(s3)});
}

// Customer 42 is keyed over "restic:42" and a schedule without a customer over "restic:0". The
// exact text matters: another number format would give another password, and existing repositories
// would no longer open.
std::string deriveResticPassword(std::string_view secret, std::uint64_t customerID) {
  return crypto::hexEncode(crypto::hmacSHA256(secret, fmt::format("{}{}", kRepoPasswordLabel, customerID)));
}

std::map<std::string, std::string> loadBackupGlobals(db::Session& db) {
  std::map<std::string, std::string> out;
  // A failed read is not reported: the callers get an empty map, which looks like a panel with no
  // backup settings.
  if (auto rows = db.list<models::PanelSetting>(db::where("\"key\" LIKE $1", "backup_%")))
    for (auto& r : *rows) out[std::move(r.Key)] = std::move(r.Value);
  return out;
}

Result<std::string> customerRepoUser(db::Session& db, std::uint64_t customerID) {
  // An id above INT64_MAX does not fit a signed 64-bit column, so it is answered as not found
  // without a query.
  if (customerID > static_cast<std::uint64_t>(INT64_MAX)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  // The customer is read first so that an unknown id ends as not found instead of getting a
  // made-up "web<id>" name.
  auto cust = db.find<models::Customer>(customerID);
  if (!cust) return std::unexpected(cust.error());
  auto site = db.first<models::Site>(db::where("customer_id = $1", customerID).orderBy("id"));
  if (site) return site->LinuxUsername;
  // The fallback name is for a customer without sites only. Any other read error is passed on,
  // since falling back then could name a different user than the site's.
  if (!site.error().is(db::kNotFound)) return std::unexpected(site.error());
  return fmt::format("web{}", customerID);
}

std::optional<std::string> resolveCustomerUsername(http::Context& c, db::Session& db, std::uint64_t customerID) {
  auto name = customerRepoUser(db, customerID);
  if (name) return *name;
  // The caller sees the same 404 for both failures; a failure other than not found is told apart
  // in the log alone.
  if (!name.error().is(db::kNotFound)) log::error("backup: customer lookup failed", {{"customer_id", customerID}, {"error", name.error()}});
  backupRefuse(c, 404, "customer not found", "Not Found");
  return std::nullopt;
}

Result<std::string> BackupSecrets::generateRepoKey() const {
  if (key_.empty()) return fail("encryption key not configured");
  auto raw = crypto::randomBytes(kRepoKeyBytes);
  if (!raw) return failWrap("generate random key", raw.error());
  // The hex text is what gets sealed, not the raw bytes, because resticPassword hands out the
  // opened value unchanged as the password.
  auto sealed = crypto::Encrypt(key_, crypto::hexEncode(*raw));
  if (!sealed) return failWrap("encrypt repo key", sealed.error());
  return *sealed;
}

Result<std::string> BackupSecrets::resticPassword(const models::BackupSchedule& s, PasswordRule rule) const {
  // A key that does not open (the signing secret changed) falls silently to the derivation.
  if (!s.RepoKeyEnc.empty() && !key_.empty())
    if (auto plain = crypto::Decrypt(key_, s.RepoKeyEnc)) return *plain;
  // Comes before the check of the signing secret, so a worker gets this error for a server-wide
  // schedule even when a secret to derive from exists. Past this point a missing customer id means
  // the routes' rule, and the derivation uses 0.
  if (rule == PasswordRule::Worker && !s.CustomerID)
    return failf("server-wide schedule {} has no RepoKeyEnc; cannot derive restic password", s.ID);
  if (secret_.empty())
    return failf("no encryption key and no JWT_SECRET configured — cannot derive restic password for schedule {}", s.ID);
  return deriveResticPassword(secret_, s.CustomerID.value_or(0));
}

std::string BackupSecrets::seal(std::string_view plain, std::string_view warning) const {
  if (plain.empty() || key_.empty()) return {};
  auto sealed = crypto::Encrypt(key_, plain);
  if (sealed) return *sealed;
  log::warn(warning, {{"error", sealed.error()}});
  return {};
}

std::string BackupSecrets::encryptS3SecretKey(std::string_view plain) const {
  return seal(plain, "could not encrypt S3 secret key");
}

std::string BackupSecrets::encryptFTPPassword(std::string_view plain) const {
  return seal(plain, "could not encrypt FTP password");
}

// S3 keys have no clear fallback column, so a value that does not open gives empty text.
// usesPanelTarget relies on that to tell an unreadable secret from one that matches the panel's.
std::string BackupSecrets::resolveS3SecretKey(const models::BackupSchedule& s) const {
  if (s.S3SecretKeyEnc.empty() || key_.empty()) return {};
  auto plain = crypto::Decrypt(key_, s.S3SecretKeyEnc);
  return plain ? *plain : std::string();
}

std::string BackupSecrets::resolveFTPPassword(const models::BackupSchedule& s, PasswordRule rule) const {
  // Without a field key this block is skipped, so the legacy column is used with no warning.
  if (!s.FTPPasswordEnc.empty() && !key_.empty()) {
    if (auto plain = crypto::Decrypt(key_, s.FTPPasswordEnc)) return *plain;
    log::warn(rule == PasswordRule::Worker ? "failed to decrypt FTPPasswordEnc in worker; falling back to legacy field"
                                           : "failed to decrypt FTPPasswordEnc; falling back to legacy field",
              {{"schedule_id", s.ID}});
  }
  return s.FTPPassword;
}

std::string BackupSecrets::decryptGlobalSetting(std::string_view stored) const {
  // Without a key nothing can be opened, so even a sealed value comes back in its stored form.
  if (key_.empty()) return std::string(stored);
  return openSetting(key_, stored);
}

// One differing field is enough to give false: with the panel's bucket "main", a schedule that
// sets only the bucket "other" is on its own target, and its remaining fields stay empty. `own`
// must already hold the opened secrets, because the sealed texts cannot be compared with the
// panel's.
bool BackupSecrets::usesPanelTarget(const models::BackupSchedule& s, const BackupTarget& own,
                                    const std::map<std::string, std::string>& g) const {
  // A field the schedule sets names the panel's target only when it is the panel's value.
  auto same = [&](const std::string& mine, const char* key, bool sealed) {
    // An empty field makes no choice of its own, so it agrees with whatever the panel has.
    if (mine.empty()) return true;
    auto v = secretsSetting(g, key);
    return mine == (sealed ? decryptGlobalSetting(v) : v);
  };
  // A secret of its own that does not open is no proof of the panel's.
  auto sameSecret = [&](const std::string& opened, const char* key) {
    return !opened.empty() && opened == decryptGlobalSetting(secretsSetting(g, key));
  };
  if (s.Target == "s3") {
    const bool secretSame = s.S3SecretKeyEnc.empty() || sameSecret(own.S3SecretKey, "backup_s3_secret_key");
    return secretSame && same(s.S3Endpoint, "backup_s3_endpoint", false) &&
           same(s.S3Bucket, "backup_s3_bucket", false) && same(s.S3Path, "backup_s3_path", false) &&
           same(s.S3AccessKey, "backup_s3_access_key", true);
  }
  if (s.Target == "ftp") {
    // Either column counts as a password of its own. When the sealed one does not open and the
    // clear one is empty, the opened text is empty and sameSecret says no.
    const bool ownPassword = !s.FTPPasswordEnc.empty() || !s.FTPPassword.empty();
    const bool passwordSame = !ownPassword || sameSecret(own.FTPPassword, "backup_ftp_password");
    // The port is a field like the others: 21 is what a creation without one stores, and
    // the panel's port is 21 when its setting names none.
    const auto panelPort = settingPort(secretsSetting(g, "backup_ftp_port")).value_or(kDefaultFTPPort);
    // With a panel port of 2121, a schedule's 0, 21 and 2121 all agree, while 990 makes the target
    // the schedule's own.
    const bool portSame = s.FTPPort == 0 || s.FTPPort == kDefaultFTPPort || s.FTPPort == panelPort;
    return passwordSame && portSame && same(s.FTPHost, "backup_ftp_host", false) &&
           same(s.FTPUser, "backup_ftp_user", false) && same(s.FTPPath, "backup_ftp_path", false);
  }
  return false;
}

BackupTarget BackupSecrets::fillTarget(const models::BackupSchedule& s, const std::map<std::string, std::string>& g,
                                       TargetFill fill, PasswordRule rule) const {
  // The schedule's own fields go in first since usesPanelTarget reads the opened secrets from `t`.
  // If the panel's target applies, every field of that group but the FTP port is overwritten, even
  // with an empty setting, so the two sources do not mix.
  BackupTarget t;
  t.S3Endpoint = s.S3Endpoint;
  t.S3Bucket = s.S3Bucket;
  t.S3Path = s.S3Path;
  t.S3AccessKey = s.S3AccessKey;
  t.S3SecretKey = resolveS3SecretKey(s);
  t.FTPHost = s.FTPHost;
  t.FTPUser = s.FTPUser;
  t.FTPPassword = resolveFTPPassword(s, rule);
  t.FTPPath = s.FTPPath;
  t.FTPPort = s.FTPPort;
  // The panel's target goes out only as a whole: a schedule naming any field of its own
  // (a host, bucket, path or port of its choice) gets none of the panel's credentials.
  if (s.Target == "s3" && usesPanelTarget(s, t, g)) {
    t.panels = true;
    t.S3Endpoint = secretsSetting(g, "backup_s3_endpoint");
    t.S3Bucket = secretsSetting(g, "backup_s3_bucket");
    t.S3Path = secretsSetting(g, "backup_s3_path");
    t.S3AccessKey = decryptGlobalSetting(secretsSetting(g, "backup_s3_access_key"));
    t.S3SecretKey = decryptGlobalSetting(secretsSetting(g, "backup_s3_secret_key"));
  } else if (s.Target == "ftp" && fill == TargetFill::S3AndFTP && usesPanelTarget(s, t, g)) {
    t.panels = true;
    t.FTPHost = secretsSetting(g, "backup_ftp_host");
    t.FTPUser = secretsSetting(g, "backup_ftp_user");
    t.FTPPassword = decryptGlobalSetting(secretsSetting(g, "backup_ftp_password"));
    t.FTPPath = secretsSetting(g, "backup_ftp_path");
    // Without a usable panel port the schedule's own stays, which can then be only 0 or 21, as
    // usesPanelTarget let no other through.
    if (auto port = settingPort(secretsSetting(g, "backup_ftp_port"))) t.FTPPort = *port;
  }
  return t;
}

// Port, user and credentials are no part of the address. A schedule that leaves its S3 fields
// empty and one of the same customer that spells out the panel's values get equal addresses, since
// both are filled from the settings.
RepositoryAddress BackupSecrets::repositoryOf(const models::BackupSchedule& s,
                                              const std::map<std::string, std::string>& g) const {
  RepositoryAddress a;
  a.customerID = s.CustomerID.value_or(0);
  a.target = s.Target.empty() ? "local" : s.Target;
  // Any other target is told apart by customer and target name alone, and no secret is opened for
  // it.
  if (a.target != "s3" && a.target != "ftp") return a;
  auto t = fillTarget(s, g, TargetFill::S3AndFTP, PasswordRule::Routes);
  if (a.target == "s3") {
    a.host = t.S3Endpoint;
    a.bucket = t.S3Bucket;
    a.path = t.S3Path;
  } else {
    a.host = t.FTPHost;
    a.path = t.FTPPath;
  }
  return a;
}

// The two-key form of the lock takes 32-bit integers, hence the remainder. Ids that differ by
// 2147483647 share a lock, which costs some waiting but does not weaken the exclusion. The lock is
// freed at commit or rollback, so the reads and writes it protects belong in the same transaction.
Status lockScheduleRepositories(db::Session& tx, std::optional<std::uint64_t> customerID) {
  auto r = tx.exec("SELECT pg_advisory_xact_lock(4708, $1::int)",
                   {db::toValue(static_cast<std::int64_t>(customerID.value_or(0) % INT_MAX))});
  if (!r) return std::unexpected(r.error());
  return ok();
}

Result<std::vector<models::BackupSchedule>> repositoryMates(db::Session& db, const BackupSecrets& secrets,
                                                            const models::BackupSchedule& s,
                                                            const std::map<std::string, std::string>& globals) {
  // Two queries are needed because "customer_id = NULL" matches no row in SQL. The id breaks ties
  // between equal creation times, so the order is stable.
  auto rows = s.CustomerID ? db.list<models::BackupSchedule>(
                                 db::where("customer_id = $1 AND id <> $2", *s.CustomerID, s.ID).orderBy("created_at, id"))
                           : db.list<models::BackupSchedule>(
                                 db::where("customer_id IS NULL AND id <> $1", s.ID).orderBy("created_at, id"));
  if (!rows) return std::unexpected(rows.error());
  // The addresses are compared here and not in the query, since a row's real location depends on
  // the panel's settings and on opened secrets. `globals` must be the same map for both sides, or
  // schedules on the panel's target would not match.
  const auto here = secrets.repositoryOf(s, globals);
  std::vector<models::BackupSchedule> out;
  for (auto& r : *rows)
    if (secrets.repositoryOf(r, globals) == here) out.push_back(std::move(r));
  return out;
}

}  // namespace hd::handlers
