// One site of a customer: the site on the agent and in the panel, its domain, its items in
// a fixed order, the copy of its web files and mail from the source, its webmail data.
#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/importer/plesk/executor_run.hpp"
#include "services/claim.hpp"
#include "services/name_ownership.hpp"
#include "services/pending_create.hpp"

namespace hd::services::plesk {

namespace {

// The source document root to copy from: a directory below /var/www/vhosts/ without "."
// or ".." segments (which could climb out of it), else the domain's httpdocs. The vhosts
// directory itself is no document root: it holds every other account of the source.
std::string importWebSource(const SitePlan& site) {
  const auto& root = site.DocRoot;
  bool usable = root.starts_with(kImportSourceVhosts) &&
                root.find_first_not_of('/', kImportSourceVhosts.size()) != std::string::npos;
  for (std::size_t i = 0; usable && i < root.size();) {
    auto slash = root.find('/', i);
    auto end = slash == std::string::npos ? root.size() : slash;
    auto seg = std::string_view(root).substr(i, end - i);
    if (seg == "." || seg == "..") usable = false;
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  if (!usable) return std::string(kImportSourceVhosts) + site.Domain + "/httpdocs/";
  return root.ends_with('/') ? root : root + "/";
}

std::string importLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace

PendingKind importSitePendingKind() {
  return pendingKind<models::Site>(
      kPendingImportSite, undoOnServer([](agent::Client& client, const models::PendingCreate& rec, const CancelToken& t) {
        return client.DeleteSite(t, rec.Name);
      }));
}

std::optional<std::string> refuseHeldName(db::Session& db, std::string_view name, std::uint64_t customerID,
                                          bool below) {
  auto held = below ? heldAtOrBelowByOtherOwner(db, name, customerID) : heldByOtherOwner(db, name, customerID);
  if (!held) return "check domain: " + held.error().msg;
  // An alias of another customer's site is served by that site's virtual host.
  auto alias = db.count<models::DomainAlias>(
      db::where("lower(name) = lower($1) AND customer_id <> $2", std::string(name), customerID));
  if (!alias) return "check domain: " + alias.error().msg;
  if (*held || *alias > 0) return fmt::format("domain {:?} is held by another owner", name);
  return std::nullopt;
}

std::optional<std::string> refuseMailDomain(db::Session& db, std::string_view address, std::uint64_t customerID) {
  const auto domain = address.substr(address.find('@') + 1);
  if (auto why = refuseHeldName(db, domain, customerID)) return why;
  // As the customer's own mail routes: a domain or subdomain row of the customer.
  auto own = db.query(
      "SELECT 1 FROM domains WHERE lower(name) = lower($1) AND customer_id = $2 "
      "UNION ALL SELECT 1 FROM subdomains WHERE lower(full_name) = lower($1) AND customer_id = $2 LIMIT 1",
      {std::string(domain), customerID});
  if (!own) return "check mail domain: " + own.error().msg;
  if (own->empty()) return fmt::format("mail domain {:?} is not a domain of the customer", domain);
  return std::nullopt;
}

agent::RsyncRequest Executor::rsyncRequest(std::string sourcePath, std::string destPath, std::string owner) const {
  agent::RsyncRequest req;
  req.SourceHost = SourceHost;
  req.SourceUser = SourceUser;
  req.SourcePath = std::move(sourcePath);
  req.DestPath = std::move(destPath);
  req.SSHPassword = SourcePassword;
  req.SSHKeyB64 = SourceSSHKeyB64;
  req.OwnerUser = std::move(owner);
  return req;
}

Result<ExecutorBase::CreatedSite> ExecutorBase::createSite(ImportRun& run, const std::string& domain,
                                                           const std::string& phpVersion, std::uint64_t customerID,
                                                           std::uint64_t subscriptionID, const LinuxUserRule& rule,
                                                           bool undoOnAgent) {
  const auto php = phpVersion.empty() ? std::string("8.2") : phpVersion;
  // The domain reaches the agent's web-server configuration: valid as given, or refused.
  if (auto why = refuseDomain(domain)) return fail(*why);
  if (auto why = refusePHPVersion(phpVersion)) return fail(*why);
  // An earlier run of the plan made it: taken up, unless its create is still pending (that
  // run was killed during it, and the settle has not undone it yet).
  const auto markName = toLowerASCII(domain);
  auto mark = importMarkOf(db_, run, kImportMarkSite, markName);
  if (!mark) return std::unexpected(mark.error());
  std::uint64_t stale = 0;
  if (*mark) {
    auto made = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", (*mark)->RowID, customerID));
    if (made) {
      auto underWay = createUnderWay(db_, kPendingImportSite, made->ID);
      if (!underWay) return failWrap("check site", underWay.error());
      if (*underWay) return failf("site {:?} is still being created by an earlier run of the plan", domain);
      return CreatedSite{made->LinuxUsername, made->DocumentRoot, made->ID, true, (*mark)->Done};
    }
    if (!made.error().is(db::kNotFound)) return failWrap("check site", made.error());
    stale = (*mark)->RowID;
  }
  // The agent's create would take over a site or home directory another row stands for.
  // Asked under the name's claim (services/claim.hpp), where the row is written pending: a
  // concurrent claimant of the name on any route or server process waits and then finds the
  // row, so the import's loser is skipped, never a second owner. The agent is called after
  // the commit, with nothing held (services/pending_create.hpp).
  const bool mainSite = subscriptionID != 0 && domain == run.subscriptionDomain;
  CreatedSite out;
  std::optional<std::string> refused;
  std::optional<PendingRow> pending;
  services::Claim claim;
  claim.name(domain);
  auto st = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto takenDomain = tx.count<models::Site>(db::where("lower(domain) = lower($1)", domain));
    if (!takenDomain) return failWrap("check site", takenDomain.error());
    if (*takenDomain > 0) {
      refused = fmt::format("site {:?} already exists", domain);
      return std::unexpected(services::claimAnswered());
    }
    // Its domain row carries a zone: nobody else's name below it either.
    if (auto why = refuseHeldName(tx, domain, customerID, /*below=*/true)) {
      refused = std::move(why);
      return std::unexpected(services::claimAnswered());
    }
    // Never a reserved or taken user; the subscription's main domain keeps the subscription's:
    // both name one home.
    auto picked = importLinuxUser(tx, mainSite ? run.subscriptionUser : rule.derive(domain), rule.maxLen, domain,
                                  customerID);
    if (!picked) return std::unexpected(picked.error());
    if (picked->note) run.totals.Warnings.push_back(*picked->note);
    out = CreatedSite{picked->name, importDocRoot(picked->name)};

    models::Site row;
    row.SubscriptionID = subscriptionID;
    row.CustomerID = customerID;
    if (agent_) row.ServerID = agentServerID_;  // where the site lives; else the column default, server 1
    row.LinuxUsername = out.user;
    row.Domain = domain;
    row.DocumentRoot = out.docRoot;
    row.PHPVersion = php;
    row.Active = true;
    if (auto ins = tx.insert(row); !ins) return ins;
    out.id = row.ID;
    if (auto st = importRemember(tx, run, kImportMarkSite, markName, row.ID, stale); !st) return st;
    if (!agent_) return ok();
    pending.emplace(kPendingImportSite, agentServerID_, out.user, domain);
    return pending->hold(tx, row);
  });
  if (!st) {
    if (st.error().is(services::kClaimAnswered)) return fail(*refused);
    if (st.error().is(db::kDuplicateKey)) return failf("site {:?} already exists", domain);
    return failWrap("create site record", st.error());
  }
  if (agent_) {
    // A refused or failed create keeps the row, as an import always did: the warning names it.
    auto made = importCreateSite(agent_, run.cancel, out.user, domain, out.docRoot, php);
    if (!made) run.warn("agent create site {}: {} (site DB record still created)", domain, made.error().msg);
    if (auto kept = pending->complete(db_); !kept) {
      const bool gone = kept.error().is(db::kNotFound);
      bool removed = true;
      if (made && (undoOnAgent || gone)) {
        // A token of its own: the run's may have fired, and the site must not stay behind.
        removed = static_cast<bool>(
            importAgent(agent_).DeleteSite(CancelToken().withTimeout(std::chrono::seconds(30)), out.user));
        log::warn("rolled back agent site after DB error", {{"domain", domain}, {"username", out.user}});
      }
      // The row still stands when only the record's write failed: the settle removes both.
      pending->abandon(db_, !gone || !removed);
      return failWrap("create site record", kept.error());
    }
  }
  ++run.totals.SitesCreated;
  return out;
}

std::uint64_t ExecutorBase::createDomain(ImportRun& run, const std::string& name, std::uint64_t siteID,
                                         std::uint64_t customerID, std::uint64_t subscriptionID) {
  models::Domain dom;
  dom.SubscriptionID = subscriptionID;
  dom.CustomerID = customerID;
  dom.SiteID = siteID;
  dom.Name = name;
  // Made by an earlier run of the plan.
  if (auto own = db_.first<models::Domain>(db::where("lower(name) = lower($1) AND customer_id = $2", name, customerID)))
    return own->ID;
  // Under the name's claim, as every domain create: another owner's name at, above or below
  // it, written meanwhile on any route, skips this one.
  std::optional<std::string> refused;
  services::Claim claim;
  claim.name(name);
  auto st = claim.run(db_, [&](db::Tx& tx) -> Status {
    if ((refused = refuseHeldName(tx, name, customerID, /*below=*/true))) return std::unexpected(services::claimAnswered());
    return tx.insert(dom);
  });
  if (!st) {
    run.warn("create domain record for {}: {}", name,
             st.error().is(services::kClaimAnswered) ? *refused : st.error().msg);
    return 0;
  }
  ++run.totals.DomainsCreated;
  return dom.ID;
}

Status Executor::executeSite(Run& run, const SitePlan& site, std::uint64_t customerID, std::uint64_t subscriptionID) {
  progress("site", site.Domain, "running", "Website wird erstellt...");
  auto created =
      createSite(run, site.Domain, site.PhpVersion, customerID, subscriptionID, kPleskLinuxUsers, /*undoOnAgent=*/true);
  if (!created) return std::unexpected(created.error());
  progress("site", site.Domain, "done", "");
  if (created->done) return ok();  // an earlier run of the plan made it whole
  const auto warned = run.totals.Warnings.size();
  const auto& user = created->user;
  const auto domainID = createDomain(run, site.Domain, created->id, customerID, subscriptionID);

  for (const auto& item : site.Databases)
    if (auto st = executeDatabase(run, item, subscriptionID, customerID, site); !st)
      run.warn("database {}: {}", item.Name, st.error().msg);
  for (const auto& item : site.Mailboxes) {
    if (auto st = executeMailbox(run, item, customerID, subscriptionID, domainID); !st) {
      run.warn("mailbox {}: {}", item.Address, st.error().msg);
      continue;
    }
    if (auto st = syncMaildir(run, item.Address); !st) run.warn("sync maildir {}: {}", item.Address, st.error().msg);
  }
  for (const auto& item : site.Forwarders)
    if (auto st = createForwarder(run, item, customerID, /*ownTaken=*/true); !st)
      run.warn("forwarder {}: {}", item.Source, st.error().msg);
  for (const auto& item : site.FTPAccounts)
    if (auto st = createFTP(run, item, /*planPassword=*/true, customerID, user); !st)
      run.warn("FTP {}: {}", item.Login, st.error().msg);
  if (!site.DNSRecords.empty())
    if (auto st = executeDNS(run, site, customerID); !st) run.warn("DNS for {}: {}", site.Domain, st.error().msg);
  for (const auto& item : site.CronJobs)
    if (auto st = executeCronJob(run, item, created->id, customerID, user, site.Domain); !st)
      run.warn("cron job: {}", st.error().msg);

  copyWebFiles(run, site, user, created->id, customerID, subscriptionID);

  if (!site.RoundcubeDump.empty() && agent_) {
    if (auto st = importAgent(agent_).ImportRoundcubeData(run.cancel, site.RoundcubeDump); !st)
      run.warn("import Roundcube data for {}: {}", site.Domain, st.error().msg);
    else
      run.result.RoundcubeImported = true;
  }
  if (run.totals.Warnings.size() == warned) importMarkDone(db_, run, kImportMarkSite, toLowerASCII(site.Domain));
  return ok();
}

void Executor::copyWebFiles(Run& run, const SitePlan& site, const std::string& user, std::uint64_t siteID,
                            std::uint64_t customerID, std::uint64_t subscriptionID) {
  const auto siteDir = importSiteDir(user);
  if (agent_ && !SourceHost.empty()) {
    if (auto st = importAgent(agent_).RsyncFiles(run.cancel, rsyncRequest(importWebSource(site),
                                                                         siteDir + "/public_html/", user));
        !st)
      run.warn("rsync web files for {}: {}", site.Domain, st.error().msg);
    for (const char* dir : {"private", "cgi-bin"}) {
      auto from = std::string(kImportSourceVhosts) + site.Domain + "/" + dir + "/";
      (void)importAgent(agent_).RsyncFiles(run.cancel, rsyncRequest(from, siteDir + "/" + dir + "/", user));
    }
    const auto docRoot = importDocRoot(user);
    fixWPDatabasePassword(run, user, docRoot, site.Domain, customerID);
    wpSearchReplace(run, user, site.Domain, docRoot);
    autoRegisterWordPress(run, user, site.Domain, docRoot, siteID, subscriptionID, customerID);
    return;
  }
  if (site.WebFilesRef.starts_with("ssh://")) {
    // The administrator pastes this into a shell: the reference from the plan is one quoted word.
    auto ref = site.WebFilesRef.substr(6);
    run.result.WebFileCommands.push_back(
        fmt::format("rsync -avz --delete {}/ /var/www/customers/{}/public_html/ && chown -R {}:{} "
                    "/var/www/customers/{}/public_html/",
                    shellQuote(ref), user, user, user, user));
  }
}

Status Executor::syncMaildir(Run& run, std::string_view address) {
  if (!agent_ || SourceHost.empty()) return ok();
  auto at = address.find('@');
  if (at == std::string_view::npos) return fail("invalid email address: " + std::string(address));
  auto local = address.substr(0, at);
  auto domain = address.substr(at + 1);
  auto source = fmt::format("/var/qmail/mailnames/{}/{}/Maildir/", domain, importLowerASCII(local));
  auto dest = fmt::format("/var/vmail/{}/{}/Maildir/", domain, local);
  if (auto st = importAgent(agent_).RsyncFiles(run.cancel, rsyncRequest(source, dest, "vmail")); !st)
    return failWrap("rsync maildir", st.error());
  agent::CourierConvertRequest conv;
  conv.MaildirPath = dest.substr(0, dest.size() - 1);
  conv.OwnerUser = "vmail";
  if (auto st = importAgent(agent_).ConvertCourierToDovecot(run.cancel, conv); !st)
    log::warn("courier→dovecot conversion failed (non-fatal)", {{"email", address}, {"error", st.error()}});
  return ok();
}

}  // namespace hd::services::plesk
