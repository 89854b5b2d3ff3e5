// The Enhance analysis over SSH: the panel's control database "orchd", read with psql run as
// postgres through sudo, into an Enhance plan (source "enhance-ssh"): a customer per
// organisation, a site per website, and per site its mailboxes, forwarders, FTP accounts,
// databases and cron jobs. Nothing but that database is read, no password at all. Only the
// connection, "query orgs: …" and "no customers found via SSH on Enhance server" end it; each
// other failed statement becomes one warning.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "services/importer/enhance/plan.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"
#include "services/importer/ssh_client.hpp"

namespace hd::services::enhance {

// The statements, as sent.
inline constexpr std::string_view kStmtOrgs =
    "SELECT o.id, o.name, COALESCE((SELECT l.email FROM members m JOIN logins l ON l.id = m.login_id WHERE m.org_id "
    "= o.id LIMIT 1), '') FROM orgs o";
inline constexpr std::string_view kStmtWebsites =
    "\n\t\tSELECT w.id, w.org_id, COALESCE(w.unix_user, ''), COALESCE(w.php_version, 'php82'), d.domain, "
    "COALESCE(s.primary_ip, '')\n\t\tFROM websites w\n\t\tJOIN domain_mappings dm ON dm.website_id = w.id\n\t\tJOIN "
    "domains d ON d.id = dm.domain_id\n\t\tLEFT JOIN servers s ON s.id = w.server_id";
inline constexpr std::string_view kStmtEmails =
    "\n\t\tSELECT e.id, e.website_id, e.address, COALESCE(e.quota, 0), COALESCE(e.has_mailbox, false), "
    "COALESCE(e.forwarders::text, '{}')\n\t\tFROM emails e";
inline constexpr std::string_view kStmtFTP =
    "SELECT f.id, f.account, COALESCE(f.home_dir, ''), f.website_id FROM ftp_users f";
inline constexpr std::string_view kStmtDatabases = "SELECT m.id, m.name, m.website_id FROM mysql_dbs m";
inline constexpr std::string_view kStmtCron = "SELECT c.id, c.website_id, c.cmd, c.schedule FROM cron_jobs c";

// The command that runs `statement` on "orchd": always through sudo (root too) as postgres,
// rows only, unaligned, "|" between fields; the statement between single quotes.
std::string psqlCommand(std::string_view statement);

// The rows of `statement`: "|"-separated, lenient quotes, fields untrimmed; empty lines and
// rows of one blank field dropped. The shell's error unchanged.
Result<std::vector<std::vector<std::string>>> psqlQuery(plesk::PleskShell& shell, std::string_view statement);

// "php81" to "8.1"; another "phpXY…" to "X.Y…"; anything else "8.2".
std::string MapPHPVersion(std::string_view version);

// Megabytes from a quota in bytes as the database prints it: 512 for none, at least 1.
std::int64_t quotaMBFromBytes(std::string_view text);

// The analysis over an open source; `host` names the sites' "web_files_ref". It stops with
// "cancelled" once `cancel` fires.
Result<ImportPlan> analyzeEnhanceShell(plesk::PleskShell& shell, std::string_view host, const CancelToken& cancel);

// Logs in (with `privateKey` when it is not empty, else with `password`; port "" is 22),
// analyses, closes. "created_at" is left to the caller.
Result<ImportPlan> AnalyzeSSH(const importer::HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                              std::string_view port, std::string_view user, std::string_view password,
                              std::string_view privateKey, importer::SSHLimits limits = {});

}  // namespace hd::services::enhance
