// The items of one site: databases (with their data), mailboxes (with mail, spam settings
// and Sieve), forwarders, FTP accounts, the DNS zone and cron jobs.
#include "agent/value_kinds.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/db_user_rules.hpp"
#include "services/dns_records.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/importer/plesk/executor_run.hpp"
#include "services/importer/plesk/password.hpp"
#include "services/claim.hpp"
#include "services/linux_user.hpp"
#include "services/name_lock.hpp"
#include "services/name_ownership.hpp"
#include "services/name_rules.hpp"

namespace hd::services::plesk {

namespace {

// The plan's password, or a new random one when it is unknown.
Result<std::string> importItemPassword(const std::string& given, bool needsReset) {
  if (!needsReset && !given.empty()) return given;
  return randomPassword(16);
}

bool importCronSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Replaces `from` where it ends a path segment, so /var/www/vhosts/example.com leaves
// /var/www/vhosts/example.com.au (another domain) alone.
void importReplacePath(std::string& s, std::string_view from, std::string_view to) {
  auto continues = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  };
  for (auto pos = s.find(from); pos != std::string::npos;) {
    auto end = pos + from.size();
    if (end < s.size() && continues(s[end])) {
      pos = s.find(from, pos + 1);
      continue;
    }
    s.replace(pos, from.size(), to);
    pos = s.find(from, pos + to.size());
  }
}

// The plan's record sets of a site's zone, refused as the zone routes refuse them, sent in one
// patch (which replaces the sets it names: sent again, it changes nothing).
Status importZoneRecords(db::DB& db, const agent::ClientPtr& client, ImportRun& run, const SitePlan& site,
                         std::uint64_t customerID, const std::string& zone) {
  std::vector<agent::DNSRRset> sets;
  sets.reserve(site.DNSRecords.size());
  for (const auto& rec : site.DNSRecords) {
    agent::DNSRRset set;
    set.Name = rec.Host.empty() ? zone : rec.Host;
    if (!set.Name.ends_with('.')) set.Name += '.';
    set.Type = rec.Type;
    set.TTL = rec.TTL;
    set.Records.push_back(agent::DNSRecord{rec.Value, false});
    // The record rules of the zone routes: a plan must not publish names of another zone.
    if (auto why = checkRRset(set, zone)) {
      run.warn("DNS for {}: record set refused: {}", site.Domain, *why);
      continue;
    }
    sets.push_back(std::move(set));
  }
  // Nor names another owner holds inside it, or below a set that answers for them (as the
  // customers' zone routes).
  // Each round asks from the last refused set on: the sets before it passed.
  for (std::size_t from = 0;;) {
    std::vector<ZoneOwnerName> names;
    for (std::size_t i = from; i < sets.size(); ++i) names.push_back({sets[i].Name, rrsetReachesBelow(sets[i], zone)});
    auto held = heldInZoneByOtherOwner(db, names, zone, customerID);
    if (!held) {
      run.warn("DNS for {}: record sets left out: {}", site.Domain, held.error().msg);
      sets.clear();
    }
    if (!held || !*held) break;
    from += **held;
    run.warn("DNS for {}: record set refused: record name held by another owner: {}", site.Domain, sets[from].Name);
    sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(from));
  }
  if (!sets.empty())
    if (auto st = importAgent(client).DNSPatchRecords(run.cancel, zone, sets); !st)
      run.warn("patch DNS records for {}: {}", site.Domain, st.error().msg);
  return ok();
}

}  // namespace

Status importDatabaseFree(db::Session& db, std::string_view name, std::string_view user, std::uint64_t customerID) {
  if (auto st = importNameFree<models::Database>(db, "database", name, "name = $1"); !st) return st;
  // The agent's create sets the user's password: a user of another customer's database
  // would lose its own (MariaDB may compare the name without case).
  auto foreignUser =
      db.count<models::Database>(db::where("lower(db_user) = lower($1) AND customer_id <> $2", user, customerID));
  if (!foreignUser) return failWrap("check database user", foreignUser.error());
  if (*foreignUser > 0) return failf("database user {:?} already exists", user);
  return ok();
}

Status importOnAgent(db::DB& db, ImportRun& run, PendingRow& pending, std::string_view kind,
                     agent::RecoverableCreate op) {
  // A run stopped before this call sends nothing (the client answers the token's error), so
  // nothing may have reached the agent and there is nothing to undo there.
  if (run.cancel.cancelled()) {
    auto st = op.create(run.cancel);
    pending.abandon(db);
    return failWrap(fmt::format("agent create {}", kind), st ? Error("context canceled") : st.error());
  }
  auto made = pending.createOnAgent(db, run.cancel, std::move(op));
  switch (made.outcome) {
    case PendingRow::Outcome::Made: return ok();
    case PendingRow::Outcome::AgentFailed: return failWrap(fmt::format("agent create {}", kind), made.error);
    case PendingRow::Outcome::RowGone: return failf("{} record removed during its create", kind);
    case PendingRow::Outcome::NotKept: break;
  }
  return failWrap(fmt::format("keep {} record", kind), made.error);
}

Status importFTPAccount(db::DB& db, const agent::ServerClient& agent, ImportRun& run, const std::string& login,
                        const std::string& password, const std::string& home, std::uint64_t customerID) {
  models::FTPAccount row;
  row.CustomerID = customerID;
  row.Username = login;
  row.HomeDir = home;
  row.Active = true;
  // Under the FTP routes' key of the login, from the check to the row, which commits pending
  // before the agent hears of the login.
  PendingRow pending(kPendingFTPAccount, agent.serverID, login);
  Claim claim;
  claim.key(ftpLockKey(login));
  auto made = claim.run(db, [&](db::Tx& tx) -> Status {
    // The FTP routes' rule: no other login and no site's or subscription's user, in any case.
    auto holder = ftpLoginHolder(tx, login);
    if (!holder) return std::unexpected(holder.error());
    if (*holder == FTPLoginHolder::FTPLogin) return failf("FTP account {:?} already exists", login);
    if (*holder == FTPLoginHolder::LinuxUser)
      return failf("FTP login {:?} is the Linux user of a site or subscription", login);
    if (auto st = tx.insert(row); !st) return failWrap("create FTP record", st.error());
    return agent.client ? pending.hold(tx, row) : ok();
  });
  if (!made || !agent.client) return made;
  const auto& client = agent.client;
  return importOnAgent(
      db, run, pending, "FTP",
      {.create = [&](const CancelToken& t) { return importAgent(client).CreateFTPAccount(t, {login, password, home}); },
       .remove = [&](const CancelToken& t) { return client->DeleteFTPAccount(t, login); },
       .what = login});
}

std::size_t importCronFieldCount(std::string_view schedule) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < schedule.size();) {
    while (i < schedule.size() && importCronSpace(schedule[i])) ++i;
    if (i == schedule.size()) break;
    ++n;
    while (i < schedule.size() && !importCronSpace(schedule[i])) ++i;
  }
  return n;
}

Result<bool> ExecutorBase::createDatabase(ImportRun& run, const DatabasePlan& item, bool planPassword,
                                          std::uint64_t subscriptionID, std::uint64_t customerID) {
  const std::string user = item.User.empty() ? item.Name : item.User;
  if (auto why = refuseAccountName("database name", item.Name)) return fail(*why);
  if (auto why = refuseAccountName("database user", user)) return fail(*why);
  if (user.size() > kMaxDBUserName) return failf("database user {:?} longer than {} characters", user, kMaxDBUserName);
  // The agent's create would reset that customer's user's password.
  if (hasOtherCustomerPrefix(user, customerID)) return failf("database user {:?} has another customer's prefix", user);
  auto before = importMadeBefore<models::Database>(db_, kPendingDatabase, fmt::format("database {:?}", item.Name),
                                                   db::where("name = $1 AND customer_id = $2", item.Name, customerID));
  if (!before) return std::unexpected(before.error());
  if (*before) return false;
  auto password = planPassword ? importItemPassword(item.Password, item.NeedsReset) : randomPassword(16);
  if (!password) return std::unexpected(password.error());
  models::Database row;
  row.SubscriptionID = subscriptionID;
  row.CustomerID = customerID;
  row.Name = item.Name;
  row.DBUser = user;
  // Under the database routes' key of the name, from the check to the row, which commits
  // pending before the agent hears of the name (services/pending_create.hpp).
  PendingRow pending(kPendingDatabase, agentServerID_, item.Name);
  Claim claim;
  claim.key(databaseLockKey(item.Name));
  auto made = claim.run(db_, [&](db::Tx& tx) -> Status {
    // The agent's create would take over another customer's database or its user's password.
    if (auto st = importDatabaseFree(tx, item.Name, user, customerID); !st) return st;
    // Source names are kept as written; read as a grant's pattern one must not reach
    // another owner's or the server's database. Its user is not created either.
    auto pattern = dbNameReadsAsPattern(tx, item.Name, customerID);
    if (!pattern) return failWrap("check database name", pattern.error());
    if (*pattern) return fail("name reads as a pattern");
    if (auto st = tx.insert(row); !st) return failWrap("create database record", st.error());
    return agent_ ? pending.hold(tx, row) : ok();
  });
  if (made && agent_)
    made = importOnAgent(db_, run, pending, "database",
                         {.create = [&](const CancelToken& t) {
                            return importAgent(agent_).CreateDatabase(t, {item.Name, user, *password});
                          },
                          .remove = [&](const CancelToken& t) { return agent_->DeleteDatabase(t, item.Name, user); },
                          .what = item.Name});
  if (!made) return std::unexpected(made.error());
  ++run.totals.DatabasesCreated;
  return true;
}

std::optional<std::string> ExecutorBase::refuseSieveAddresses(std::string_view script, std::uint64_t customerID) {
  const auto addresses = agent::sieveAddresses(script);
  for (const auto& to : addresses.redirects) {
    auto foreign = isForeignMailDestination(db_, to);
    if (!foreign) return "check redirect: " + foreign.error().msg;
    if (!*foreign) return fmt::format("redirects to {:?}, one of the servers' own", to);
  }
  for (const auto& from : addresses.senders)
    if (auto why = refuseMailDomain(db_, from, customerID)) return fmt::format("replies from {:?}: {}", from, *why);
  return std::nullopt;
}

std::optional<std::string> ExecutorBase::refuseMailbox(const std::string& address, std::uint64_t customerID) {
  if (auto why = refuseMailAddress(address)) return why;
  return refuseMailDomain(db_, address, customerID);
}

Result<bool> ExecutorBase::createMailbox(ImportRun& run, const std::string& address, const std::string& password,
                                         std::int64_t quotaMB, std::uint64_t subscriptionID, std::uint64_t customerID) {
  auto before = importMadeBefore<models::Mailbox>(
      db_, kPendingMailbox, fmt::format("mailbox {:?}", address),
      db::where("lower(email) = lower($1) AND customer_id = $2", address, customerID));
  if (!before) return std::unexpected(before.error());
  if (*before) return false;
  const std::int64_t quota = importMailboxQuota(quotaMB);
  models::Mailbox row;
  row.CustomerID = customerID;
  row.SubscriptionID = subscriptionID;
  row.Email = address;
  row.Domain = address.substr(address.find('@') + 1);
  row.QuotaMB = quota;
  row.Active = true;
  // Under the mailbox routes' key of the address, from the check to the row, which commits
  // pending before the agent hears of the address.
  PendingRow pending(kPendingMailbox, agentServerID_, address, row.Domain);
  Claim claim;
  claim.key(mailboxLockKey(address));
  auto made = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (auto st = importNameFree<models::Mailbox>(tx, "mailbox", address, "lower(email) = lower($1)"); !st)
      return st;
    if (auto st = refuseLeftoverRemoval(tx, kPendingMailbox, address); !st) return st;
    if (auto st = tx.insert(row); !st) return failWrap("create mailbox record", st.error());
    return agent_ ? pending.hold(tx, row) : ok();
  });
  if (made && agent_)
    made = importOnAgent(db_, run, pending, "mailbox",
                         {.create = [&](const CancelToken& t) {
                            return importAgent(agent_).CreateMailbox(t, {address, password, quota});
                          },
                          .remove = [&](const CancelToken& t) { return agent_->DeleteMailbox(t, address); },
                          .what = address});
  if (!made) return std::unexpected(made.error());
  ++run.totals.MailboxesCreated;
  return true;
}

Status ExecutorBase::createForwarder(ImportRun& run, const ForwarderPlan& planned, std::uint64_t customerID,
                                     bool ownTaken) {
  if (auto why = refuseMailAddress(planned.Source)) return fail(*why);
  // Each entry checked as the alias map reads it, the list sent and kept joined by a plain ",".
  auto entries = importMailDestinations(planned.Destination);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& to : *entries) {
    auto foreign = isForeignMailDestination(db_, to);
    if (!foreign) return failWrap("check forwarder destination", foreign.error());
    if (!*foreign) return failf("destination {:?} is no public mail address or one of the servers' own", to);
  }
  ForwarderPlan item = planned;
  item.Destination.clear();
  for (const auto& to : *entries) item.Destination += (item.Destination.empty() ? "" : ",") + to;
  if (auto why = refuseMailDomain(db_, item.Source, customerID)) return fail(*why);
  auto before = importMadeBefore<models::Forwarder>(
      db_, kPendingForwarder, fmt::format("forwarder {:?}", item.Source),
      db::where("lower(source) = lower($1) AND destination = $2 AND customer_id = $3", item.Source, item.Destination,
                customerID));
  if (!before) return std::unexpected(before.error());
  if (*before) return ok();
  // Another customer's forwarder would be redirected by the agent's create: under the
  // forwarder routes' key of the source, the row commits pending before the agent hears of it.
  models::Forwarder row;
  row.CustomerID = customerID;
  row.Source = item.Source;
  row.Destination = item.Destination;
  PendingRow pending(kPendingForwarder, agentServerID_, item.Source,
                     item.Source.substr(item.Source.find('@') + 1));
  Claim claim;
  claim.key(forwarderLockKey(item.Source));
  auto made = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto taken = ownTaken ? tx.count<models::Forwarder>(db::where("lower(source) = lower($1)", item.Source))
                          : tx.count<models::Forwarder>(db::where(
                                "lower(source) = lower($1) AND customer_id <> $2", item.Source, customerID));
    if (!taken) return failWrap("check forwarder", taken.error());
    if (*taken > 0) return failf("forwarder {:?} already exists", item.Source);
    if (auto st = tx.insert(row); !st) return failWrap("create forwarder record", st.error());
    return agent_ ? pending.hold(tx, row) : ok();
  });
  if (made && agent_)
    made = importOnAgent(
        db_, run, pending, "forwarder",
        {.create = [&](const CancelToken& t) {
           return importAgent(agent_).CreateForwarder(t, item.Source, item.Destination);
         },
         .remove = [&](const CancelToken& t) { return agent_->DeleteForwarder(t, item.Source); },
         .what = item.Source});
  if (!made) return made;
  ++run.totals.ForwardersCreated;
  return ok();
}

Status ExecutorBase::createFTP(ImportRun& run, const FTPPlan& item, bool planPassword, std::uint64_t customerID,
                               const std::string& user) {
  if (auto why = refuseAccountName("FTP login", item.Login)) return fail(*why);
  auto before = importMadeBefore<models::FTPAccount>(db_, kPendingFTPAccount, fmt::format("FTP account {:?}", item.Login),
                                                     db::where("username = $1 AND customer_id = $2", item.Login, customerID));
  if (!before) return std::unexpected(before.error());
  if (*before) return ok();
  auto password = planPassword ? importItemPassword(item.Password, item.NeedsReset) : randomPassword(16);
  if (!password) return std::unexpected(password.error());
  bool outside = false;
  const auto home = importFTPHome(item.HomeDir, user, outside);
  if (outside) run.warn("FTP {}: home {:?} outside the site", item.Login, item.HomeDir);
  // The agent writes the home into the server's one FTP user database: a plain path only.
  if (!agent::isPlainSitePath(home)) return failf("FTP home {:?} is not a plain path", home);
  if (auto st = importFTPAccount(db_, {agent_, agentServerID_}, run, item.Login, *password, home, customerID); !st)
    return st;
  ++run.totals.FTPAccountsCreated;
  return ok();
}

Status ExecutorBase::createCronJob(ImportRun& run, const std::string& schedule, const std::string& command,
                                   std::uint64_t siteID, std::uint64_t customerID, const std::string& user) {
  // The cron routes' rules: five valid fields, a command of one crontab line. The archive's
  // command is crontab text already: a "%" cron cuts at there fed the rest to the command's
  // input, which no command of ours can say.
  if (importCronFieldCount(schedule) != 5 || !agent::isValidCronSchedule(schedule))
    return failf("invalid cron schedule {:?}", schedule);
  if (!agent::isCrontabCommand(command)) return fail("invalid cron command");
  auto before = importMadeBefore<models::CronJob>(
      db_, kPendingCronJob, "the cron job",
      db::where("site_id = $1 AND customer_id = $2 AND command = $3 AND schedule = $4", siteID, customerID, command,
                schedule));
  if (!before) return std::unexpected(before.error());
  if (*before) return ok();
  models::CronJob row;
  row.CustomerID = customerID;
  row.SiteID = siteID;
  row.Label = command;
  row.Command = command;
  row.Schedule = schedule;
  row.Active = true;
  // The row commits pending before the agent hears of the job: a run killed meanwhile leaves
  // the pair for the settle, which removes the job and then the row.
  PendingRow pending(kPendingCronJob, agentServerID_, user);
  if (auto st = db_.transaction([&](db::Tx& tx) -> Status {
        if (auto s = tx.insert(row); !s) return failWrap("create cron record", s.error());
        return agent_ ? pending.hold(tx, row) : ok();
      });
      !st)
    return st;
  if (agent_) {
    agent::InstallCronJobRequest req{row.ID, user, agent::normalizedCronSchedule(schedule), command};
    if (auto st = importAgent(agent_).InstallCronJob(run.cancel, req); !st)
      run.warn("install cron job {}: {}", row.ID, st.error().msg);
    // The row stays either way, as an import keeps a job its agent refused (a warning).
    if (auto st = pending.complete(db_); !st) pending.abandon(db_, /*mayRemain=*/true);
  }
  ++run.totals.CronJobsCreated;
  return ok();
}

Status Executor::executeDatabase(Run& run, const DatabasePlan& item, std::uint64_t subscriptionID,
                                 std::uint64_t customerID, const SitePlan& site) {
  auto made = createDatabase(run, item, /*planPassword=*/true, subscriptionID, customerID);
  if (!made) return std::unexpected(made.error());
  progress("database", item.Name, "done", "");
  if (!agent_ || !*made) return ok();

  bool tried = false;
  for (const auto& dump : site.SQLDumps) {
    if (dump.DBName != item.Name || dump.Content.empty()) continue;
    tried = true;
    if (auto st = importAgent(agent_).ImportDatabaseDump(run.cancel, item.Name, dump.Content); !st)
      run.warn("import SQL dump for {}: {}", item.Name, st.error().msg);
  }
  if (!tried && !SourceHost.empty() && !SourceUser.empty()) {
    log::info("importing database via SSH pipe on agent", {{"db", item.Name}, {"host", SourceHost}});
    agent::ImportDatabaseViaSSHRequest req{item.Name, SourceHost, SourceUser, SourcePassword, SourceSSHKeyB64};
    if (auto st = importAgent(agent_).ImportDatabaseViaSSH(run.cancel, req); !st)
      run.warn("import db {} via SSH: {}", item.Name, st.error().msg);
    else
      log::info("database imported via SSH pipe", {{"db", item.Name}});
  }
  return ok();
}

Status Executor::executeMailbox(Run& run, const MailboxPlan& item, std::uint64_t customerID,
                                std::uint64_t subscriptionID, std::uint64_t domainID) {
  if (auto why = refuseMailbox(item.Address, customerID)) return fail(*why);
  std::string password;
  bool needsReset = item.NeedsReset;
  // The mail storage takes a "{SCHEME}" value as a hash for its passwd-file: a plain password
  // that reads as one goes as the storage's own hash of it, a hash that is no single field of
  // that file is not carried over.
  std::optional<std::string> unusable;
  std::string plainHashed;
  if (!item.PasswordPlain.empty() && agent::readsAsPasswordHash(item.PasswordPlain)) {
    if (!agent::isControlFree(item.PasswordPlain)) {
      unusable = "a password with a control character";
    } else if (auto h = mailStorageHash(item.PasswordPlain)) {
      plainHashed = std::move(*h);
    } else {
      unusable = h.error().msg;
    }
  } else if (item.PasswordPlain.empty() && !item.NeedsReset && !item.DovecotHash.empty()) {
    unusable = agent::refusePasswordHash(item.DovecotHash);
  }
  if (!plainHashed.empty()) {
    password = std::move(plainHashed);
  } else if (!item.PasswordPlain.empty() && !unusable) {
    password = item.PasswordPlain;
  } else if (item.NeedsReset || item.DovecotHash.empty() || unusable) {
    auto pw = randomPassword(16);
    if (!pw) return std::unexpected(pw.error());
    password = std::move(*pw);
    needsReset = true;
  } else {
    password = item.DovecotHash;  // the agent takes a scheme-prefixed hash in place of a password
  }
  auto made = createMailbox(run, item.Address, password, item.QuotaMB, subscriptionID, customerID);
  if (!made) return std::unexpected(made.error());
  if (!*made) return ok();  // made by an earlier run of the plan, with its mail
  // Like a refused Sieve script, a note of the run: the mailbox itself is made.
  if (unusable) run.warn("password of mailbox {} not imported: {}; a new one is set", item.Address, *unusable);
  progress("mailbox", item.Address, "running", "E-Mails übertragen…");
  if (auto st = syncMaildir(run, item.Address); !st) {
    log::warn("maildir sync failed (non-fatal)", {{"email", item.Address}, {"error", st.error()}});
    run.warn("maildir sync {}: {}", item.Address, st.error().msg);
  }
  progress("mailbox", item.Address, "done", "");

  if (item.SpamScore > 0 && domainID != 0) {
    auto existing = db_.first<models::DomainSpamSettings>(db::where("domain_id = $1", domainID));
    if (!existing && existing.error().is(db::kNotFound)) {
      models::DomainSpamSettings spam;
      spam.DomainID = domainID;
      spam.RejectThreshold = 15;
      spam.GreylistThreshold = 4;
      spam.AddHeaderThreshold = item.SpamScore * 1.2;
      spam.GreylistEnabled = true;
      spam.UpstreamAntispam = false;
      if (auto st = db_.insert(spam); !st)
        log::warn("failed to create domain spam settings from migration",
                  {{"domain_id", domainID}, {"error", st.error()}});
      else
        ++run.result.SpamSettingsCreated;
    } else if (!existing) {
      log::warn("failed to create domain spam settings from migration",
                {{"domain_id", domainID}, {"error", existing.error()}});
    }
  }

  if (!item.SieveScript.empty() && agent_) {
    // A script that runs programs or files into other mailboxes is left out; the mailbox stays.
    // Its redirects and replies follow the forwarder rule: to no server's own address, from
    // none of another owner's domains.
    auto why = agent::refuseValue(agent::kind::sieveScript, item.SieveScript);
    if (!why) why = refuseSieveAddresses(item.SieveScript, customerID);
    if (why)
      run.warn("Sieve script of {} skipped: {}", item.Address, *why);
    else if (auto st = importAgent(agent_).WriteSieveScript(run.cancel, item.Address, item.SieveScript); !st)
      log::warn("failed to write sieve script during migration", {{"email", item.Address}, {"error", st.error()}});
    else
      ++run.result.SieveScriptsWritten;
  }
  if (needsReset && SendNotifications) sendPasswordResetMail(item.Address, &run.result);
  return ok();
}

Status Executor::executeDNS(Run& run, const SitePlan& site, std::uint64_t customerID) {
  if (!agent_) return ok();
  const auto zone = site.Domain + ".";
  // The zone route's question, before the agent makes the zone.
  if (auto why = refuseHeldName(db_, site.Domain, customerID, /*below=*/true)) {
    run.warn("DNS for {}: zone skipped: {}", site.Domain, *why);
    return ok();
  }
  // Made by an earlier run of the plan: its records are sent again.
  auto before = importMadeBefore<models::DNSZone>(
      db_, kPendingDNSZone, fmt::format("DNS zone {:?}", zone),
      db::where("lower(zone_name) = lower($1) AND customer_id = $2", zone, customerID));
  if (!before) return std::unexpected(before.error());
  if (*before) return importZoneRecords(db_, agent_, run, site, customerID, zone);
  // The row commits pending before the DNS server hears of the zone (services/pending_create.hpp).
  models::DNSZone row;
  row.CustomerID = customerID;
  row.ZoneName = zone;
  row.Kind = "Native";
  // The record names the server the zone is made on, so the settle undoes it there.
  PendingRow pending(kPendingDNSZone, agentServerID_, zone);
  if (auto st = db_.transaction([&](db::Tx& tx) -> Status {
        if (auto s = tx.insert(row); !s) return s;
        return pending.hold(tx, row);
      });
      !st) {
    run.warn("create DNS zone record for {}: {}", site.Domain, st.error().msg);
    return ok();
  }
  // A zone the DNS server already holds without a row is not this import's: refused, not replaced.
  agent::RecoverableCreate op{.create = {},
                              .remove = [&](const CancelToken& t) { return agent_->DNSDeleteZone(t, zone); },
                              .what = zone};
  const bool stopped = run.cancel.cancelled();  // then the call sends nothing
  if (auto z = importAgent(agent_).DNSCreateZone(run.cancel, zone, "Native"); !z) {
    // A call that went unanswered stays with its row for the settle: the server may still be
    // making the zone, and an undo now would find nothing.
    const bool unanswered = !stopped && agent::mayHaveReached(z.error());
    pending.abandon(db_, unanswered, unanswered);
    return failWrap("create DNS zone", z.error());
  }
  if (auto st = pending.complete(db_); !st) {
    // A row gone during the call: the zone goes only while no other row holds its name.
    if (st.error().is(db::kNotFound))
      pending.undoLostRow(db_, op);
    else if (!st.error().is(kTakenBySettle))
      pending.abandon(db_, !agent::undoForLostRow(st.error(), op));
    return failWrap("keep DNS zone record", st.error());
  }
  ++run.result.DNSZonesCreated;
  return importZoneRecords(db_, agent_, run, site, customerID, zone);
}

Status Executor::executeCronJob(Run& run, const CronJobPlan& item, std::uint64_t siteID, std::uint64_t customerID,
                                const std::string& user, const std::string& domain) {
  std::string command = item.Command;
  if (!domain.empty()) {
    const auto vhost = std::string(kImportSourceVhosts) + domain;
    importReplacePath(command, vhost + "/httpdocs", importDocRoot(user));
    importReplacePath(command, vhost, importSiteDir(user));
  }
  return createCronJob(run, item.Schedule, command, siteID, customerID, user);
}

}  // namespace hd::services::plesk
