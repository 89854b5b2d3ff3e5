/*
 * Reads a Plesk server through shell commands and builds an import plan from the rows and files it
 * finds. AnalyzeSSH opens the connection and wraps it in a PleskShell, analyzePleskShell runs one
 * PleskAnalysis over it, and the steps that need the database go through psaQuery. The steps share
 * lookup tables and depend on their order: clients fills the customers, domains gives them sites,
 * and later steps find a site by domain id or name and add to it. Rows with too few fields are
 * skipped.
 */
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

using Row = std::vector<std::string>;


// A whole signed number, or nothing.
std::optional<std::int64_t> pleskWholeNumber(std::string_view s) {
  std::int64_t v = 0;
  // from_chars takes a leading minus but no plus, so the plus is dropped first: "+5" gives 5.
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text, so "12K" is nothing rather than 12; a value too large for
  // 64 bits is refused through ec.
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
  // The digits must end at a dash and number at least two. "81-fastcgi" has its dash at 2 and
  // splits into "8" and "1"; "810-fpm" would give "8.10", while "7-cgi" gives "".
  if (i == std::string_view::npos || i < 2) return {};
  return std::string(rest.substr(0, 1)) + "." + std::string(rest.substr(1, i - 1));
}

namespace {

// The last positive finite "required_score" of a SpamAssassin user_prefs file.
std::optional<double> pleskSpamScore(std::string_view prefs) {
  std::optional<double> score;
  std::size_t start = 0;
  // With <= the text after the last newline is read as a line too, even when it is empty; the
  // break below then ends the loop.
  while (start <= prefs.size()) {
    auto nl = prefs.find('\n', start);
    auto line = trimSpace(prefs.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.starts_with("required_score")) {
      // sscanf needs a terminated string, which a view into the file's text is not.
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
  // Wipes the key on each way out of the analysis, including the early error returns of run.
  ~PleskAnalysis() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // Can be called once per object, because the finished plan is moved out. aliases must come after
  // docRoots and domainAliases, whose results it compares, and all steps after domains rely on the
  // site tables that it fills.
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
    // Tested last, so an empty client list still runs all the statements; the warnings gathered so
    // far are lost with the plan.
    if (plan_.Customers.empty()) return fail("no customers found via SSH");
    return std::move(plan_);
  }

 private:
  // The rows of a secondary statement, one by one; a failure becomes the warning `warning` (its
  // "{}" the error) and the step has no rows.
  void query(std::string_view statement, std::string_view warning, const importer::DelimitedRowFn& onRow) {
    // The format text is a parameter and not a compile-time constant, hence fmt::runtime. It must
    // hold no placeholder beyond the one for the error, or formatting throws.
    if (auto st = psaQuery(shell_, statement, onRow); !st)
      plan_.Warnings.push_back(fmt::format(fmt::runtime(warning), st.error().msg));
  }

  // A failed read is silent: key_ stays empty and the analysis goes on.
  void readKey() {
    auto out = shell_.run(shell_.sudoPrefix() + "cat /etc/psa/private/secret_key 2>/dev/null", importer::kFileOutputCap);
    if (out) {
      key_ = sourceKeyFromOutput(*out);
      // The raw command output holds the key as well, so it is wiped once the key is taken from
      // it.
      OPENSSL_cleanse(out->data(), out->size());
    }
  }

  // Fills the customers and the tables from client id to login and to position in the plan.
  // parents and ids_ grow in step with plan_.Customers, so one index serves all three.
  Status clients() {
    std::vector<std::string> parents;
    // A failed statement hands over no row, so the second one starts afresh.
    auto onClient = [&](Row& r) {
      if (r.size() < 7) return;
      const auto& id = r[0];
      clientLogin_[id] = r[1];
      auto nameSource = trimSpace(r[3]);
      if (nameSource.empty()) nameSource = trimSpace(r[2]);
      CustomerPlan c;
      // Split at the first blank: "Anna Maria Berg" becomes "Anna" and "Maria Berg". Without a
      // blank the whole text is the first name and the last name stays empty.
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
      // The size before the push is the position the new customer gets.
      clientIndex_[id] = plan_.Customers.size();
      plan_.Customers.push_back(std::move(c));
      parents.push_back(parent);
      ids_.push_back(id);
    };
    // The plain statement sends constants in place of type and parent_id, so a database lacking
    // those columns still yields seven fields for the same callback, only without resellers and
    // parents. If both fail, the second error is the one reported.
    if (auto st = psaQuery(shell_, kStmtClients, onClient); !st) {
      auto plain = psaQuery(shell_, kStmtClientsPlain, onClient);
      if (!plain) return failWrap("query clients", plain.error());
    }
    // A parent listed after its child.
    for (std::size_t i = 0; i < plan_.Customers.size(); ++i) {
      auto& c = plan_.Customers[i];
      // Only parents the first pass could not find are looked up again. If client 7 names parent 9
      // and 9 is listed later, its login was still unknown when 7 was read but is in the table
      // now.
      if (!c.ParentLogin.empty() || parents[i].empty() || parents[i] == "0" || parents[i] == ids_[i]) continue;
      if (auto p = clientLogin_.find(parents[i]); p != clientLogin_.end()) c.ParentLogin = p->second;
    }
    return ok();
  }

  // Creates one site per row whose client is known and notes where it lies. The name is entered
  // before the client check, so a name can lead to an id without a site; siteByName then returns
  // null.
  void domains() {
    query(kStmtDomains, "query domains: {}", [&](Row& r) {
      if (r.size() < 3) return;
      const auto& id = r[0];
      domainByName_.emplace(r[1], id);  // the first recorded wins
      auto c = clientIndex_.find(r[2]);
      if (c == clientIndex_.end()) {
        domainSite_.erase(id);  // a later row of the same id decides
        plan_.Warnings.push_back(fmt::format("domain {}: client {} not found", r[1], r[2]));
        return;
      }
      auto& sites = plan_.Customers[c->second].Sites;
      // Positions are stored rather than pointers, since the vector of sites may move its elements
      // as it grows.
      domainSite_[id] = SiteAt{c->second, sites.size()};
      SitePlan site;
      site.Domain = r[1];
      sites.push_back(std::move(site));
    });
  }

  // The pointer stays valid for the later steps because no customer or site is added after
  // domains.
  SitePlan* siteOf(const std::string& domainID) {
    auto s = domainSite_.find(domainID);
    if (s == domainSite_.end()) return nullptr;
    return &plan_.Customers[s->second.customer].Sites[s->second.site];
  }

  SitePlan* siteByName(const std::string& name) {
    auto d = domainByName_.find(name);
    return d == domainByName_.end() ? nullptr : siteOf(d->second);
  }

  void docRoots() {
    query(kStmtDocRoots, "query hosting/doc_root: {}", [&](Row& r) {
      if (r.size() < 3) return;
      if (auto* s = siteOf(r[0])) s->DocRoot = std::move(r[2]);
    });
  }

  // Maps an alias name to its domain. Only aliases reads the table, so a name that has no site of
  // its own changes nothing in the plan.
  void domainAliases() {
    query(kStmtDomainAliases, "query domain_aliases: {}", [&](Row& r) {
      if (r.size() >= 2) aliasOf_.emplace(std::move(r[0]), std::move(r[1]));
    });
  }

  // Marks sites as aliases within one customer, in three passes. Say a.com and b.com share a
  // document root and c.com has none: the first pass makes b.com an alias of a.com, and the last
  // does the same for c.com, because a.com is the first site with a root that is no alias. The
  // middle pass applies the server's own alias table and overrides what the first one concluded.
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
      // Without such a site there is nothing to point at, so sites lacking a root stay sites of
      // their own.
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
    query(kStmtPHP, "query PHP versions: {}", [&](Row& r) {
      if (r.size() < 2) return;
      auto v = pleskPHPVersion(r[1]);
      // An unrecognised handler leaves the site's version at its default instead of clearing it.
      if (v.empty()) return;
      if (auto* s = siteByName(r[0])) s->PhpVersion = std::move(v);
    });
  }

  // A file in a mailbox directory; unset when the read fails or shows nothing.
  std::optional<std::string> mailFile(const std::string& dir, std::string_view name) {
    // The path contains names read from the source, so it is quoted as a whole.
    auto out = shell_.run("cat " + shellQuote(dir + std::string(name)) + " 2>/dev/null", importer::kFileOutputCap);
    if (!out || out->empty()) return std::nullopt;
    return std::move(*out);
  }

  void mailboxes() {
    query(kStmtMailboxes, "query mailboxes: {}", [&](Row& r) {
      if (r.size() < 5) return;
      auto* site = siteOf(r[1]);
      if (!site) return;
      const auto& domain = site->Domain;
      MailboxPlan m;
      m.Address = r[0] + "@" + domain;
      m.QuotaMB = 512;
      // An empty, unreadable, zero or negative quota keeps the default of 512 set above.
      if (!r[4].empty() && r[4] != "-1")
        if (auto q = pleskWholeNumber(r[4]); q && *q > 0) m.QuotaMB = *q / 1024;
      auto pw = mailboxPasswordOutcome(r[2], r[3], key_);
      m.PasswordPlain = std::move(pw.plain);
      m.DovecotHash = std::move(pw.dovecotHash);
      // The folder uses the lower-case mail name while the address keeps its spelling: "Info" at
      // example.com is read from /var/qmail/mailnames/example.com/info/.
      m.NeedsReset = pw.needsReset;
      // Read with the login's own rights: no sudo.
      std::string dir = "/var/qmail/mailnames/" + domain + "/" + pleskLowerASCII(r[0]) + "/";
      if (auto prefs = mailFile(dir, ".spamassassin/user_prefs"))
        if (auto score = pleskSpamScore(*prefs)) m.SpamScore = *score;
      if (auto sieve = mailFile(dir, ".dovecot.sieve")) m.SieveScript = std::move(*sieve);
      site->Mailboxes.push_back(std::move(m));
    });
  }

  // Entries grouped by Roundcube user, users in the order first seen.
  template <class T>
  struct ByUser {
    // Keeps the order that the hash map below does not have, which makes the plan follow the rows.
    std::vector<std::string> users;
    std::unordered_map<std::string, std::vector<T>> entries;
    // try_emplace tells whether the user is new, so each name enters the order list once.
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
    // NULL and other text that is no number count as 0.
    auto readInt = [](const std::string& s) { return pleskWholeNumber(s).value_or(0); };
    ByUser<RoundcubeIdentity> identities;
    // The two statements fail independently: a missing table of identities costs one warning and
    // leaves the contacts to be tried. The indexes follow the statement's column order, not that
    // of the record's fields.
    query(kStmtRoundcubeIdentities, "query Roundcube identities: {} (Roundcube DB may not exist)", [&](Row& r) {
      if (r.size() < 8) return;
      identities.add(r[0], RoundcubeIdentity{.Email = std::move(r[2]), .Name = std::move(r[1]),
                                             .ReplyTo = std::move(r[4]), .Bcc = std::move(r[5]),
                                             .Signature = std::move(r[3]), .IsDefault = readInt(r[6]),
                                             .HTMLSignature = readInt(r[7])});
    });
    ByUser<RoundcubeContact> contacts;
    query(kStmtRoundcubeContacts, "query Roundcube contacts: {}", [&](Row& r) {
      if (r.size() < 7) return;
      contacts.add(r[0], RoundcubeContact{.Name = std::move(r[1]), .FirstName = std::move(r[2]),
                                          .Surname = std::move(r[3]), .Email = std::move(r[4]),
                                          .Organization = std::move(r[5]), .Phone = std::move(r[6])});
    });
    attachRoundcube(identities, &SitePlan::RoundcubeIdentities);
    attachRoundcube(contacts, &SitePlan::RoundcubeContacts);
  }

  void forwarders() {
    query(kStmtForwarders, "query forwarders: {}", [&](Row& r) {
      if (r.size() < 3) return;
      // One entry per redirect row, so a mail name with two targets gives two forwarders with the
      // same source.
      if (auto* s = siteOf(r[1]))
        s->Forwarders.push_back(
            ForwarderPlan{.Source = r[0] + "@" + s->Domain, .Destination = std::move(r[2])});
    });
  }

  void databases() {
    // The statement joins the users, so a database with two users arrives as two rows and is
    // listed twice, once for each user.
    query(kStmtDatabases, "query databases: {}", [&](Row& r) {
      if (r.size() < 5) return;
      auto* s = siteOf(r[1]);
      if (!s) return;
      auto pw = databasePasswordOutcome(r[3], r[4], key_);
      // A database without users reads NULL in the user's columns.
      s->Databases.push_back(DatabasePlan{.Name = std::move(r[0]), .User = r[2] == "NULL" ? std::string() : std::move(r[2]),
                                          .Password = std::move(pw.password), .NeedsReset = pw.needsReset});
    });
  }

  void dns() {
    query(kStmtDNS, "query DNS: {}", [&](Row& r) {
      if (r.size() < 5) return;
      // Matched by zone name, unlike the steps that go by domain id.
      auto* s = siteByName(r[4]);
      if (!s) return;
      // A TTL of 0 or one that cannot be read becomes 3600 below.
      auto ttl = pleskWholeNumber(r[3]).value_or(0);
      s->DNSRecords.push_back(DNSRecordPlan{.Type = pleskUpperASCII(r[0]), .Host = std::move(r[1]),
                                            .Value = std::move(r[2]), .TTL = ttl == 0 ? 3600 : ttl});
    });
  }

  void ftp() {
    query(kStmtFTP, "query FTP: {}", [&](Row& r) {
      if (r.size() < 4) return;
      auto* s = siteOf(r[3]);
      if (!s) return;
      auto pw = ftpPasswordOutcome(r[1]);
      s->FTPAccounts.push_back(FTPPlan{.Login = std::move(r[0]), .Password = std::move(pw.password),
                                       .NeedsReset = pw.needsReset, .HomeDir = std::move(r[2])});
    });
  }

  void cron() {
    query(kStmtCron, "query cron: {}", [&](Row& r) {
      if (r.size() < 7) return;
      // The first five fields form the usual crontab order, such as "15 3 * * 0" for minute 15,
      // hour 3, on Sundays.
      if (auto* s = siteOf(r[6]))
        s->CronJobs.push_back(
            CronJobPlan{.Schedule = fmt::format("{} {} {} {} {}", r[0], r[1], r[2], r[3], r[4]),
                        .Command = std::move(r[5])});
    });
  }

  // Borrowed, so the shell must outlive the analysis.
  PleskShell& shell_;
  std::string host_;
  ImportPlan plan_;
  std::string key_;  // the source key: this analysis's memory only
  // Client ids in the order of plan_.Customers.
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::string> clientLogin_;
  std::unordered_map<std::string, std::size_t> clientIndex_;
  // The site of a domain id, found once when the domain is read: every content row asks for it.
  struct SiteAt {
    std::size_t customer, site;
  };
  // Domain name to domain id; together with domainSite_ it answers lookups by name.
  std::unordered_map<std::string, std::string> domainByName_;
  std::unordered_map<std::string, SiteAt> domainSite_;
  std::unordered_map<std::string, std::string> aliasOf_;
};

}  // namespace

// Chains three attempts with "||", each run only when the one before it failed. The prefix is
// joined directly to the command, so a non-empty one must end in its own blank. Only the last
// attempt keeps its error output, which leaves one message instead of three.
std::string psaQueryCommand(std::string_view sudo, std::string_view statement) {
  auto q = shellQuote(statement);
  // In the second attempt the statement is passed as "$1" after the script name "sh". It therefore
  // needs no second level of quoting inside the single-quoted script.
  return fmt::format(
      "{0}plesk db -Ne {1} 2>/dev/null || "
      "{0}sh -c 'MYSQL_PWD=$(cat /etc/psa/.psa.shadow 2>/dev/null); export MYSQL_PWD; exec mysql -uadmin psa -Ne "
      "\"$1\"' sh {1} 2>/dev/null || "
      "{0}mysql psa -Ne {1}",
      sudo, q);
}

// The output is complete before the first row is parsed, which is what lets clients reuse its
// callback after a failure. The text is held until the last row is handed over.
Status psaQuery(PleskShell& shell, std::string_view statement, const importer::DelimitedRowFn& onRow) {
  auto out = shell.run(psaQueryCommand(shell.sudoPrefix(), statement), importer::kStatementOutputCap);
  if (!out) return std::unexpected(out.error());
  importer::forEachDelimitedRow(*out, '\t', onRow);
  return ok();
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
  // A failed analysis is kept in plan and returned after Close, so the connection is closed on
  // both outcomes.
  auto plan = analyzePleskShell(shell, host);
  (void)client->Close();
  return plan;
}

}  // namespace hd::services::plesk
