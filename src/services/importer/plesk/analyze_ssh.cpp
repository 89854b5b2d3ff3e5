#include "services/importer/plesk/analyze_ssh.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <unordered_map>

#include "core/text.hpp"
#include "services/importer/delimited_text.hpp"
#include "services/importer/plesk/password.hpp"

namespace hd::services::plesk {
namespace {

using Rows = std::vector<std::vector<std::string>>;


// A whole signed number, or nothing.
std::optional<std::int64_t> pleskWholeNumber(std::string_view s) {
  std::int64_t v = 0;
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string pleskLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string pleskUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "8.1" from "plesk-php81-fastcgi"; "" for other handlers and single digits.
std::string pleskPHPVersion(std::string_view handler) {
  constexpr std::string_view prefix = "plesk-php";
  if (!handler.starts_with(prefix)) return {};
  auto rest = handler.substr(prefix.size());
  auto i = rest.find('-');
  if (i == std::string_view::npos || i < 2) return {};
  return std::string(rest.substr(0, 1)) + "." + std::string(rest.substr(1, i - 1));
}

namespace {

// The last positive finite "required_score" of a SpamAssassin user_prefs file.
std::optional<double> pleskSpamScore(std::string_view prefs) {
  std::optional<double> score;
  std::size_t start = 0;
  while (start <= prefs.size()) {
    auto nl = prefs.find('\n', start);
    auto line = trimSpace(prefs.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.starts_with("required_score")) {
      std::string l(line);
      double v = 0;
      // A score that is no finite number would make the plan's JSON unwritable.
      if (std::sscanf(l.c_str(), "required_score %lf", &v) == 1 && std::isfinite(v) && v > 0) score = v;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return score;
}

// The analysis's lookup tables and the plan they point into.
class PleskAnalysis {
 public:
  PleskAnalysis(PleskShell& shell, std::string_view host) : shell_(shell), host_(host) { plan_.Source = "ssh"; }
  ~PleskAnalysis() { OPENSSL_cleanse(key_.data(), key_.size()); }

  Result<ImportPlan> run() {
    readKey();
    if (auto st = clients(); !st) return std::unexpected(st.error());
    domains();
    docRoots();
    domainAliases();
    aliases();
    phpVersions();
    mailboxes();
    roundcube();
    forwarders();
    databases();
    dns();
    ftp();
    cron();
    for (auto& c : plan_.Customers)
      for (auto& s : c.Sites) s.WebFilesRef = fmt::format("ssh://{}/var/www/vhosts/{}/httpdocs", host_, s.Domain);
    if (plan_.Customers.empty()) return fail("no customers found via SSH");
    return std::move(plan_);
  }

 private:
  // Rows of a secondary statement; a failure becomes the warning `fmtText` (its "{}" the error).
  Rows query(std::string_view statement, std::string_view warning) {
    auto rows = psaQuery(shell_, statement);
    if (rows) return std::move(*rows);
    plan_.Warnings.push_back(fmt::format(fmt::runtime(warning), rows.error().msg));
    return {};
  }

  void readKey() {
    auto out = shell_.run(shell_.sudoPrefix() + "cat /etc/psa/private/secret_key 2>/dev/null", importer::kFileOutputCap);
    if (out) {
      key_ = sourceKeyFromOutput(*out);
      OPENSSL_cleanse(out->data(), out->size());
    }
  }

  Status clients() {
    auto rows = psaQuery(shell_, kStmtClients);
    if (!rows) {
      rows = psaQuery(shell_, kStmtClientsPlain);
      if (!rows) return failWrap("query clients", rows.error());
    }
    std::vector<std::string> parents;
    for (auto& r : *rows) {
      if (r.size() < 7) continue;
      const auto& id = r[0];
      clientLogin_[id] = r[1];
      auto nameSource = trimSpace(r[3]);
      if (nameSource.empty()) nameSource = trimSpace(r[2]);
      CustomerPlan c;
      auto blank = nameSource.find(' ');
      c.FirstName = std::string(nameSource.substr(0, blank));
      if (blank != std::string_view::npos) c.LastName = std::string(nameSource.substr(blank + 1));
      c.Company = std::string(trimSpace(r[2]));
      c.Email = r[4];
      c.PleskLogin = r[1];
      c.IsReseller = r[5] == "reseller";
      const auto& parent = r[6];
      if (!parent.empty() && parent != "0")
        if (auto p = clientLogin_.find(parent); p != clientLogin_.end()) c.ParentLogin = p->second;
      clientIndex_[id] = plan_.Customers.size();
      plan_.Customers.push_back(std::move(c));
      parents.push_back(parent);
      ids_.push_back(id);
    }
    // A parent listed after its child.
    for (std::size_t i = 0; i < plan_.Customers.size(); ++i) {
      auto& c = plan_.Customers[i];
      if (!c.ParentLogin.empty() || parents[i].empty() || parents[i] == "0" || parents[i] == ids_[i]) continue;
      if (auto p = clientLogin_.find(parents[i]); p != clientLogin_.end()) c.ParentLogin = p->second;
    }
    return ok();
  }

  void domains() {
    for (auto& r : query(kStmtDomains, "query domains: {}")) {
      if (r.size() < 3) continue;
      const auto& id = r[0];
      domainClient_[id] = r[2];
      domainName_[id] = r[1];
      domainByName_.emplace(r[1], id);  // the first recorded wins
      auto c = clientIndex_.find(r[2]);
      if (c == clientIndex_.end()) {
        plan_.Warnings.push_back(fmt::format("domain {}: client {} not found", r[1], r[2]));
        continue;
      }
      auto& sites = plan_.Customers[c->second].Sites;
      domainSite_[id] = sites.size();
      SitePlan site;
      site.Domain = r[1];
      sites.push_back(std::move(site));
    }
  }

  SitePlan* siteOf(const std::string& domainID) {
    auto d = domainClient_.find(domainID);
    if (d == domainClient_.end()) return nullptr;
    auto c = clientIndex_.find(d->second);
    auto s = domainSite_.find(domainID);
    if (c == clientIndex_.end() || s == domainSite_.end()) return nullptr;
    return &plan_.Customers[c->second].Sites[s->second];
  }

  SitePlan* siteByName(const std::string& name) {
    auto d = domainByName_.find(name);
    return d == domainByName_.end() ? nullptr : siteOf(d->second);
  }

  void docRoots() {
    for (auto& r : query(kStmtDocRoots, "query hosting/doc_root: {}")) {
      if (r.size() < 3) continue;
      if (auto* s = siteOf(r[0])) s->DocRoot = r[2];
    }
  }

  void domainAliases() {
    for (auto& r : query(kStmtDomainAliases, "query domain_aliases: {}"))
      if (r.size() >= 2) aliasOf_.emplace(r[0], r[1]);
  }

  void aliases() {
    for (auto& c : plan_.Customers) {
      std::unordered_map<std::string, std::string> firstWithRoot;
      for (auto& s : c.Sites) {
        if (s.DocRoot.empty()) continue;
        auto [it, fresh] = firstWithRoot.emplace(s.DocRoot, s.Domain);
        if (!fresh) {
          s.IsAlias = true;
          s.AliasOf = it->second;
        }
      }
      for (auto& s : c.Sites)
        if (auto a = aliasOf_.find(s.Domain); a != aliasOf_.end()) {
          s.IsAlias = true;
          s.AliasOf = a->second;
        }
      const SitePlan* primary = nullptr;
      for (auto& s : c.Sites)
        if (!s.DocRoot.empty() && !s.IsAlias) {
          primary = &s;
          break;
        }
      if (!primary) continue;
      std::string primaryDomain = primary->Domain;
      for (auto& s : c.Sites)
        if (s.DocRoot.empty() && !s.IsAlias && s.Domain != primaryDomain) {
          s.IsAlias = true;
          s.AliasOf = primaryDomain;
        }
    }
  }

  void phpVersions() {
    for (auto& r : query(kStmtPHP, "query PHP versions: {}")) {
      if (r.size() < 2) continue;
      auto v = pleskPHPVersion(r[1]);
      if (v.empty()) continue;
      if (auto* s = siteByName(r[0])) s->PhpVersion = std::move(v);
    }
  }

  // A file in a mailbox directory; unset when the read fails or shows nothing.
  std::optional<std::string> mailFile(const std::string& dir, std::string_view name) {
    auto out = shell_.run("cat " + shellQuote(dir + std::string(name)) + " 2>/dev/null", importer::kFileOutputCap);
    if (!out || out->empty()) return std::nullopt;
    return std::move(*out);
  }

  void mailboxes() {
    for (auto& r : query(kStmtMailboxes, "query mailboxes: {}")) {
      if (r.size() < 5) continue;
      auto* site = siteOf(r[1]);
      if (!site) continue;
      const auto& domain = domainName_[r[1]];
      MailboxPlan m;
      m.Address = r[0] + "@" + domain;
      m.QuotaMB = 512;
      if (!r[4].empty() && r[4] != "-1")
        if (auto q = pleskWholeNumber(r[4]); q && *q > 0) m.QuotaMB = *q / 1024;
      auto pw = mailboxPasswordOutcome(r[2], r[3], key_);
      m.PasswordPlain = std::move(pw.plain);
      m.DovecotHash = std::move(pw.dovecotHash);
      m.NeedsReset = pw.needsReset;
      // Read with the login's own rights: no sudo.
      std::string dir = "/var/qmail/mailnames/" + domain + "/" + pleskLowerASCII(r[0]) + "/";
      if (auto prefs = mailFile(dir, ".spamassassin/user_prefs"))
        if (auto score = pleskSpamScore(*prefs)) m.SpamScore = *score;
      if (auto sieve = mailFile(dir, ".dovecot.sieve")) m.SieveScript = std::move(*sieve);
      site->Mailboxes.push_back(std::move(m));
    }
  }

  // Entries grouped by Roundcube user, users in the order first seen.
  template <class T>
  struct ByUser {
    std::vector<std::string> users;
    std::unordered_map<std::string, std::vector<T>> entries;
    void add(const std::string& user, T v) {
      auto [it, fresh] = entries.try_emplace(user);
      if (fresh) users.push_back(user);
      it->second.push_back(std::move(v));
    }
  };

  template <class T>
  void attachRoundcube(ByUser<T>& groups, std::vector<T> SitePlan::*list) {
    for (const auto& user : groups.users) {
      auto at = user.find('@');
      if (at == std::string::npos) continue;
      auto* site = siteByName(user.substr(at + 1));
      if (!site) continue;
      auto& dst = site->*list;
      for (auto& e : groups.entries[user]) dst.push_back(std::move(e));
    }
  }

  void roundcube() {
    auto readInt = [](const std::string& s) { return pleskWholeNumber(s).value_or(0); };
    ByUser<RoundcubeIdentity> identities;
    for (auto& r : query(kStmtRoundcubeIdentities, "query Roundcube identities: {} (Roundcube DB may not exist)")) {
      if (r.size() < 8) continue;
      identities.add(r[0], RoundcubeIdentity{.Email = r[2], .Name = r[1], .ReplyTo = r[4], .Bcc = r[5],
                                             .Signature = r[3], .IsDefault = readInt(r[6]),
                                             .HTMLSignature = readInt(r[7])});
    }
    ByUser<RoundcubeContact> contacts;
    for (auto& r : query(kStmtRoundcubeContacts, "query Roundcube contacts: {}")) {
      if (r.size() < 7) continue;
      contacts.add(r[0], RoundcubeContact{.Name = r[1], .FirstName = r[2], .Surname = r[3], .Email = r[4],
                                          .Organization = r[5], .Phone = r[6]});
    }
    attachRoundcube(identities, &SitePlan::RoundcubeIdentities);
    attachRoundcube(contacts, &SitePlan::RoundcubeContacts);
  }

  void forwarders() {
    for (auto& r : query(kStmtForwarders, "query forwarders: {}")) {
      if (r.size() < 3) continue;
      if (auto* s = siteOf(r[1]))
        s->Forwarders.push_back(ForwarderPlan{.Source = r[0] + "@" + domainName_[r[1]], .Destination = r[2]});
    }
  }

  void databases() {
    for (auto& r : query(kStmtDatabases, "query databases: {}")) {
      if (r.size() < 5) continue;
      auto* s = siteOf(r[1]);
      if (!s) continue;
      auto pw = databasePasswordOutcome(r[3], r[4], key_);
      // A database without users reads NULL in the user's columns.
      s->Databases.push_back(DatabasePlan{.Name = r[0], .User = r[2] == "NULL" ? std::string() : r[2],
                                          .Password = std::move(pw.password), .NeedsReset = pw.needsReset});
    }
  }

  void dns() {
    for (auto& r : query(kStmtDNS, "query DNS: {}")) {
      if (r.size() < 5) continue;
      auto* s = siteByName(r[4]);
      if (!s) continue;
      auto ttl = pleskWholeNumber(r[3]).value_or(0);
      s->DNSRecords.push_back(
          DNSRecordPlan{.Type = pleskUpperASCII(r[0]), .Host = r[1], .Value = r[2], .TTL = ttl == 0 ? 3600 : ttl});
    }
  }

  void ftp() {
    for (auto& r : query(kStmtFTP, "query FTP: {}")) {
      if (r.size() < 4) continue;
      auto* s = siteOf(r[3]);
      if (!s) continue;
      auto pw = ftpPasswordOutcome(r[1]);
      s->FTPAccounts.push_back(
          FTPPlan{.Login = r[0], .Password = std::move(pw.password), .NeedsReset = pw.needsReset, .HomeDir = r[2]});
    }
  }

  void cron() {
    for (auto& r : query(kStmtCron, "query cron: {}")) {
      if (r.size() < 7) continue;
      if (auto* s = siteOf(r[6]))
        s->CronJobs.push_back(
            CronJobPlan{.Schedule = fmt::format("{} {} {} {} {}", r[0], r[1], r[2], r[3], r[4]), .Command = r[5]});
    }
  }

  PleskShell& shell_;
  std::string host_;
  ImportPlan plan_;
  std::string key_;  // the source key: this analysis's memory only
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::string> clientLogin_;
  std::unordered_map<std::string, std::size_t> clientIndex_;
  std::unordered_map<std::string, std::string> domainClient_;
  std::unordered_map<std::string, std::string> domainName_;
  std::unordered_map<std::string, std::string> domainByName_;
  std::unordered_map<std::string, std::size_t> domainSite_;
  std::unordered_map<std::string, std::string> aliasOf_;
};

}  // namespace

std::string psaQueryCommand(std::string_view sudo, std::string_view statement) {
  auto q = shellQuote(statement);
  return fmt::format(
      "{0}plesk db -Ne {1} 2>/dev/null || "
      "{0}sh -c 'MYSQL_PWD=$(cat /etc/psa/.psa.shadow 2>/dev/null); export MYSQL_PWD; exec mysql -uadmin psa -Ne "
      "\"$1\"' sh {1} 2>/dev/null || "
      "{0}mysql psa -Ne {1}",
      sudo, q);
}

Result<std::vector<std::vector<std::string>>> psaQuery(PleskShell& shell, std::string_view statement) {
  auto out = shell.run(psaQueryCommand(shell.sudoPrefix(), statement), importer::kStatementOutputCap);
  if (!out) return std::unexpected(out.error());
  return importer::readDelimitedText(*out, '\t');
}

Result<ImportPlan> analyzePleskShell(PleskShell& shell, std::string_view host) {
  return PleskAnalysis(shell, host).run();
}

Result<ImportPlan> AnalyzeSSH(const importer::HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                              std::string_view port, std::string_view user, std::string_view password,
                              std::string_view privateKey, importer::SSHLimits limits) {
  auto client = importer::openSourceSSH(keys, cancel, host, port, user, password, privateKey, limits);
  if (!client) return std::unexpected(client.error());
  SSHClientShell shell(*client);
  auto plan = analyzePleskShell(shell, host);
  (void)client->Close();
  return plan;
}

}  // namespace hd::services::plesk
