// The Plesk analysis over SSH: a read-only pass over a Plesk server's "psa" database and a few
// files into an import plan (source "ssh"): one customer per client, a site per domain, and per
// site its mailboxes, Roundcube data, forwarders, databases, DNS records, FTP accounts and cron
// jobs. Only the connection, "query clients: ..." and "no customers found via SSH" end it; every
// other failed statement becomes one warning of the plan.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "services/importer/delimited_text.hpp"
#include "services/importer/ssh_client.hpp"
#include "services/importer/plesk/plan.hpp"

namespace hd::services::plesk {

// What the analysis needs of a source: commands one after another, and whether they need sudo.
class PleskShell {
 public:
  virtual ~PleskShell() = default;
  virtual Result<std::string> run(std::string_view command, std::size_t maxOutput) = 0;
  virtual std::string sudoPrefix() const = 0;
};

// The shell of an open SSH client (every source analysed over SSH).
class SSHClientShell : public PleskShell {
 public:
  explicit SSHClientShell(importer::SSHClient& c) : c_(c) {}
  Result<std::string> run(std::string_view command, std::size_t maxOutput) override {
    return c_.run(command, maxOutput);
  }
  std::string sudoPrefix() const override { return c_.sudoPrefix(); }

 private:
  importer::SSHClient& c_;
};

// The statements, as sent.
inline constexpr std::string_view kStmtClients =
    "SELECT c.id, c.login, c.pname, c.cname, c.email, IFNULL(c.type,''), IFNULL(c.parent_id,0) FROM clients c";
inline constexpr std::string_view kStmtClientsPlain =
    "SELECT c.id, c.login, c.pname, c.cname, c.email, '', '0' FROM clients c";
inline constexpr std::string_view kStmtDomains = "SELECT d.id, d.name, d.cl_id FROM domains d WHERE d.cl_id IS NOT NULL";
inline constexpr std::string_view kStmtDocRoots =
    "SELECT d.id, d.name, IFNULL(h.www_root,''), IFNULL(h.real_traffic,0) FROM domains d LEFT JOIN hosting h ON "
    "h.dom_id = d.id WHERE d.cl_id IS NOT NULL";
inline constexpr std::string_view kStmtDomainAliases =
    "SELECT da.name, d.name FROM domain_aliases da JOIN domains d ON da.dom_id = d.id";
inline constexpr std::string_view kStmtPHP =
    "SELECT d.name, h.php_handler_id FROM domains d JOIN hosting h ON h.dom_id = d.id";
inline constexpr std::string_view kStmtMailboxes =
    "SELECT m.mail_name, m.dom_id, a.password, a.type, IFNULL(m.mbox_quota,-1) FROM mail m JOIN accounts a ON "
    "m.account_id = a.id WHERE m.postbox = 'true'";
inline constexpr std::string_view kStmtRoundcubeIdentities =
    "SELECT u.username, i.name, i.email, IFNULL(i.signature,''), IFNULL(i.reply_to,''), IFNULL(i.bcc,''), "
    "i.standard, IFNULL(i.html_signature,0) FROM roundcubemail.identities i JOIN roundcubemail.users u ON "
    "u.user_id = i.user_id WHERE i.del = 0";
inline constexpr std::string_view kStmtRoundcubeContacts =
    "SELECT u.username, IFNULL(c.name,''), IFNULL(c.firstname,''), IFNULL(c.surname,''), IFNULL(c.email,''), "
    "IFNULL(c.organization,''), IFNULL(c.phone,'') FROM roundcubemail.contacts c JOIN roundcubemail.users u ON "
    "u.user_id = c.user_id WHERE c.del = 0";
inline constexpr std::string_view kStmtForwarders =
    "SELECT m.mail_name, m.dom_id, mr.address FROM mail m JOIN mail_redir mr ON mr.mn_id = m.id";
inline constexpr std::string_view kStmtDatabases =
    "SELECT db.name, db.dom_id, du.login, a.password, a.type FROM data_bases db LEFT JOIN db_users du ON du.db_id = "
    "db.id LEFT JOIN accounts a ON du.account_id = a.id";
inline constexpr std::string_view kStmtDNS =
    "SELECT r.type, r.host, r.val, IFNULL(r.ttl,3600), z.name FROM dns_recs r JOIN dns_zone z ON r.zone_id = z.id "
    "JOIN domains d ON d.id = z.id";
inline constexpr std::string_view kStmtFTP = "SELECT wu.login, wu.passwd, wu.home, wu.dom_id FROM web_users wu";
inline constexpr std::string_view kStmtCron =
    "SELECT c.minute, c.hour, c.dom, c.month, c.dow, c.command, c.owner_id FROM ScheduledTasks c";

// The command that runs `statement` against "psa": the Plesk tool, else the MySQL client as
// "admin" with the password of /etc/psa/.psa.shadow (read on the source into the client's
// environment, never an argument), else the client with the login's own access.
std::string psaQueryCommand(std::string_view sudoPrefix, std::string_view statement);

// The rows of `statement`, tab-separated fields as the client prints them (NULL for SQL NULL),
// handed to `onRow` one by one as they are read: a large result is not held a second time as
// rows. A failed statement hands over no row.
Status psaQuery(PleskShell& shell, std::string_view statement, const importer::DelimitedRowFn& onRow);

// The analysis over an open source; `host` as given names the sites' "web_files_ref".
Result<ImportPlan> analyzePleskShell(PleskShell& shell, std::string_view host);

// Logs in (with `privateKey` when it is not empty, else with `password`), analyses, closes.
Result<ImportPlan> AnalyzeSSH(const importer::HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                              std::string_view port, std::string_view user, std::string_view password,
                              std::string_view privateKey, importer::SSHLimits limits = {});

// ASCII case changes of names and record types read from a source.
std::string pleskLowerASCII(std::string_view s);
std::string pleskUpperASCII(std::string_view s);
// "8.1" from "plesk-php81-fastcgi"; "" for other handlers and single digits.
std::string pleskPHPVersion(std::string_view handler);

}  // namespace hd::services::plesk
