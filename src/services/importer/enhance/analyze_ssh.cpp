/*
 * Turns the rows of six SQL statements, run through a remote shell, into an import plan.
 * Organisations are read first and become customers, then websites become sites below them; both
 * steps record positions in index maps. The mail, FTP, database and cron steps find their site
 * through those maps, so they depend on the website step having run. Statement text passes through
 * shell quoting on its way out, and the output comes back through the shared delimited-text
 * reader.
 */
#include "services/importer/enhance/analyze_ssh.hpp"

#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "services/importer/delimited_text.hpp"
#include "services/importer/enhance/org.hpp"

namespace hd::services::enhance {

namespace {

// Positions instead of a pointer, because a customer's site vector may reallocate while websites
// are still being added.
struct siteRef {
  std::size_t customerIdx = 0;
  std::size_t siteIdx = 0;
};

// Good for one run, which moves the plan out at the end. The shell and the cancel token are held
// by reference and must outlive the object.
class EnhanceSSHAnalysis {
 public:
  EnhanceSSHAnalysis(plesk::PleskShell& shell, std::string_view host, const CancelToken& cancel)
      : shell_(shell), host_(host), cancel_(cancel) {}

  Result<ImportPlan> run() {
    plan_.Source = "enhance-ssh";
    if (cancel_.cancelled()) return fail("cancelled");
    auto orgs = psqlQuery(shell_, kStmtOrgs);
    if (!orgs) return failWrap("query orgs", orgs.error());
    for (auto& r : *orgs) {
      if (r.size() < 3) continue;
      auto c = customerFromOrg(r[0], r[1]);
      c.Email = r[2];
      // Taken before the push, so the size is the position the new customer is about to get.
      orgIndex_[r[0]] = plan_.Customers.size();
      plan_.Customers.push_back(std::move(c));
    }
    // Websites must stay first: the other four steps drop each row whose site is not yet indexed.
    for (auto step : {&EnhanceSSHAnalysis::websites, &EnhanceSSHAnalysis::emails, &EnhanceSSHAnalysis::ftp,
                      &EnhanceSSHAnalysis::databases, &EnhanceSSHAnalysis::cron}) {
      // Cancellation is checked between steps, and a cancelled run returns no partial plan.
      if (cancel_.cancelled()) return fail("cancelled");
      (this->*step)();
    }
    for (auto& c : plan_.Customers)
      for (auto& s : c.Sites)
        s.WebFilesRef = fmt::format("ssh://{}/var/local/enhance/containers/{}/*/merged/var/www/html", host_,
                                    s.EnhanceWebsiteID);
    // Warnings gathered so far are lost with this error, as only the plan carries them.
    if (plan_.Customers.empty()) return fail("no customers found via SSH on Enhance server");
    return std::move(plan_);
  }

 private:
  // The rows of a statement whose failure is one warning ("<what>: <cause>").
  std::vector<std::vector<std::string>> query(std::string_view statement, std::string_view what) {
    auto rows = psqlQuery(shell_, statement);
    if (rows) return std::move(*rows);
    plan_.Warnings.push_back(fmt::format("{}: {}", what, rows.error().msg));
    return {};
  }

  // Null for a website that was not indexed; callers then skip the row without a warning. The
  // pointer stays good in the later steps because they add no sites.
  SitePlan* siteOf(const std::string& websiteID) {
    auto it = siteIndex_.find(websiteID);
    if (it == siteIndex_.end()) return nullptr;
    return &plan_.Customers[it->second.customerIdx].Sites[it->second.siteIdx];
  }

  // Column 1 is the organisation, 3 the PHP version and 4 the domain. The organisation is checked
  // before duplicates, so a website of an unknown organisation warns once per domain row.
  void websites() {
    for (auto& r : query(kStmtWebsites, "query websites")) {
      if (r.size() < 5) continue;
      auto org = orgIndex_.find(r[1]);
      if (org == orgIndex_.end()) {
        plan_.Warnings.push_back(fmt::format("website {}: org {} not found", r[4], r[1]));
        continue;
      }
      // A website with several domains keeps the first one read.
      if (siteIndex_.contains(r[0])) continue;
      auto& sites = plan_.Customers[org->second].Sites;
      siteIndex_[r[0]] = {org->second, sites.size()};
      sites.push_back(SitePlan{.EnhanceWebsiteID = r[0],
                               .Domain = r[4],
                               .PhpVersion = MapPHPVersion(r[3]),
                               .DocRoot = containerDir(r[0])});
    }
  }

  void emails() {
    for (auto& r : query(kStmtEmails, "query emails")) {
      if (r.size() < 6) continue;
      auto* s = siteOf(r[1]);
      if (!s) continue;
      // Forwarders are read whether or not the address has a mailbox, so a pure forwarding address
      // still reaches the plan.
      if (r[4] == "t" || r[4] == "true" || r[4] == "1")
        s->Mailboxes.push_back(
            MailboxPlan{.Address = r[2], .NeedsReset = true, .QuotaMB = quotaMBFromBytes(r[3]), .HasMailbox = true});
      // A PostgreSQL array as text: {a@x,b@y}; quotes around elements stay.
      auto list = trimSpace(r[5]);
      if (list.ends_with('}')) list.remove_suffix(1);
      if (list.starts_with('{')) list.remove_prefix(1);
      if (list.empty()) continue;
      std::size_t start = 0;
      // For "a@x, b@y" the pieces start at 0 and 4; the last one ends at the list's size, 8, which
      // sets start to 9 and stops the loop.
      while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        // Only blanks separate the entries: any other white space stays, for the run to refuse.
        auto piece = list.substr(start, comma - start);
        while (piece.starts_with(' ')) piece.remove_prefix(1);
        while (piece.ends_with(' ')) piece.remove_suffix(1);
        if (!piece.empty()) s->Forwarders.push_back(ForwarderPlan{.Source = r[2], .Destination = std::string(piece)});
        start = comma + 1;
      }
    }
  }

  void ftp() {
    for (auto& r : query(kStmtFTP, "query FTP")) {
      if (r.size() < 4) continue;
      if (auto* s = siteOf(r[3]))
        s->FTPAccounts.push_back(FTPPlan{.Login = r[1], .NeedsReset = true, .HomeDir = r[2]});
    }
  }

  // The statement yields no separate user, so the database name serves as the user name too.
  void databases() {
    for (auto& r : query(kStmtDatabases, "query databases")) {
      if (r.size() < 3) continue;
      if (auto* s = siteOf(r[2])) s->Databases.push_back(DatabasePlan{.Name = r[1], .User = r[1], .NeedsReset = true});
    }
  }

  // The command comes before the schedule in the row, the reverse of the plan's fields.
  void cron() {
    for (auto& r : query(kStmtCron, "query cron")) {
      if (r.size() < 4) continue;
      if (auto* s = siteOf(r[1])) s->CronJobs.push_back(CronJobPlan{.Schedule = r[3], .Command = r[2]});
    }
  }

  plesk::PleskShell& shell_;
  std::string host_;
  const CancelToken& cancel_;
  ImportPlan plan_;
  // Organisation id to position in the plan's customers.
  std::unordered_map<std::string, std::size_t> orgIndex_;
  // Website id to its site; it also tells whether a website was already taken from an earlier
  // domain row.
  std::unordered_map<std::string, siteRef> siteIndex_;
};

}  // namespace

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds a
// double-quoted quote and reopens it. The statements need this for literals such as '{}'.
std::string psqlCommand(std::string_view statement) {
  std::string quoted;
  for (char c : statement) {
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  // psql runs as postgres, so even a root login goes through sudo.
  return fmt::format("{}-u postgres psql -d orchd -t -A -F '|' -c '{}'", "sudo ", quoted);
}

Result<std::vector<std::vector<std::string>>> psqlQuery(plesk::PleskShell& shell, std::string_view statement) {
  auto out = shell.run(psqlCommand(statement), importer::kStatementOutputCap);
  if (!out) return std::unexpected(out.error());
  auto rows = importer::readDelimitedText(*out, '|');
  // Dropping one-field blank rows also means that a single-column statement would lose its empty
  // values.
  std::erase_if(rows, [](const std::vector<std::string>& r) { return r.size() == 1 && trimSpace(r[0]).empty(); });
  return rows;
}

std::string MapPHPVersion(std::string_view version) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"php56", "5.6"}, {"php70", "7.0"}, {"php71", "7.1"}, {"php72", "7.2"}, {"php73", "7.3"}, {"php74", "7.4"},
      {"php80", "8.0"}, {"php81", "8.1"}, {"php82", "8.2"}, {"php83", "8.3"}, {"php84", "8.4"}};
  for (auto [from, to] : kKnown)
    if (version == from) return std::string(to);
  // Covers versions outside the table: "php85" gives "8.5", while "php7" is too short to have a
  // minor part and falls through to the default.
  if (version.size() >= 5 && version.starts_with("php"))
    return fmt::format("{}.{}", version.substr(3, 1), version.substr(4));
  return "8.2";
}

// Reads the leading signed integer and ignores what follows. 5242880 gives 5, 500000 is raised to
// 1, and empty, zero or negative input gives 512.
std::int64_t quotaMBFromBytes(std::string_view text) {
  constexpr std::int64_t kDefault = 512, kMiB = 1048576;
  std::size_t end = 0;
  if (end < text.size() && (text[end] == '-' || text[end] == '+')) ++end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  auto digits = text.substr(0, end);
  // from_chars accepts a minus sign but no plus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t bytes = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  // An overflowing quota stays huge instead of turning into the default; a negative overflow still
  // counts as none.
  if (ec == std::errc::result_out_of_range) bytes = digits.starts_with('-') ? -1 : INT64_MAX;
  else if (ec != std::errc{} || p != digits.data() + digits.size()) bytes = 0;
  if (bytes <= 0) return kDefault;
  if (bytes < kMiB) return 1;
  return bytes / kMiB;
}

Result<ImportPlan> analyzeEnhanceShell(plesk::PleskShell& shell, std::string_view host, const CancelToken& cancel) {
  return EnhanceSSHAnalysis(shell, host, cancel).run();
}

Result<ImportPlan> AnalyzeSSH(const importer::HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                              std::string_view port, std::string_view user, std::string_view password,
                              std::string_view privateKey, importer::SSHLimits limits) {
  auto client = importer::openSourceSSH(keys, cancel, host, port, user, password, privateKey, limits);
  if (!client) return std::unexpected(client.error());
  plesk::SSHClientShell shell(*client);
  // The result is kept, not returned at once, so that the connection is closed after a failed
  // analysis too.
  auto plan = analyzeEnhanceShell(shell, host, cancel);
  (void)client->Close();
  return plan;
}

}  // namespace hd::services::enhance
