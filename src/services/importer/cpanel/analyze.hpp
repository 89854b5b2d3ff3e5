// The cPanel analysis over SSH: account, domain, mail, database, DNS, FTP and cron files of a
// cPanel server into an import plan (source "ssh"), one customer per account and a site per
// domain. No password is carried over: every mailbox, database and FTP account needs a reset.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"
#include "services/importer/plesk/plan.hpp"

namespace hd::services::cpanel {

using plesk::DNSRecordPlan;
using plesk::ImportPlan;

inline constexpr std::string_view kPasswordWarning =
    "cPanel passwords cannot be extracted \u2014 all mail, database, and FTP passwords will be regenerated";

// KEY=value lines; a later key replaces an earlier one.
std::map<std::string, std::string> parseCpanelUserFile(std::string_view text);
// key: value lines, indentation dropped, quotes kept.
std::map<std::string, std::string> parseYAMLLike(std::string_view text);
// "ea-php81" and "alt-php74" to "8.1" and "7.4"; a dotted version unchanged; else "".
std::string normalizePHPVersion(std::string_view text);
// The first user key of each database's object in /var/cpanel/databases/<user>.json.
std::map<std::string, std::string> parseCpanelDBMap(std::string_view text);
// A, AAAA, CNAME, MX, TXT and SRV records of a zone file; hosts as absolute names.
std::vector<DNSRecordPlan> parseBINDZone(std::string_view zone, std::string_view domain);

// The statement that lists the databases named "<user>_…", the user escaped for LIKE and SQL.
std::string databaseListStatement(std::string_view user);

// Whether a name read from the source (an account or one of its domains) may become part of
// a remote path or command: not with "/", "..", a NUL or another control character, nor
// with a leading "-" (an option to the command it follows).
bool isSafeSourceName(std::string_view name);

// The analysis over an open source; `host` names the sites' "web_files_ref".
Result<ImportPlan> analyzeCpanelShell(plesk::PleskShell& shell, std::string_view host);

// Logs in (with `privateKey` when it is not empty, else with `password`), analyses, closes.
Result<ImportPlan> AnalyzeSSH(const importer::HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                              std::string_view port, std::string_view user, std::string_view password,
                              std::string_view privateKey, importer::SSHLimits limits = {});

}  // namespace hd::services::cpanel
