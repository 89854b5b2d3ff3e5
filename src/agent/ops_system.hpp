// Agent operations on a managed server as a whole: metrics, services, logs, repair,
// orphaned users, commands and file sync, roles, versions and updates, reboot, host name
// and time zone, web-server and SSH settings, the panel's nginx site, firewall, fail2ban,
// the security audit, and the recovery endpoints.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

// ApplyRoles fills these members by position. They are all strings, so reordering them would still
// compile but send values under the wrong names.
struct ApplyRolesRequest {
  std::string Roles{};  // the server's comma-separated role list
  std::string Webserver{};
  std::string MailHostname{};
  // Pairs each JSON name with its member, the pattern the other structs here follow too. A kind
  // says what text a member may hold, and omitEmpty leaves the member out of the body when it is
  // empty. A member that isn't listed here takes no part in the JSON, so a new one has to be added
  // in both places.
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ApplyRolesRequest;
    return fields(field("roles", &R::Roles, kind::word), field("webserver", &R::Webserver, kind::word, omitEmpty),
                  field("mail_hostname", &R::MailHostname, kind::dnsName, omitEmpty));
  }
};

// Sent as text written a name at a time (`knownUsernamesText`): a server's every site's name.
struct ListOrphansRequest {
  std::vector<std::string> KnownUsernames{};
  static constexpr auto wireFields() {
    // The kind applies to the names in the list, and this is also the description that
    // knownUsernamesText() builds on.
    return wire::fields(wire::field("known_usernames", &ListOrphansRequest::KnownUsernames, kind::login));
  }
  // Takes the JSON name and kind from wireFields(), so they are defined once for both ways of
  // writing the list. It picks the field by position, so KnownUsernames must stay first. The
  // caller can add names as it goes and needn't fill the vector above.
  static wire::ListText knownUsernamesText() { return wire::ListText(std::get<0>(wireFields())); }
};

// Host, user and both paths are always sent. Password, key and owner drop out when empty, so a
// request can carry either credential, both or neither.
struct RsyncRequest {
  std::string SourceHost{};
  std::string SourceUser{};
  std::string SourcePath{};
  std::string DestPath{};
  std::string SSHPassword{};
  std::string SSHKeyB64{};  // a private key in Base64
  std::string OwnerUser{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RsyncRequest;
    // The two paths have different kinds, so don't assume that text accepted for one is accepted
    // for the other. The key's bound is 64 * 1024 = 65,536; Base64 writes three bytes as four
    // characters, so that many characters hold at most 49,152 bytes of key.
    return fields(field("source_host", &R::SourceHost, kind::host), field("source_user", &R::SourceUser, kind::login),
                  field("source_path", &R::SourcePath, kind::filePath), field("dest_path", &R::DestPath, kind::path),
                  field("ssh_password", &R::SSHPassword, kind::secret, omitEmpty), field("ssh_key_b64", &R::SSHKeyB64, kind::base64(64 * 1024), omitEmpty),
                  field("owner_user", &R::OwnerUser, kind::login, omitEmpty));
  }
};

// Unlike in RsyncRequest, the owner has no omitEmpty, so it is sent even when empty; callers
// should fill both members.
struct CourierConvertRequest {
  std::string MaildirPath{};
  std::string OwnerUser{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("maildir_path", &CourierConvertRequest::MaildirPath, kind::path),
                  field("owner_user", &CourierConvertRequest::OwnerUser, kind::login));
  }
};

// Each member is sent only when present, then also as false or 0.
struct Fail2banUpdateJailRequest {
  std::optional<bool> Enabled{};
  // Narrower than Fail2banJail::MaxRetry, which has 64 bits, so a value copied from a listed jail
  // is narrowed on the way.
  std::optional<int> MaxRetry{};
  std::optional<std::int64_t> BanTime{};
  std::optional<std::int64_t> FindTime{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = Fail2banUpdateJailRequest;
    // Here omitEmpty looks at the optional, not at the value in it. With MaxRetry = 5 and the rest
    // unset the body is just "maxretry": 5; setting Enabled to false adds "enabled": false. Plain
    // bool and int members couldn't tell "leave it alone" from "switch it off".
    return fields(field("enabled", &R::Enabled, omitEmpty), field("maxretry", &R::MaxRetry, omitEmpty),
                  field("bantime", &R::BanTime, omitEmpty), field("findtime", &R::FindTime, omitEmpty));
  }
};

// From here to SystemLogsResult the structs are decoded from answers, and their fields have no
// kinds, unlike the request bodies above. Text from the agent therefore gets no such rule here;
// code that sends it back relies on the request's own kinds.
struct SystemCPU {
  double UsagePct = 0;
  int Cores = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("usage_pct", &SystemCPU::UsagePct), field("cores", &SystemCPU::Cores));
  }
};

struct SystemMemory {
  // Byte counts need 64 bits: a 32-bit int ends at 2,147,483,647, just short of 2 GiB. The figures
  // arrive separately, and nothing here checks that the parts add up to the total.
  std::int64_t TotalBytes = 0;
  std::int64_t UsedBytes = 0;
  std::int64_t FreeBytes = 0;
  std::int64_t BuffersBytes = 0;
  std::int64_t CachedBytes = 0;
  // Taken from the answer, not worked out from the byte counts above.
  double UsagePct = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SystemMemory;
    return fields(field("total_bytes", &R::TotalBytes), field("used_bytes", &R::UsedBytes),
                  field("free_bytes", &R::FreeBytes), field("buffers_bytes", &R::BuffersBytes),
                  field("cached_bytes", &R::CachedBytes), field("usage_pct", &R::UsagePct));
  }
};

// One entry of SystemMetrics::Disk. A device can be mounted in more than one place, so Device
// alone isn't a dependable key; use it with MountPoint.
struct SystemDisk {
  std::string Device{};
  std::string MountPoint{};
  std::int64_t TotalBytes = 0;
  std::int64_t UsedBytes = 0;
  std::int64_t FreeBytes = 0;
  double UsagePct = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SystemDisk;
    return fields(field("device", &R::Device), field("mount_point", &R::MountPoint),
                  field("total_bytes", &R::TotalBytes), field("used_bytes", &R::UsedBytes),
                  field("free_bytes", &R::FreeBytes), field("usage_pct", &R::UsagePct));
  }
};

// Unix load averages, not percentages. They make sense beside SystemCPU::Cores: 4.0 is half load
// on 8 cores but twice the capacity of 2.
struct SystemLoad {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("load1", &SystemLoad::Load1), field("load5", &SystemLoad::Load5),
                  field("load15", &SystemLoad::Load15));
  }
};

// Nested parts are decoded through their own wireFields(), so changing one of them changes this
// answer too. "disk" is a list despite its singular name, and may be empty.
struct SystemMetrics {
  // Kept as the text that was received; code that needs to compare times must parse it first.
  std::string CollectedAt{};
  SystemCPU CPU;
  SystemMemory Memory;
  std::vector<SystemDisk> Disk{};
  SystemLoad Load;
  std::int64_t UptimeSeconds = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SystemMetrics;
    return fields(field("collected_at", &R::CollectedAt), field("cpu", &R::CPU), field("memory", &R::Memory),
                  field("disk", &R::Disk), field("load", &R::Load), field("uptime_seconds", &R::UptimeSeconds));
  }
};

struct ServiceStatus {
  std::string Name{};
  bool Active = false;
  // Inside this struct the name means this member, not the Status type that the operations return.
  std::string Status{};
  std::string SubState{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ServiceStatus;
    return fields(field("name", &R::Name), field("active", &R::Active), field("status", &R::Status),
                  field("sub_state", &R::SubState));
  }
};

// The count and the list are separate members of the answer, so don't take TotalBanned as the
// length of CurrentlyBannedIPs.
struct Fail2banStatus {
  std::string Jail{};
  std::int64_t TotalBanned = 0;
  std::vector<std::string> CurrentlyBannedIPs{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = Fail2banStatus;
    return fields(field("jail", &R::Jail), field("total_banned", &R::TotalBanned),
                  field("currently_banned_ips", &R::CurrentlyBannedIPs));
  }
};

// Comes from another endpoint than Fail2banStatus and holds a jail's settings with a ban count,
// but no addresses. To change a jail, pass Name to Fail2banUpdateJail and set just the changed
// settings in the request; the four settings have the same JSON names in both structs.
struct Fail2banJail {
  std::string Name{};
  bool Enabled = false;
  std::int64_t MaxRetry = 0;
  std::int64_t BanTime = 0;
  std::int64_t FindTime = 0;
  std::int64_t ActiveBans = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = Fail2banJail;
    return fields(field("name", &R::Name), field("enabled", &R::Enabled), field("maxretry", &R::MaxRetry),
                  field("bantime", &R::BanTime), field("findtime", &R::FindTime), field("active_bans", &R::ActiveBans));
  }
};

struct DetectedIP {
  std::string Address{};
  // Text, not a number, so compare it as a string.
  std::string Version{};
  std::string Interface{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("address", &DetectedIP::Address), field("version", &DetectedIP::Version),
                  field("interface", &DetectedIP::Interface));
  }
};

// HasDir and HasUser are independent flags, so handle a directory without a user and a user
// without a directory as well as both together. Username is what CleanupOrphan takes.
struct OrphanEntry {
  std::string Username{};
  bool HasDir = false;
  bool HasUser = false;
  std::vector<std::string> PoolFiles{};
  std::int64_t DirSize = 0;
  // As text, a mode keeps a leading zero and needs no agreement on its number base.
  std::string DirMode{};
  std::string DirOwner{};
  std::string HomeDir{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = OrphanEntry;
    return fields(field("username", &R::Username), field("has_dir", &R::HasDir), field("has_user", &R::HasUser),
                  field("pool_files", &R::PoolFiles), field("dir_size", &R::DirSize), field("dir_mode", &R::DirMode),
                  field("dir_owner", &R::DirOwner), field("home_dir", &R::HomeDir));
  }
};

struct SecurityAuditCheck {
  std::string Check{};
  // As in ServiceStatus, this hides the Status type within the struct.
  std::string Status{};
  std::string Message{};
  std::string FixAction{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SecurityAuditCheck;
    return fields(field("check", &R::Check), field("status", &R::Status), field("message", &R::Message),
                  field("fix_action", &R::FixAction));
  }
};

// The two streams are kept apart, so the order in which their lines were mixed can't be recovered.
struct RunCommandOutput {
  std::string Stdout{};
  std::string Stderr{};
  int ExitCode = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RunCommandOutput;
    return fields(field("stdout", &R::Stdout), field("stderr", &R::Stderr), field("exit_code", &R::ExitCode));
  }
};

// Versions are plain text. Test them for equality, but don't order them as strings: "1.10" sorts
// before "1.9".
struct PackageVersions {
  std::string HostdeckInstalled{};
  std::string HostdeckAvailable{};
  std::string AgentInstalled{};
  std::string AgentAvailable{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = PackageVersions;
    return fields(field("hostdeck_installed", &R::HostdeckInstalled), field("hostdeck_available", &R::HostdeckAvailable),
                  field("agent_installed", &R::AgentInstalled), field("agent_available", &R::AgentAvailable));
  }
};

struct SystemLogEntry {
  std::string Raw{};
  std::string Level{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("raw", &SystemLogEntry::Raw), field("level", &SystemLogEntry::Level));
  }
};

struct SystemLogsResult {
  std::vector<SystemLogEntry> Entries{};
  std::string Type{};
  // A separate figure from the answer; loop over Entries by its own size, not by this.
  std::int64_t Total = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SystemLogsResult;
    return fields(field("entries", &R::Entries), field("type", &R::Type), field("total", &R::Total));
  }
};

// Body and answer data of the remote-MySQL endpoint (reached through DoJSON).
struct MySQLRemote {
  bool Enabled = false;
  static constexpr auto wireFields() { return wire::fields(wire::field("enabled", &MySQLRemote::Enabled)); }
};

// Body of the inbound mail whitelist endpoint (reached through DoJSON); both are texts.
struct MailInboundWhitelistRequest {
  // A string, unlike MySQLRemote::Enabled. Assigning a bool still compiles, but stores the single
  // character with code 1 instead of a word, so write the text out.
  std::string Enabled{};
  std::string Hosts{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("enabled", &MailInboundWhitelistRequest::Enabled, kind::word),
                  field("hosts", &MailInboundWhitelistRequest::Hosts, kind::text));
  }
};

// Body of the node-recovery endpoint (reached through DoRaw).
struct RestoreNodeRequest {
  std::string Target{};
  std::string S3Endpoint{};
  std::string S3Bucket{};
  std::string S3Path{};
  std::string S3AccessKey{};
  std::string S3SecretKey{};
  std::string FTPHost{};
  // Assigning an int compiles but stores one character with that code: 21 would become a control
  // character, not "21". Convert with std::to_string first.
  std::string FTPPort{};  // text here
  std::string FTPUser{};
  std::string FTPPassword{};
  std::string FTPPath{};
  std::string ResticPassword{};
  std::string SnapshotID{};
  std::uint64_t NodeServerID = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RestoreNodeRequest;
    // No field has omitEmpty, so the whole set is sent each time: with an S3 source the FTP
    // members go out as empty strings, and node_server_id goes as 0 until it is set.
    return fields(field("target", &R::Target, kind::word), field("s3_endpoint", &R::S3Endpoint, kind::line(2048)), field("s3_bucket", &R::S3Bucket, kind::line(255)),
                  field("s3_path", &R::S3Path, kind::line(1024)), field("s3_access_key", &R::S3AccessKey, kind::secret),
                  field("s3_secret_key", &R::S3SecretKey, kind::secret), field("ftp_host", &R::FTPHost, kind::line(253)),
                  field("ftp_port", &R::FTPPort, kind::word), field("ftp_user", &R::FTPUser, kind::line(255)), field("ftp_password", &R::FTPPassword, kind::secret),
                  field("ftp_path", &R::FTPPath, kind::line(1024)), field("restic_password", &R::ResticPassword, kind::secret),
                  field("snapshot_id", &R::SnapshotID, kind::word), field("node_server_id", &R::NodeServerID));
  }
};

// Paths of the system endpoints without a named operation.
namespace paths {
// Shares its name with the MySQLRemote struct, and the nested namespace keeps the two apart. Write
// paths::MySQLRemote in full; a using-directive for paths could make the bare name ambiguous.
inline constexpr std::string_view MySQLRemote = "/api/v1/system/mysql-remote";                      // GET, PUT
inline constexpr std::string_view RspamdStatus = "/api/v1/system/rspamd-status";                    // GET
inline constexpr std::string_view RspamdApply = "/api/v1/system/rspamd-apply";                      // POST
inline constexpr std::string_view MailInboundWhitelist = "/api/v1/system/mail-inbound-whitelist";  // POST
inline constexpr std::string_view RecoveryListSnapshots = "/api/v1/recovery/list-snapshots";       // POST, DoRaw
inline constexpr std::string_view RecoveryPreview = "/api/v1/recovery/preview";                     // POST, DoRaw
inline constexpr std::string_view RecoveryRestorePanel = "/api/v1/recovery/restore-panel";          // POST, DoRaw
inline constexpr std::string_view RecoveryState = "/api/v1/recovery/state";                         // GET, DoRaw
inline constexpr std::string_view RecoveryRestoreNode = "/api/v1/recovery/restore-node";            // POST, DoRaw
}  // namespace paths

// UnbanIP fills this by position, so the jail must stay before the address. Fail2banUnbanIP
// doesn't use it, since it puts both values in the path.
struct Fail2banUnbanRequest {
  std::string Jail{};
  std::string IP{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = Fail2banUnbanRequest;
    return fields(field("jail", &R::Jail, kind::word), field("ip", &R::IP, kind::address));
  }
};

struct OrphanCleanupRequest {
  std::string Username{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = OrphanCleanupRequest;
    // The same kind as the names in ListOrphansRequest. OrphanEntry::Username has none, so a
    // listed name first meets this rule when it is sent back for cleanup.
    return fields(field("username", &R::Username, kind::login));
  }
};

// A command line the panel itself composed, its values quoted for the shell.
struct RunCommandRequest {
  // Nothing here adds quoting, so the line must be complete and quoted when it is stored.
  std::string Command{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RunCommandRequest;
    // The bound is 256 * 1024 = 262,144, and the multi-line kind leaves room for a script rather
    // than a single line.
    return fields(field("command", &R::Command, kind::multiLine(256 * 1024)));
  }
};

// A machine's or the mail server's host name, or the names the panel's web server answers to.
struct HostnameRequest {
  std::string Hostname{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = HostnameRequest;
    // The kind suits the widest of the three uses, a list of names. SetHostname and
    // ConfigureMailHostname share it, so giving a single name is up to their callers.
    return fields(field("hostname", &R::Hostname, kind::hostList));
  }
};

struct TimezoneRequest {
  std::string Timezone{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = TimezoneRequest;
    return fields(field("timezone", &R::Timezone, kind::word));
  }
};

struct SecurityFixRequest {
  std::string Check{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SecurityFixRequest;
    return fields(field("check", &R::Check, kind::word));
  }
};

// A base for Client that has no data members: its methods are const and reach the connection
// through self(), so whether calls may run at the same time depends on Client alone. The
// string_view arguments are read during the call and must stay valid until it returns.
class SystemOperations {
 public:
  Result<SystemMetrics> GetSystemMetrics(const CancelToken& c) const;
  Result<std::vector<ServiceStatus>> GetServices(const CancelToken& c) const;
  // Gives the bans by jail; Fail2banListJails gives the jails' settings.
  Result<std::vector<Fail2banStatus>> GetFail2ban(const CancelToken& c) const;
  Status UnbanIP(const CancelToken& c, std::string_view jail, std::string_view ip) const;
  // What the agent repaired.
  Result<std::vector<std::string>> RepairSystem(const CancelToken& c) const;
  // `knownUsernames`: ListOrphansRequest::knownUsernamesText() of every name in use there.
  Result<std::vector<OrphanEntry>> ListOrphans(const CancelToken& c, wire::CheckedText knownUsernames) const;
  // Takes one name, so cleaning up several orphans means one call and one Status to check for
  // each.
  Status CleanupOrphan(const CancelToken& c, std::string_view username) const;
  Status RunCommand(const CancelToken& c, std::string_view command) const;
  // A 2xx answer is success whatever the exit code.
  Result<RunCommandOutput> RunCommandWithOutput(const CancelToken& c, std::string_view command) const;
  Status RsyncFiles(const CancelToken& c, const RsyncRequest& req) const;
  Status ConvertCourierToDovecot(const CancelToken& c, const CourierConvertRequest& req) const;
  Status ReconfigurePanelNginx(const CancelToken& c, std::string_view hostname) const;
  Status ConfigureMailHostname(const CancelToken& c, std::string_view hostname) const;
  // Query "type" and "lines" always, "filter", "since" and "until" when not empty, in that order.
  Result<SystemLogsResult> GetSystemLogs(const CancelToken& c, std::string_view type, int lines,
                                         std::string_view filter, std::string_view since,
                                         std::string_view until) const;
  // The answer comes back as a JSON object with no struct behind it, so look a key up before
  // relying on it.
  Result<boost::json::object> ApplyRoles(const CancelToken& c, std::string_view roles, std::string_view webserver,
                                         std::string_view mailHostname) const;
  Result<PackageVersions> GetPackageVersions(const CancelToken& c) const;
  Status ConfigureAutoUpdates(const CancelToken& c, bool enabled) const;
  Status UpgradePackages(const CancelToken& c) const;
  // The new agent program, sent raw on the 4-hour class; any status below 400 is success.
  Status PushUpdate(const CancelToken& c, std::string_view program) const;
  Result<std::string> GetAgentVersion(const CancelToken& c) const;
  Result<boost::json::object> GetServerSettings(const CancelToken& c) const;
  Result<std::vector<DetectedIP>> GetServerIPs(const CancelToken& c) const;
  Status SetHostname(const CancelToken& c, std::string_view hostname) const;
  Status SetTimezone(const CancelToken& c, std::string_view timezone) const;
  Status Reboot(const CancelToken& c) const;
  Result<boost::json::object> GetWebConfig(const CancelToken& c) const;
  // The settings are sent as given, with no wireFields() to hold their names or values to a rule.
  // The same goes for UpdateSSHConfig and the firewall rules.
  Status UpdateWebConfig(const CancelToken& c, const boost::json::object& settings) const;
  Result<boost::json::object> GetSecurityConfig(const CancelToken& c) const;
  Status UpdateSSHConfig(const CancelToken& c, const boost::json::object& settings) const;
  Status UpdateUnattendedUpgrades(const CancelToken& c, bool enabled) const;
  Result<std::vector<SecurityAuditCheck>> SecurityAudit(const CancelToken& c) const;
  // The answer's top-level "message", not "data".
  Result<std::string> SecurityFix(const CancelToken& c, std::string_view check) const;
  Result<boost::json::object> GetFirewallStatus(const CancelToken& c) const;
  Result<boost::json::value> GetFirewallRules(const CancelToken& c) const;
  Status AddFirewallRule(const CancelToken& c, const boost::json::object& rule) const;
  Status DeleteFirewallRule(const CancelToken& c, const boost::json::object& rule) const;
  Status ToggleFirewall(const CancelToken& c, bool enabled) const;
  Result<std::vector<Fail2banJail>> Fail2banListJails(const CancelToken& c) const;
  // A request with nothing set sends an empty object, so fill in at least one member.
  Status Fail2banUpdateJail(const CancelToken& c, std::string_view jail, const Fail2banUpdateJailRequest& req) const;
  Status Fail2banUnbanIP(const CancelToken& c, std::string_view jail, std::string_view ip) const;

 private:
  // Defined in the .cpp because the cast needs the complete Client. Client derives from this
  // class, so it can't be complete yet at this point.
  const Client& self() const;
};

}  // namespace hd::agent
