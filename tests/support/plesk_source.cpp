/*
 * Builds a made-up Plesk server as plain data and replays it as a shell that runs nothing. The
 * constructor turns each statement and file path into the full command text that would fetch it
 * and stores the output under that text. A call to run is then one exact lookup, so quoting,
 * spacing and the sudo prefix must match the asked command to the byte. The other methods edit the
 * same map between runs.
 */
#include "support/plesk_source.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "services/tls_probe.hpp"

namespace hd::test {

PleskSource richPleskSource() {
  PleskSource s;
  s.files.emplace_back("/etc/psa/private/secret_key", std::string(kSourceKey) + "\n");
  // Columns follow kClients. Client 12 names parent 13, which comes a row later, 14 names a parent
  // 99 that no row has, and 16 stops after two of the seven columns.
  s.answers.emplace_back(kClients,
              "10\tres1\tReseller GmbH\tRita Reseller\trita@res.example\treseller\t0\n"
              "11\tcust1\tCust AG\tCarl Otto Muster\tcarl@cust.example\tclient\t10\n"
              "12\tcust2\tSolo Ltd\t\tsolo@solo.example\tclient\t13\n"
              "13\tres2\tLate Reseller\tLars Late\tlars@late.example\treseller\t0\n"
              "14\torphan\tOrphan Inc\tOlga\tolga@orphan.example\tclient\t99\n"
              "15\tnodoms\t  Empty Co  \t \te@empty.example\tadmin\t0\n"
              "16\tshort\n");
  // Domain 201 belongs to client 77, which kClients does not list.
  s.answers.emplace_back(kDomains,
              "100\tshop.example\t11\n101\tsame-root.example\t11\n102\tnohost.example\t11\n"
              "103\tplesk-alias.example\t11\n200\tsolo.example\t12\n201\tstray.example\t77\n");
  // Domains 100 and 101 share one document root; 102 has an empty one.
  s.answers.emplace_back(kDocRoots,
              "100\tshop.example\t/var/www/vhosts/shop.example/httpdocs\t0\n"
              "101\tsame-root.example\t/var/www/vhosts/shop.example/httpdocs\t0\n"
              "102\tnohost.example\t\t0\n"
              "103\tplesk-alias.example\t/var/www/vhosts/plesk-alias.example/httpdocs\t0\n"
              "200\tsolo.example\t/var/www/vhosts/solo.example/httpdocs\t0\n");
  // plesk-alias.example is also domain 103 above, while www-only.example exists just as an alias.
  s.answers.emplace_back(kAliases, "plesk-alias.example\tshop.example\nwww-only.example\tshop.example\n");
  s.answers.emplace_back(kPHP, "shop.example\tplesk-php81-fastcgi\nsolo.example\tplesk-php5-fastcgi\nsame-root.example\tfastcgi\n");
  // Domain 999 of the ghost mailbox is in no domain row. The mailbox Sales is capitalised here,
  // but its sieve file below lies under sales.
  s.answers.emplace_back(kMail, std::string("info\t100\t") + kSealed + "\tsym\t1048576\n"
                     "Sales\t100\t$5$salt$hash\tcrypt\t-1\n"
                     "old\t100\t$6$x$y\tcrypt\t500\n"
                     "plainbox\t200\t$1$abc\tplain\t\n"
                     "ghost\t999\tx\tplain\t1\n");
  s.files.emplace_back("/var/qmail/mailnames/shop.example/info/.spamassassin/user_prefs",
                 "required_score 5.0\n# comment\n  required_score 3.5\n");
  s.files.emplace_back("/var/qmail/mailnames/shop.example/sales/.dovecot.sieve", "require \"fileinto\";\n");
  // An empty file still answers, with empty output; a path that was never set fails in run
  // instead.
  s.files.emplace_back("/var/qmail/mailnames/shop.example/old/.dovecot.sieve", "");
  s.files.emplace_back("/var/qmail/mailnames/solo.example/plainbox/.spamassassin/user_prefs", "required_score 0\n");
  s.answers.emplace_back(kIdentities,
              "info@shop.example\tInfo Team\tinfo@shop.example\tRegards\treply@shop.example\t\t1\t0\n"
              "nodomain\tX\tx@shop.example\t\t\t\t0\t0\n"
              "info@SHOP.example\tY\ty@shop.example\t\t\t\t0\t0\n");
  s.answers.emplace_back(kContacts, "info@shop.example\tBob B\tBob\tB\tbob@x.example\tOrg\t123\n");
  s.answers.emplace_back(kForwarders, "info\t100\ta@x.example\ninfo\t100\tb@x.example\nlost\t999\tc@x.example\n");
  // One row per database user, so shopdb appears twice. The NULL words are text, standing for a
  // database whose LEFT JOIN found no user.
  s.answers.emplace_back(kDatabases, std::string("shopdb\t100\tshopuser\t") + kSealed + "\tsym\n"
                          "shopdb\t100\tsecond\t$5$s$h\tcrypt\n"
                          "emptydb\t100\tNULL\tNULL\tNULL\n");
  s.answers.emplace_back(kDNS, "mx\t@\t10 mail.shop.example.\t0\tshop.example\n"
                    "A\twww\t192.0.2.1\t300\tshop.example\n"
                    "A\t@\t192.0.2.9\t60\tnosuch.example\n");
  s.answers.emplace_back(kFTP, "ftpuser\tftppw\t/var/www/vhosts/shop.example/httpdocs/sub\t100\nftp2\t\t/\t200\n");
  s.answers.emplace_back(kCron, "*/5\t*\t*\t*\t*\tphp /var/www/vhosts/shop.example/httpdocs/cron.php\t100\n0\t0\t*\t*\t*\tx\t999\n");
  return s;
}

// login_ must be set before the body runs, because sudoPrefix() reads it for the keys. A statement
// listed twice keeps its last answer.
CannedPleskShell::CannedPleskShell(const PleskSource& source, std::string login) : login_(std::move(login)) {
  for (const auto& [statement, out] : source.answers) commands_[services::plesk::psaQueryCommand(sudoPrefix(), statement)] = out;
  for (const auto& [path, content] : source.files) setFile(path, content);
}

std::string CannedPleskShell::sudoPrefix() const { return services::importer::sudoPrefixFor(login_); }

// The key is read with sudo, mail files without.
static std::string cannedPleskRead(const std::string& sudo, const std::string& path) {
  // The key's path goes in bare and other paths through shellQuote; both are part of the lookup
  // text.
  return (path == "/etc/psa/private/secret_key" ? sudo : std::string()) + "cat " +
         (path == "/etc/psa/private/secret_key" ? path : shellQuote(path)) + " 2>/dev/null";
}

void CannedPleskShell::setFile(const std::string& path, const std::string& content) {
  commands_[cannedPleskRead(sudoPrefix(), path)] = content;
}

void CannedPleskShell::removeFile(const std::string& path) { commands_.erase(cannedPleskRead(sudoPrefix(), path)); }

// From here on run fails for this statement as for an unknown one. Only the constructor adds
// statements, so getting it back takes a new shell.
void CannedPleskShell::forget(const std::string& statement) {
  commands_.erase(services::plesk::psaQueryCommand(sudoPrefix(), statement));
}

Result<std::string> CannedPleskShell::run(std::string_view command, std::size_t maxOutput) {
  auto it = commands_.find(command);
  if (it == commands_.end())
    return failf("SSH run {}: exit status 1 (stderr: ERROR 1146 (42S02): Table doesn't exist\n)",
                 services::quoteForMessage(command));
  // Output of exactly maxOutput bytes passes; one byte more fails the whole call, with nothing
  // truncated.
  if (it->second.size() > maxOutput)
    return failf("SSH run {}: output exceeds {} bytes (stderr: )", services::quoteForMessage(command), maxOutput);
  return it->second;
}

}  // namespace hd::test
