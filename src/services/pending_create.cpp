#include "services/pending_create.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <pqxx/result>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "agent/refusal.hpp"
#include "agent/resolver.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/scheduler.hpp"
#include "core/text.hpp"
#include "models/hosting.hpp"
#include "models/pending.hpp"
#include "services/claim.hpp"
#include "services/server_fanout.hpp"

namespace hd::services {

std::chrono::milliseconds pendingCreateSettle() {
  // The create's calls, then the agent's own work on the last of them after its client gave up.
  return 3 * agent::timeLimits().shortClass + agent::kAgentShortWork;
}

std::string pendingNameKey(std::string_view kind, std::string_view name) {
  return fmt::format("pending:{}:{}", kind, toLowerASCII(name));
}

namespace {

// As the database stores it, so that a time read back compares equal.
TimePoint pendingStoredNow() { return std::chrono::floor<std::chrono::microseconds>(hd::now()); }

// Settle times are the database's: every process compares them with the one clock.
constexpr std::string_view kSettleFromNow = "now() + $2::bigint * interval '1 millisecond'";

std::int64_t pendingMillis(std::chrono::milliseconds d) { return d.count(); }

// The same as a column's new value in a record write.
db::Expr settleFromNowExpr(std::chrono::milliseconds in) {
  return db::Expr(fmt::format("now() + interval '{} milliseconds'", pendingMillis(in)));
}

// Moves the record's settle time to the database's now() + `in`, only while it is still
// `token`: the new time (the record's token from then on), or none when the record is
// gone or another took it.
Result<std::optional<TimePoint>> moveSettle(db::Session& s, std::uint64_t id, std::chrono::milliseconds in,
                                            const std::optional<TimePoint>& token, std::string_view more = {},
                                            db::Params extra = {}) {
  db::Params params{db::toValue(id), db::toValue(pendingMillis(in))};
  std::string sql = fmt::format("UPDATE pending_creates SET settle_at = {}{} WHERE id = $1", kSettleFromNow, more);
  for (auto& p : extra) params.push_back(std::move(p));
  if (token) {
    params.push_back(db::toValue(*token));
    sql += fmt::format(" AND settle_at = ${}", params.size());
  }
  auto rows = s.queryRecords<models::PendingCreate>(sql + " RETURNING *", params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<TimePoint>();
  return rows->front().SettleAt;
}

// Drops the record while its settle time is still `token`: whether it did.
Result<bool> dropRecordIf(db::Session& s, std::uint64_t id, const std::optional<TimePoint>& token) {
  auto n = token ? s.exec("DELETE FROM pending_creates WHERE id = $1 AND settle_at = $2",
                          {db::toValue(id), db::toValue(*token)})
                 : s.exec("DELETE FROM pending_creates WHERE id = $1 AND settle_at IS NULL", {db::toValue(id)});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

struct NameRule {
  PendingKind::NameHeld held;
  bool byRowID = false;
};
std::mutex gNameRulesMutex;
std::map<std::string, NameRule, std::less<>> gNameRules;

NameRule nameRuleOf(std::string_view kind) {
  std::lock_guard lock(gNameRulesMutex);
  auto it = gNameRules.find(kind);
  return it == gNameRules.end() ? NameRule{} : it->second;
}

bool removedOnAgent(const Status& st) {
  if (st) return true;
  auto refusal = agent::refusalOf(st.error());
  return refusal && refusal->status == 404;
}

}  // namespace

void usePendingKinds(const std::vector<PendingKind>& kinds) {
  std::lock_guard lock(gNameRulesMutex);
  for (const auto& k : kinds)
    if (k.nameHeld || k.byRowID) gNameRules[k.kind] = {k.nameHeld, k.byRowID};
}

PendingRow::PendingRow(std::string_view kind, std::uint64_t serverID, std::string name, std::string domain,
                       std::chrono::milliseconds settle)
    : settle_(settle.count() > 0 ? settle : pendingCreateSettle()) {
  record_.Kind = std::string(kind);
  record_.ServerID = serverID;
  record_.Name = std::move(name);
  record_.Domain = std::move(domain);
}

PendingRow& PendingRow::steps(std::string steps) {
  record_.Steps = std::move(steps);
  return *this;
}

Status PendingRow::holdRow(db::Tx& tx, std::uint64_t rowID) {
  // A removal of an object of this name under way (a lost row's undo, the settle's, the
  // administrators' repair) must not meet the object this create makes: the create waits.
  if (auto st = lockClaimKeys(tx, {pendingNameKey(record_.Kind, record_.Name)}); !st) return st;
  if (auto st = refuseLeftoverRemoval(tx, record_.Kind, record_.Name); !st) {
    if (st.error().is(kLeftoverRemoval)) RequestScope::noteShortage(RequestScope::Shortage::Busy);
    return st;
  }
  record_.ID = 0;
  record_.RowID = rowID;
  record_.SettleAt = pendingStoredNow();  // replaced by the database's own time below
  if (auto st = tx.insert(record_); !st) return failWrap("note pending create", st.error());
  auto at = moveSettle(tx, record_.ID, settle_, std::nullopt);
  if (!at) return failWrap("note pending create", at.error());
  record_.SettleAt = *at;
  return ok();
}

Result<bool> PendingRow::dropOwnRecord(db::Session& s) { return dropRecordIf(s, record_.ID, record_.SettleAt); }

Status PendingRow::complete(db::DB db, const std::function<Status(db::Tx&)>& fn) {
  std::optional<TimePoint> token = record_.SettleAt;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto row = countRow_(tx, record_.RowID);
    if (!row) return std::unexpected(row.error());
    if (*row == 0) return fail(fmt::format("{} {} removed during its create", record_.Kind, record_.Name),
                               std::string(db::kNotFound));
    if (fn)
      if (auto st = fn(tx); !st) return st;
    // Steps left keep the record, out of the settle's way while this create works on them.
    bool own = false;
    if (record_.Steps.empty()) {
      auto dropped = dropOwnRecord(tx);
      if (!dropped) return std::unexpected(dropped.error());
      own = *dropped;
    } else {
      auto moved = moveSettle(tx, record_.ID, settle_, record_.SettleAt, ", steps = $3", {db::toValue(record_.Steps)});
      if (!moved) return std::unexpected(moved.error());
      own = moved->has_value();
      if (own) token = *moved;
    }
    if (!own) return fail(fmt::format("{}: {} {}", kTakenBySettle, record_.Kind, record_.Name), std::string(kTakenBySettle));
    return ok();
  });
  if (st) record_.SettleAt = token;
  return st;
}

void PendingRow::abandon(db::DB db, bool mayRemain, bool agentMayWork) {
  if (record_.ID == 0) return;
  if (mayRemain) {
    // This create's calls are over: the settle may take it at once, or once the agent can no
    // longer be working on the call that went unanswered.
    log::warn("pending create kept for the settle: the agent may hold its object",
              {{"kind", record_.Kind}, {"name", record_.Name}, {"server_id", record_.ServerID}});
    auto moved = moveSettle(db, record_.ID, agentMayWork ? agent::kAgentShortWork : std::chrono::milliseconds(0),
                            record_.SettleAt, ", settling = true");
    if (!moved) log::warn("failed to move a pending create's settle", {{"id", record_.ID}, {"error", moved.error()}});
    else if (*moved) record_.SettleAt = *moved;
    return;
  }
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The row goes only with its record: one the settle took is the settle's to remove.
    auto dropped = dropOwnRecord(tx);
    if (!dropped) return std::unexpected(dropped.error());
    if (!*dropped) return ok();
    if (auto r = removeRow_(tx, record_.RowID); !r) return std::unexpected(r.error());
    return ok();
  });
  // Left to the settle, which removes the object (gone already) and then both.
  if (!st)
    log::error("failed to remove the row of a failed create",
               {{"kind", record_.Kind}, {"name", record_.Name}, {"row_id", record_.RowID}, {"error", st.error()}});
}

void PendingRow::undoLostRow(db::DB db, const agent::RecoverableCreate& op) {
  const auto rule = nameRuleOf(record_.Kind);
  enum class Next { Leave, Remove, Settle } next = Next::Settle;
  std::optional<TimePoint> token = record_.SettleAt;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (rule.byRowID) {
      next = Next::Remove;  // nobody else's: the record stays as it is until the undo ran
      return ok();
    }
    if (auto st = lockClaimKeys(tx, {pendingNameKey(record_.Kind, record_.Name)}); !st) return st;
    auto stands = countRow_(tx, record_.RowID);
    if (!stands) return std::unexpected(stands.error());
    if (*stands > 0) return ok();  // back again? the settle decides
    bool holder = true;  // a kind that cannot tell leaves the object
    if (rule.held) {
      auto h = rule.held(tx, record_);
      if (!h) return std::unexpected(h.error());
      holder = *h;
    }
    if (holder) {
      auto dropped = dropOwnRecord(tx);
      if (!dropped) return std::unexpected(dropped.error());
      next = Next::Leave;
      return ok();
    }
    // No row holds the name: a removal under way from here on, which creates of it wait for.
    auto moved = moveSettle(tx, record_.ID, settle_, record_.SettleAt, ", row_id = 0");
    if (!moved) return std::unexpected(moved.error());
    if (*moved) {
      token = *moved;
      next = Next::Remove;
    }
    return ok();
  });
  if (!st) {
    log::error("row of a create lost: its object is left to the settle",
               {{"kind", record_.Kind}, {"name", op.what}, {"error", st.error()}});
    return;
  }
  if (next == Next::Leave) {
    log::warn("row of a create lost: its name is held again, the object stays",
              {{"kind", record_.Kind}, {"name", op.what}});
    return;
  }
  if (next == Next::Settle) return;
  record_.SettleAt = token;
  auto undo = CancelToken::none().withTimeout(agent::timeLimits().shortClass);
  if (auto removed = op.remove(undo); !removedOnAgent(removed)) {
    log::error("agent undo after a lost row failed: left to the settle", {{"object", op.what}, {"error", removed.error()}});
    return;
  }
  log::warn("agent create undone: its row was not kept", {{"object", op.what}});
  if (auto dropped = dropOwnRecord(db); !dropped)
    log::warn("failed to drop a pending create record", {{"id", record_.ID}, {"error", dropped.error()}});
}

Status PendingRow::recordSteps(db::DB db, std::string steps, std::optional<std::chrono::milliseconds> dueIn) {
  record_.Steps = std::move(steps);
  if (record_.ID == 0) return ok();
  if (record_.Steps.empty()) {
    auto r = dropOwnRecord(db);
    if (!r) return failWrap("record pending steps", r.error());
    return ok();
  }
  auto moved = moveSettle(db, record_.ID, dueIn.value_or(settle_), record_.SettleAt, ", steps = $3",
                          {db::toValue(record_.Steps)});
  if (!moved) return failWrap("record pending steps", moved.error());
  if (*moved) record_.SettleAt = **moved;
  return ok();
}

PendingRow::Done PendingRow::createOnAgent(db::DB db, const CancelToken& cancel, agent::RecoverableCreate op) {
  bool mayRemain = false;
  op.mayRemain = &mayRemain;
  // An unanswered call is not undone now: the agent may still be making the object, and an
  // undo it answers "not there" first would leave it behind. Row and record wait for the settle.
  op.undoUnanswered = false;
  if (auto st = agent::createRecoverably(cancel, op); !st) {
    abandon(db, mayRemain, mayRemain && agent::mayHaveReached(st.error()));
    return {Outcome::AgentFailed, st.error()};
  }
  if (auto st = complete(db); !st) {
    if (st.error().is(db::kNotFound)) {
      undoLostRow(db, op);
      return {Outcome::RowGone, st.error()};
    }
    if (st.error().is(kTakenBySettle)) {
      log::error("pending create taken by the settle before its answer", {{"kind", record_.Kind}, {"name", op.what}});
      return {Outcome::NotKept, st.error()};
    }
    // The row stands (or the commit went through unseen): its own object, removed first.
    log::error("row of a create not kept: removing the agent's object",
               {{"kind", record_.Kind}, {"name", op.what}, {"error", st.error()}});
    abandon(db, !agent::undoForLostRow(st.error(), op));
    return {Outcome::NotKept, st.error()};
  }
  return {};
}

Result<bool> parentUnderWay(db::Session& db, std::uint64_t siteID, std::uint64_t subscriptionID) {
  if (siteID == 0 && subscriptionID == 0) return false;
  auto r = db.query(
      "WITH parent AS (SELECT $1::bigint AS site, coalesce(nullif($2::bigint, 0),"
      " (SELECT subscription_id FROM sites WHERE id = $1)) AS sub)"
      " SELECT EXISTS (SELECT 1 FROM pending_creates p, parent WHERE p.row_id <> 0 AND ("
      " (p.kind IN ($3, $4) AND p.row_id = parent.site)"
      " OR (p.kind = $5 AND p.row_id = parent.sub)"
      " OR (p.kind = $6 AND p.row_id = (SELECT customer_id FROM subscriptions WHERE id = parent.sub))))",
      {db::toValue(siteID), db::toValue(subscriptionID), std::string(kPendingSite), std::string(kPendingImportSite),
       std::string(kPendingSubscription), std::string(kPendingNewCustomer)});
  if (!r) return failWrap("check pending parents", r.error());
  return !r->empty() && (*r)[0][0].as<bool>();
}

Result<bool> domainParentUnderWay(db::Session& db, std::string_view domain) {
  auto r = db.query(
      "SELECT coalesce(site_id, 0), subscription_id FROM domains WHERE lower(name) = lower($1)"
      " UNION ALL SELECT id, subscription_id FROM sites WHERE lower(domain) = lower($1)",
      {std::string(domain)});
  if (!r) return failWrap("check pending parents", r.error());
  for (const auto& row : *r) {
    auto p = parentUnderWay(db, row[0].as<std::uint64_t>(), row[1].is_null() ? 0 : row[1].as<std::uint64_t>());
    if (!p || *p) return p;
  }
  return false;
}

Result<bool> createUnderWay(db::Session& db, std::string_view kind, std::uint64_t rowID) {
  auto n = db.count<models::PendingCreate>(db::where("kind = $1 AND row_id = $2", std::string(kind), rowID));
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<bool> createUnderWayBelow(db::DB db, std::string_view column, std::uint64_t id, bool settlingHolds) {
  if (column != "customer_id" && column != "subscription_id") return fail("unknown owner column");
  static constexpr std::pair<std::string_view, std::string_view> kTables[] = {
      {kPendingSite, "sites"},           {kPendingDatabase, "databases"},     {kPendingMailbox, "mailboxes"},
      {kPendingForwarder, "forwarders"}, {kPendingFTPAccount, "ftp_accounts"}, {kPendingDNSZone, "dns_zones"},
      {kPendingDomain, "domains"},       {kPendingDomainAlias, "domain_aliases"}, {kPendingSubdomain, "subdomains"},
      {kPendingImportSite, "sites"},     {kPendingWordPressClone, "wordpress_installations"},
      {kPendingJoomlaClone, "joomla_installations"}};
  std::string sql = "SELECT EXISTS (SELECT 1 FROM pending_creates p WHERE p.row_id <> 0 AND (";
  // A record past its settle time is the settle's as well, whether taken yet or not.
  if (!settlingHolds) sql += "(p.steps <> '' OR (NOT p.settling AND p.settle_at > now())) AND (";
  for (const auto& [kind, table] : kTables)
    sql += fmt::format("(p.kind = '{}' AND EXISTS (SELECT 1 FROM {} r WHERE r.id = p.row_id AND r.{} = $1)) OR ", kind,
                       table, column);
  // A provisioning for an existing customer holds its subscription.
  sql += column == "customer_id"
             ? fmt::format("(p.kind = '{}' AND p.row_id = $1) OR (p.kind = '{}' AND EXISTS (SELECT 1 FROM "
                           "subscriptions r WHERE r.id = p.row_id AND r.customer_id = $1))",
                           kPendingNewCustomer, kPendingSubscription)
             : fmt::format("(p.kind = '{}' AND p.row_id = $1)", kPendingSubscription);
  sql += settlingHolds ? "))" : ")))";
  auto r = db.query(sql, {db::toValue(id)});
  if (!r) return std::unexpected(r.error());
  return !r->empty() && (*r)[0][0].as<bool>();
}

Result<bool> createUnderWayInDomain(db::DB db, std::uint64_t domainID, std::string_view domain) {
  auto n = db.count<models::PendingCreate>(db::where(
      "row_id <> 0 AND ((kind = $1 AND row_id = $2) OR (kind IN ($3, $4) AND lower(domain) = lower($5)))",
      std::string(kPendingDomain), domainID, std::string(kPendingMailbox), std::string(kPendingForwarder),
      std::string(domain)));
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

PendingKind::Undo undoOnServer(
    std::function<Status(agent::Client&, const models::PendingCreate&, const CancelToken&)> remove) {
  return [remove = std::move(remove)](db::DB db, agent::Resolver& resolver, const models::PendingCreate& rec,
                                      const CancelToken& cancel) -> Status {
    auto server = db.find<models::Server>(rec.ServerID);
    if (!server) {
      if (server.error().is(db::kNotFound)) return ok();
      return std::unexpected(server.error());
    }
    auto client = resolver.ForServerRow(*server);
    if (!client) return std::unexpected(client.error());
    return remove(**client, rec, cancel);
  };
}

PendingKind finishingKind(std::string_view kind, PendingKind::Finish finish) {
  PendingKind k;
  k.kind = std::string(kind);
  k.removeRow = [](db::Tx&, std::uint64_t) -> Result<std::int64_t> { return 0; };
  k.undo = [](db::DB, agent::Resolver&, const models::PendingCreate&, const CancelToken&) -> Status { return ok(); };
  k.finish = std::move(finish);
  return k;
}

namespace {

// Unanswered: the undo failed without an answer of the agent (a hung, unreachable or busy
// server), so the pass asks that server nothing more.
enum class Settled { Done, Left, Unanswered };

Settled settleOne(db::DB db, agent::Resolver& resolver, const PendingKind& kind, models::PendingCreate rec,
                  const CancelToken& cancel) {
  auto note = [&](log::Level level, std::string_view msg, const Error* e = nullptr) {
    if (e)
      log::write(level, msg, {{"kind", rec.Kind}, {"name", rec.Name}, {"server_id", rec.ServerID}, {"row_id", rec.RowID},
                              {"error", *e}});
    else
      log::write(level, msg, {{"kind", rec.Kind}, {"name", rec.Name}, {"server_id", rec.ServerID}, {"row_id", rec.RowID}});
  };
  // `rec` is as this pass took it: its settle time is the pass's token, and the record is
  // dropped (and its row removed) only while the token stands.
  if (!rec.Steps.empty() && kind.finish) {
    if (auto st = kind.finish(db, rec, cancel); !st) {
      note(log::Level::Warn, "pending create not finished", &st.error());
      return Settled::Left;
    }
    if (auto r = dropRecordIf(db, rec.ID, rec.SettleAt); !r) return Settled::Left;
    note(log::Level::Info, "pending create finished");
    return Settled::Done;
  }
  if (rec.RowID != 0 && kind.countRow) {
    // Under the name's pending key, in one transaction: whether the row stands, whether
    // another row holds the name once it went, and then the record dropped (the object left)
    // or turned into a removal under way, which creates of the name wait for.
    enum class Next { Undo, Leave, Lost } next = Next::Undo;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      if (auto st = lockClaimKeys(tx, {pendingNameKey(rec.Kind, rec.Name)}); !st) return st;
      auto stands = kind.countRow(tx, rec.RowID);
      if (!stands) return std::unexpected(stands.error());
      if (*stands > 0) return ok();
      if (kind.byRowID) return ok();  // nobody else's: undone with its row's id
      bool holder = true;  // a kind that cannot tell leaves the object
      if (kind.nameHeld) {
        auto held = kind.nameHeld(tx, rec);
        if (!held) return std::unexpected(held.error());
        holder = *held;
      }
      if (holder) {
        auto dropped = dropRecordIf(tx, rec.ID, rec.SettleAt);
        if (!dropped) return std::unexpected(dropped.error());
        next = *dropped ? Next::Leave : Next::Lost;
        return ok();
      }
      auto moved = moveSettle(tx, rec.ID, pendingCreateSettle(), rec.SettleAt, ", row_id = 0");
      if (!moved) return std::unexpected(moved.error());
      if (!*moved) next = Next::Lost;
      else rec.SettleAt = **moved;
      return ok();
    });
    if (!st) {
      note(log::Level::Warn, "pending create not undone", &st.error());
      return Settled::Left;
    }
    if (next == Next::Lost) return Settled::Left;  // another pass took it meanwhile
    if (next == Next::Leave) {
      // Its name came free with the row: the object is a later create's now, or went along.
      note(log::Level::Warn, "pending create dropped: its row went");
      return Settled::Done;
    }
  }
  // The object first, the row last: while the row stands no other create takes the name.
  if (auto st = kind.undo(db, resolver, rec, cancel); !removedOnAgent(st)) {
    note(log::Level::Warn, "pending create not undone", &st.error());
    return agent::refusalOf(st.error()) ? Settled::Left : Settled::Unanswered;
  }
  bool own = false;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The row only with the record: a record another pass or the create itself took is theirs.
    auto dropped = dropRecordIf(tx, rec.ID, rec.SettleAt);
    if (!dropped) return std::unexpected(dropped.error());
    own = *dropped;
    if (own && rec.RowID != 0)
      if (auto r = kind.removeRow(tx, rec.RowID); !r) return std::unexpected(r.error());
    return ok();
  });
  if (!st) {
    note(log::Level::Warn, "pending create not undone", &st.error());
    return Settled::Left;
  }
  if (!own) return Settled::Left;
  note(log::Level::Warn, "pending create undone");
  return Settled::Done;
}

}  // namespace

std::size_t settlePendingCreates(db::DB db, agent::Resolver& resolver, const std::vector<PendingKind>& kinds,
                                 const CancelToken& cancel) {
  // Due by the database's clock, the one every process shares.
  auto due = db.list<models::PendingCreate>(
      db::where("settle_at IS NOT NULL AND settle_at <= now()").orderBy("settle_at ASC, id ASC").limit(500));
  if (!due) {
    log::warn("failed to read pending creates", {{"error", due.error()}});
    return 0;
  }
  // Each server's records of one role one after the other, servers and roles side by side:
  // a server's hung DNS undo holds up only its DNS records (not its mail records, nor other
  // servers'), and after one unanswered undo the rest of them wait for a later pass instead
  // of each waiting out its time limit.
  auto kindOf = [&](std::string_view name) {
    return std::find_if(kinds.begin(), kinds.end(), [&](const PendingKind& k) { return k.kind == name; });
  };
  auto roleOf = [&](std::string_view name) -> std::string_view {
    auto k = kindOf(name);
    return k == kinds.end() ? std::string_view() : std::string_view(k->role);
  };
  std::atomic<std::size_t> settled = 0;
  const auto groups = groupByServer(*due, [&](const models::PendingCreate& r) {
    return std::pair<std::uint64_t, std::string_view>(r.ServerID, roleOf(r.Kind));
  });
  sideBySide(groups.size(), FanoutWidth{}, [&](std::size_t g) {
    for (auto i : groups[g]) {
      const auto& listed = (*due)[i];
      if (cancel.cancelled()) return;
      auto kind = kindOf(listed.Kind);
      if (kind == kinds.end()) {
        // Read again only once its time comes again: a kind this version does not know.
        (void)moveSettle(db, listed.ID, pendingCreateSettle(), listed.SettleAt);
        continue;
      }
      // Taken: moved on, so no other pass takes it while this one works on it, and the
      // create, should it still answer, finds its record no longer its own.
      auto taken = db.queryRecords<models::PendingCreate>(
          fmt::format("UPDATE pending_creates SET settle_at = {}, settling = true WHERE id = $1 AND settle_at <= now()"
                      " RETURNING *",
                      kSettleFromNow),
          {db::toValue(listed.ID), db::toValue(pendingMillis(pendingCreateSettle()))});
      if (!taken || taken->size() != 1) continue;
      const auto outcome = settleOne(db, resolver, *kind, taken->front(), cancel);
      if (outcome == Settled::Done) ++settled;
      if (outcome == Settled::Unanswered) {
        // Its other due records of the role move on too: left due, they would fill the next
        // pass's page (the oldest first) and keep every other server's records out of it.
        std::vector<std::string> ofRole;
        for (const auto& k : kinds)
          if (k.role == kind->role) ofRole.push_back(k.kind);
        (void)db.exec(fmt::format("UPDATE pending_creates SET settle_at = {} WHERE server_id = $1"
                                  " AND kind = ANY($3::text[]) AND settle_at <= now()",
                                  kSettleFromNow),
                      {db::toValue(listed.ServerID), db::toValue(pendingMillis(pendingCreateSettle())),
                       db::toValue(db::textArray(ofRole))});
        return;
      }
    }
  });
  return settled.load();
}

void StartPendingCreateSettler(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver,
                               std::vector<PendingKind> kinds) {
  auto first = std::make_shared<bool>(true);
  workers.add({.name = "pending create settler",
               .delay = std::chrono::seconds(0),
               .period = std::chrono::minutes(1),
               .run = [db, resolver, kinds = std::move(kinds), first](const CancelToken& cancel) mutable {
                 const auto settled = settlePendingCreates(db, *resolver, kinds, cancel);
                 auto left = db.count<models::PendingCreate>(db::where("settle_at IS NOT NULL"));
                 const std::int64_t leftCount = left ? *left : -1;
                 if (*first || settled > 0 || leftCount != 0)
                   log::info("pending creates settled",
                             {{"settled", static_cast<std::uint64_t>(settled)}, {"pending", leftCount}});
                 *first = false;
               }});
}

void dropPendingCreate(db::DB db, std::uint64_t id) {
  if (id == 0) return;
  if (auto st = db.remove<models::PendingCreate>(id); !st)
    log::warn("failed to drop a pending create record", {{"id", id}, {"error", st.error()}});
}

void dropPendingCreates(db::DB db, std::string_view kind, std::string_view name) {
  auto st = db.removeWhere<models::PendingCreate>(
      db::where("kind = $1 AND lower(name) = lower($2) AND row_id = 0", std::string(kind), std::string(name)));
  if (!st) log::warn("failed to drop pending create records", {{"name", name}, {"error", st.error()}});
}

Status refuseLeftoverRemoval(db::Session& tx, std::string_view kind, std::string_view name) {
  auto n = tx.count<models::PendingCreate>(db::where(
      "kind = $1 AND row_id = 0 AND settle_at IS NOT NULL AND lower(name) = lower($2)", std::string(kind),
      std::string(name)));
  if (!n) return failWrap("check leftover removals", n.error());
  if (*n > 0) return fail(fmt::format("{}: {} {}", kLeftoverRemoval, kind, name), std::string(kLeftoverRemoval));
  return ok();
}

Result<std::int64_t> takeLeftoverRecords(db::Tx& tx, std::string_view kind, std::uint64_t serverID,
                                         std::string_view name) {
  return tx.updateColumnsWhere<models::PendingCreate>(
      db::where("kind = $1 AND server_id = $2 AND lower(name) = lower($3) AND row_id = 0 AND settle_at IS NULL",
                std::string(kind), serverID, std::string(name)),
      {{"settle_at", settleFromNowExpr(pendingCreateSettle())}});
}

namespace {

// The records of the domain's users that no row bears, with `settleCondition` on their
// settle time (taken or not).
std::string leftoverSitesSQL(std::string_view select, std::string_view settleCondition) {
  return fmt::format(
      "SELECT {} FROM pending_creates p WHERE p.kind = $1 AND p.row_id = 0 AND lower(p.domain) = lower($2) AND {}"
      " AND NOT EXISTS (SELECT 1 FROM sites s WHERE lower(s.linux_username) = lower(p.name))"
      " AND NOT EXISTS (SELECT 1 FROM subscriptions u WHERE u.linux_username <> ''"
      " AND lower(u.linux_username) = lower(p.name))",
      select, settleCondition);
}

}  // namespace

Status removeLeftoverSites(db::DB db, const CancelToken& cancel, const std::string& domain,
                           const std::function<agent::ClientPtr(std::uint64_t)>& agentFor) {
  struct Leftover {
    std::uint64_t id = 0, serverID = 0;
    std::string user;
  };
  // Records of the domain are rare (earlier versions wrote them): without one, no claim.
  auto any = db.query(
      "SELECT 1 FROM pending_creates WHERE kind = $1 AND row_id = 0 AND settle_at IS NULL"
      " AND lower(domain) = lower($2) LIMIT 1",
      {std::string(kPendingSite), domain});
  if (!any) return failWrap("read pending creates", any.error());
  if (any->empty()) return ok();
  std::vector<Leftover> taken;
  Claim claim;
  claim.name(domain);
  auto took = claim.run(db, [&](db::Tx& tx) -> Status {
    // Records whose user a row bears: the server stopped between the commit and the drop.
    auto stale = tx.exec(
        "DELETE FROM pending_creates p WHERE p.kind = $1 AND p.row_id = 0 AND lower(p.domain) = lower($2)"
        " AND (EXISTS (SELECT 1 FROM sites s WHERE lower(s.linux_username) = lower(p.name))"
        " OR EXISTS (SELECT 1 FROM subscriptions u WHERE u.linux_username <> '' AND lower(u.linux_username) = lower(p.name)))",
        {std::string(kPendingSite), domain});
    if (!stale) return failWrap("drop settled pending creates", stale.error());
    auto rows = tx.query(leftoverSitesSQL("p.id, p.server_id, p.name", "p.settle_at IS NULL") + " ORDER BY p.id",
                         {std::string(kPendingSite), domain});
    if (!rows) return failWrap("read pending creates", rows.error());
    for (const auto& r : *rows) {
      Leftover l{r[0].as<std::uint64_t>(), r[1].as<std::uint64_t>(), r[2].as<std::string>()};
      if (auto server = tx.find<models::Server>(l.serverID); !server && server.error().is(db::kNotFound)) {
        // The server left the panel with everything on it: nothing to remove any more.
        log::warn("pending site create of a removed server dropped",
                  {{"domain", domain}, {"username", l.user}, {"server_id", l.serverID}});
        if (auto gone = tx.remove<models::PendingCreate>(l.id); !gone) return std::unexpected(gone.error());
        continue;
      }
      if (auto mark = tx.updateColumns<models::PendingCreate>(l.id, {{"settle_at", settleFromNowExpr(pendingCreateSettle())}});
          !mark)
        return std::unexpected(mark.error());
      taken.push_back(std::move(l));
    }
    return ok();
  });
  if (!took) return took;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto& l = taken[i];
    Status removed = ok();
    if (auto client = agentFor(l.serverID); !client) {
      removed = fail(fmt::format("{}: server {} unreachable", kLeftoverSiteRemains, l.serverID),
                     std::string(kLeftoverSiteRemains));
    } else {
      // The FTP login of the same name goes with it, as in the undo; it may never have been made.
      (void)client->DeleteFTPAccount(cancel, l.user);
      if (auto st = client->DeleteSite(cancel, l.user); !st) {
        auto refusal = agent::refusalOf(st.error());
        if (!refusal || refusal->status != 404) {
          log::error("leftover site of a killed create not removed",
                     {{"domain", domain}, {"username", l.user}, {"server_id", l.serverID}, {"error", st.error()}});
          removed = fail(fmt::format("{}: {}", kLeftoverSiteRemains, st.error().msg), std::string(kLeftoverSiteRemains));
        }
      }
    }
    if (!removed) {
      // This one and those not tried yet wait for the next create of the domain.
      for (std::size_t j = i; j < taken.size(); ++j)
        if (auto back = db.updateColumns<models::PendingCreate>(taken[j].id, {{"settle_at", db::Expr("NULL")}}); !back)
          log::warn("failed to give back a leftover site record", {{"id", taken[j].id}, {"error", back.error()}});
      return removed;
    }
    log::warn("leftover site of a killed create removed",
              {{"domain", domain}, {"username", l.user}, {"server_id", l.serverID}});
    dropPendingCreate(db, l.id);
  }
  return ok();
}

Status refuseLeftoverSites(db::Tx& tx, const std::string& domain) {
  auto rows = tx.query(leftoverSitesSQL("count(*) FILTER (WHERE p.settle_at IS NOT NULL), count(*)", "TRUE"),
                       {std::string(kPendingSite), domain});
  if (!rows) return failWrap("check leftover sites", rows.error());
  const auto underWay = (*rows)[0][0].as<std::int64_t>(), all = (*rows)[0][1].as<std::int64_t>();
  if (underWay > 0) {
    RequestScope::noteShortage(RequestScope::Shortage::Busy);
    return fail(fmt::format("{}: site of {}", kLeftoverRemoval, domain), std::string(kLeftoverRemoval));
  }
  if (all > 0)
    return fail(fmt::format("{}: site of {}", kLeftoverSiteRemains, domain), std::string(kLeftoverSiteRemains));
  return ok();
}

}  // namespace hd::services
