/*
 * Turns each agent operation into one HTTP request: it picks the verb and path, packs the
 * arguments into a request struct or JSON object, and hands them with the caller's cancel token to
 * a shared helper. ops::fetch serves calls whose answer is decoded into a type, ops::exec those
 * that report just success or failure, and ops::member those that want one named member of the
 * answer. PushUpdate and SecurityFix call the client's own methods instead. No state is kept here;
 * each request goes out through self(), the Client this object is part of.
 */
#include "agent/ops_system.hpp"

#include "agent/ops_call.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// The cast is unchecked: it holds only while the object is the base part of a real Client. A
// SystemOperations created on its own would give undefined behaviour here.
const Client& SystemOperations::self() const { return static_cast<const Client&>(*this); }

Result<SystemMetrics> SystemOperations::GetSystemMetrics(const CancelToken& c) const {
  return ops::fetch<SystemMetrics>(self(), c, "GET", path("/api/v1/system/metrics"));
}

Result<std::vector<ServiceStatus>> SystemOperations::GetServices(const CancelToken& c) const {
  return ops::fetch<std::vector<ServiceStatus>>(self(), c, "GET", path("/api/v1/system/services"));
}

Result<std::vector<Fail2banStatus>> SystemOperations::GetFail2ban(const CancelToken& c) const {
  return ops::fetch<std::vector<Fail2banStatus>>(self(), c, "GET", path("/api/v1/system/fail2ban"));
}

Status SystemOperations::UnbanIP(const CancelToken& c, std::string_view jail, std::string_view ip) const {
  // A string_view doesn't convert to std::string implicitly, hence the explicit copies. The
  // request then owns its text for the whole call.
  return ops::exec(self(), c, "POST", path("/api/v1/system/fail2ban/unban"), Fail2banUnbanRequest{std::string(jail), std::string(ip)});
}

Result<std::vector<std::string>> SystemOperations::RepairSystem(const CancelToken& c) const {
  // The member name is a template argument, so which part of the answer is read is fixed at
  // compile time.
  return ops::member<"repairs", std::vector<std::string>>(self(), c, "POST", path("/api/v1/system/repair"));
}

Result<std::vector<OrphanEntry>> SystemOperations::ListOrphans(const CancelToken& c,
                                                               wire::CheckedText knownUsernames) const {
  // The names travel as a body, so this listing is a POST. The text is already written and is
  // moved in as it stands; the parameter was taken by value, so the move empties this function's
  // copy alone.
  return ops::fetch<std::vector<OrphanEntry>>(self(), c, "POST", path("/api/v1/system/orphans"),
                                              std::move(knownUsernames));
}

Status SystemOperations::CleanupOrphan(const CancelToken& c, std::string_view username) const {
  return ops::exec(self(), c, "POST", path("/api/v1/system/orphans/cleanup"), OrphanCleanupRequest{std::string(username)});
}

Status SystemOperations::RunCommand(const CancelToken& c, std::string_view command) const {
  // Same endpoint and body as RunCommandWithOutput, but a success here carries no output or exit
  // code. Use the other call when it matters whether the command itself failed.
  return ops::exec(self(), c, "POST", path("/api/v1/system/run-command"), RunCommandRequest{std::string(command)}, ops::Long);
}

// A command that exits with 1 still comes back as a value, so callers must test the Result first
// and then ExitCode.
Result<RunCommandOutput> SystemOperations::RunCommandWithOutput(const CancelToken& c, std::string_view command) const {
  return ops::fetch<RunCommandOutput>(self(), c, "POST", path("/api/v1/system/run-command"),
                                      RunCommandRequest{std::string(command)}, ops::Long);
}

Status SystemOperations::RsyncFiles(const CancelToken& c, const RsyncRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/system/rsync"), req, ops::Long);
}

Status SystemOperations::ConvertCourierToDovecot(const CancelToken& c, const CourierConvertRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/system/courier-to-dovecot"), req);
}

Status SystemOperations::ReconfigurePanelNginx(const CancelToken& c, std::string_view hostname) const {
  return ops::exec(self(), c, "POST", path("/api/v1/system/panel-nginx"), HostnameRequest{std::string(hostname)});
}

Status SystemOperations::ConfigureMailHostname(const CancelToken& c, std::string_view hostname) const {
  return ops::exec(self(), c, "POST", path("/api/v1/system/mail-hostname"), HostnameRequest{std::string(hostname)});
}

Result<SystemLogsResult> SystemOperations::GetSystemLogs(const CancelToken& c, std::string_view type, int lines,
                                                         std::string_view filter, std::string_view since,
                                                         std::string_view until) const {
  auto q = Query()
               .add("type", type)
               .add("lines", std::to_string(lines))
               .addIf(!filter.empty(), "filter", filter)
               .addIf(!since.empty(), "since", since)
               .addIf(!until.empty(), "until", until)
               .ordered();
  // The empty braces are the placeholder values, of which this path has none; they are needed to
  // reach the query argument.
  return ops::fetch<SystemLogsResult>(self(), c, "GET", path("/api/v1/system-logs", {}, q));
}

Result<boost::json::object> SystemOperations::ApplyRoles(const CancelToken& c, std::string_view roles,
                                                         std::string_view webserver,
                                                         std::string_view mailHostname) const {
  // With roles "web,mail", webserver "nginx" and an empty mailHostname, the body has just "roles"
  // and "webserver".
  ApplyRolesRequest req{std::string(roles), std::string(webserver), std::string(mailHostname)};
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/agent/apply-roles"), req);
}

Result<PackageVersions> SystemOperations::GetPackageVersions(const CancelToken& c) const {
  return ops::fetch<PackageVersions>(self(), c, "GET", path("/api/v1/agent/package-versions"));
}

Status SystemOperations::ConfigureAutoUpdates(const CancelToken& c, bool enabled) const {
  // A single flag needs no request struct, so the object is built in place; switching off is the
  // same call with false.
  return ops::exec(self(), c, "POST", path("/api/v1/agent/configure-auto-updates"), Object{{"enabled", enabled}});
}

Status SystemOperations::UpgradePackages(const CancelToken& c) const {
  return ops::exec(self(), c, "POST", path("/api/v1/agent/upgrade-packages"));
}

Status SystemOperations::PushUpdate(const CancelToken& c, std::string_view program) const {
  // The program goes out as bytes, without a request struct or its field rules. The view carries
  // its own length, so zero bytes inside don't end it, but the buffer behind it must live until
  // the call returns.
  return self().doRaw(c, "POST", "/api/v1/agent/update", program);
}

Result<std::string> SystemOperations::GetAgentVersion(const CancelToken& c) const {
  // The health endpoint lies outside the /api/v1 prefix that the other operations use.
  return ops::member<"version", std::string>(self(), c, "GET", path("/health"));
}

Result<boost::json::object> SystemOperations::GetServerSettings(const CancelToken& c) const {
  return ops::fetch<boost::json::object>(self(), c, "GET", path("/api/v1/server/settings"));
}

Result<std::vector<DetectedIP>> SystemOperations::GetServerIPs(const CancelToken& c) const {
  return ops::fetch<std::vector<DetectedIP>>(self(), c, "GET", path("/api/v1/server/ips"));
}

Status SystemOperations::SetHostname(const CancelToken& c, std::string_view hostname) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/server/settings/hostname"), HostnameRequest{std::string(hostname)});
}

Status SystemOperations::SetTimezone(const CancelToken& c, std::string_view timezone) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/server/settings/timezone"), TimezoneRequest{std::string(timezone)});
}

Status SystemOperations::Reboot(const CancelToken& c) const {
  // Success reflects the agent's answer to the request; nothing here waits for the server to come
  // back up.
  return ops::exec(self(), c, "POST", path("/api/v1/server/reboot"));
}

Result<boost::json::object> SystemOperations::GetWebConfig(const CancelToken& c) const {
  return ops::fetch<boost::json::object>(self(), c, "GET", path("/api/v1/web/config"));
}

Status SystemOperations::UpdateWebConfig(const CancelToken& c, const boost::json::object& settings) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/web/config"), settings);
}

Result<boost::json::object> SystemOperations::GetSecurityConfig(const CancelToken& c) const {
  return ops::fetch<boost::json::object>(self(), c, "GET", path("/api/v1/security/config"));
}

Status SystemOperations::UpdateSSHConfig(const CancelToken& c, const boost::json::object& settings) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/security/ssh"), settings);
}

Status SystemOperations::UpdateUnattendedUpgrades(const CancelToken& c, bool enabled) const {
  // Same body as ConfigureAutoUpdates, but another verb and endpoint, so one can't stand in for
  // the other.
  return ops::exec(self(), c, "PUT", path("/api/v1/security/updates"), Object{{"enabled", enabled}});
}

Result<std::vector<SecurityAuditCheck>> SystemOperations::SecurityAudit(const CancelToken& c) const {
  return ops::fetch<std::vector<SecurityAuditCheck>>(self(), c, "GET", path("/api/v1/security/audit"));
}

Result<std::string> SystemOperations::SecurityFix(const CancelToken& c, std::string_view check) const {
  ops::Member<"message", std::string> top;  // beside "data", not inside it
  // The outcome is tested before the message is read: on failure the error goes to the caller and
  // whatever top holds is dropped.
  if (auto st = self().doJSON(c, "POST", "/api/v1/security/fix", SecurityFixRequest{std::string(check)}, &top); !st)
    return std::unexpected(st.error());
  // A member of a local isn't moved implicitly on return, so without std::move the string would be
  // copied.
  return std::move(top.value);
}

Result<boost::json::object> SystemOperations::GetFirewallStatus(const CancelToken& c) const {
  return ops::fetch<boost::json::object>(self(), c, "GET", path("/api/v1/firewall/status"));
}

Result<boost::json::value> SystemOperations::GetFirewallRules(const CancelToken& c) const {
  // Decoded as a plain JSON value, not as an object like the status, so the caller must check its
  // kind before using it.
  return ops::fetch<boost::json::value>(self(), c, "GET", path("/api/v1/firewall/rules"));
}

Status SystemOperations::AddFirewallRule(const CancelToken& c, const boost::json::object& rule) const {
  return ops::exec(self(), c, "POST", path("/api/v1/firewall/rules"), rule);
}

Status SystemOperations::DeleteFirewallRule(const CancelToken& c, const boost::json::object& rule) const {
  // The rule to remove is given by the body of the DELETE, not by an id in the path.
  return ops::exec(self(), c, "DELETE", path("/api/v1/firewall/rules"), rule);
}

Status SystemOperations::ToggleFirewall(const CancelToken& c, bool enabled) const {
  return ops::exec(self(), c, "POST", path("/api/v1/firewall/toggle"), Object{{"enabled", enabled}});
}

Result<std::vector<Fail2banJail>> SystemOperations::Fail2banListJails(const CancelToken& c) const {
  return ops::fetch<std::vector<Fail2banJail>>(self(), c, "GET", path("/api/v1/fail2ban/jails"));
}

Status SystemOperations::Fail2banUpdateJail(const CancelToken& c, std::string_view jail,
                                            const Fail2banUpdateJailRequest& req) const {
  // Jail "sshd" fills the placeholder to give /api/v1/fail2ban/jails/sshd; the settings themselves
  // are in the body.
  return ops::exec(self(), c, "PUT", path("/api/v1/fail2ban/jails/{jail}", {jail}), req);
}

Status SystemOperations::Fail2banUnbanIP(const CancelToken& c, std::string_view jail, std::string_view ip) const {
  // Two placeholders take two values in the same order, jail first. Both are text, so swapping
  // them would still compile.
  return ops::exec(self(), c, "DELETE", path("/api/v1/fail2ban/jails/{jail}/bans/{ip}", {jail, ip}));
}

}  // namespace hd::agent
