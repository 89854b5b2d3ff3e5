// A Plesk source for the import tests: the statements exactly as a Plesk analysis sends them,
// a rich server's answers and files, and a shell that answers them in process (no SSH).
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "services/importer/plesk/analyze_ssh.hpp"

namespace hd::test {

// The statements as a Plesk source is asked them; answers are keyed by their exact text.
inline const std::string kClients =
    "SELECT c.id, c.login, c.pname, c.cname, c.email, IFNULL(c.type,''), IFNULL(c.parent_id,0) FROM clients c";
inline const std::string kClientsPlain = "SELECT c.id, c.login, c.pname, c.cname, c.email, '', '0' FROM clients c";
inline const std::string kDomains = "SELECT d.id, d.name, d.cl_id FROM domains d WHERE d.cl_id IS NOT NULL";
inline const std::string kDocRoots =
    "SELECT d.id, d.name, IFNULL(h.www_root,''), IFNULL(h.real_traffic,0) FROM domains d LEFT JOIN hosting h ON "
    "h.dom_id = d.id WHERE d.cl_id IS NOT NULL";
inline const std::string kAliases = "SELECT da.name, d.name FROM domain_aliases da JOIN domains d ON da.dom_id = d.id";
inline const std::string kPHP = "SELECT d.name, h.php_handler_id FROM domains d JOIN hosting h ON h.dom_id = d.id";
inline const std::string kMail =
    "SELECT m.mail_name, m.dom_id, a.password, a.type, IFNULL(m.mbox_quota,-1) FROM mail m JOIN accounts a ON "
    "m.account_id = a.id WHERE m.postbox = 'true'";
inline const std::string kIdentities =
    "SELECT u.username, i.name, i.email, IFNULL(i.signature,''), IFNULL(i.reply_to,''), IFNULL(i.bcc,''), "
    "i.standard, IFNULL(i.html_signature,0) FROM roundcubemail.identities i JOIN roundcubemail.users u ON u.user_id "
    "= i.user_id WHERE i.del = 0";
inline const std::string kContacts =
    "SELECT u.username, IFNULL(c.name,''), IFNULL(c.firstname,''), IFNULL(c.surname,''), IFNULL(c.email,''), "
    "IFNULL(c.organization,''), IFNULL(c.phone,'') FROM roundcubemail.contacts c JOIN roundcubemail.users u ON "
    "u.user_id = c.user_id WHERE c.del = 0";
inline const std::string kForwarders = "SELECT m.mail_name, m.dom_id, mr.address FROM mail m JOIN mail_redir mr ON mr.mn_id = m.id";
inline const std::string kDatabases =
    "SELECT db.name, db.dom_id, du.login, a.password, a.type FROM data_bases db LEFT JOIN db_users du ON du.db_id = "
    "db.id LEFT JOIN accounts a ON du.account_id = a.id";
inline const std::string kDNS =
    "SELECT r.type, r.host, r.val, IFNULL(r.ttl,3600), z.name FROM dns_recs r JOIN dns_zone z ON r.zone_id = z.id "
    "JOIN domains d ON d.id = z.id";
inline const std::string kFTP = "SELECT wu.login, wu.passwd, wu.home, wu.dom_id FROM web_users wu";
inline const std::string kCron = "SELECT c.minute, c.hour, c.dom, c.month, c.dow, c.command, c.owner_id FROM ScheduledTasks c";

// AES-128-CBC of "S3cret!pass" under kSourceKey (made with openssl enc).
inline constexpr const char* kSourceKey = "0123456789abcdef";
inline constexpr const char* kSealed = "$AES-128-CBC$8ODQwLCgkIBwYFBAMCAQAA==$lbi4Wm52zDS8Byvgynps1w==";

struct PleskSource {
  std::vector<std::pair<std::string, std::string>> answers;  // statement, output
  std::vector<std::pair<std::string, std::string>> files;    // absolute path, content
};

// Resellers, a child listed before its reseller, aliases of each kind, every kind of content.
PleskSource richPleskSource();

// Answers the analysis's commands from a PleskSource: statements through psaQueryCommand,
// file reads by path; anything else fails like a missing table.
class CannedPleskShell : public services::plesk::PleskShell {
 public:
  CannedPleskShell(const PleskSource& source, std::string login = "admin");
  Result<std::string> run(std::string_view command, std::size_t maxOutput) override;
  std::string sudoPrefix() const override;
  void forget(const std::string& statement);
  void setFile(const std::string& path, const std::string& content);
  void removeFile(const std::string& path);

 private:
  std::string login_;
  std::map<std::string, std::string, std::less<>> commands_;
};

}  // namespace hd::test
