#include "services/pending_create.hpp"

#include <algorithm>
#include <atomic>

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
#include "models/hosting.hpp"
#include "models/pending.hpp"
#include "services/claim.hpp"
#include "services/server_fanout.hpp"

namespace hd::services {

std::chrono::milliseconds pendingCreateSettle() {
  return 3 * agent::timeLimits().shortClass + std::chrono::milliseconds(60'000);
}

namespace {

// As the database stores it, so that a time read back compares equal.
TimePoint pendingStoredNow() { return std::chrono::floor<std::chrono::microseconds>(hd::now()); }

}  // namespace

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
  record_.ID = 0;
  record_.RowID = rowID;
  record_.SettleAt = pendingStoredNow() + settle_;
  if (auto st = tx.insert(record_); !st) return failWrap("note pending create", st.error());
  return ok();
}

Status PendingRow::complete(db::DB db, const std::function<Status(db::Tx&)>& fn) {
  return db.transaction([&](db::Tx& tx) -> Status {
    auto row = countRow_(tx, record_.RowID);
    if (!row) return std::unexpected(row.error());
    if (*row == 0) return fail(fmt::format("{} {} removed during its create", record_.Kind, record_.Name),
                               std::string(db::kNotFound));
    if (fn)
      if (auto st = fn(tx); !st) return st;
    // Steps left keep the record, out of the settle's way while this create works on them.
    auto done = record_.Steps.empty()
                    ? tx.remove<models::PendingCreate>(record_.ID)
                    : tx.updateColumns<models::PendingCreate>(
                          record_.ID, {{"steps", record_.Steps}, {"settle_at", pendingStoredNow() + settle_}});
    if (!done) return std::unexpected(done.error());
    return ok();
  });
}

void PendingRow::abandon(db::DB db, bool mayRemain) {
  if (record_.ID == 0) return;
  if (mayRemain) {
    // This create's calls are over: the next pass may take it at once.
    log::warn("pending create kept for the settle: the agent may hold its object",
              {{"kind", record_.Kind}, {"name", record_.Name}, {"server_id", record_.ServerID}});
    if (auto r = db.updateColumns<models::PendingCreate>(record_.ID, {{"settle_at", pendingStoredNow()}}); !r)
      log::warn("failed to move a pending create's settle", {{"id", record_.ID}, {"error", r.error()}});
    return;
  }
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (auto r = removeRow_(tx, record_.RowID); !r) return std::unexpected(r.error());
    if (auto r = tx.remove<models::PendingCreate>(record_.ID); !r) return std::unexpected(r.error());
    return ok();
  });
  // Left to the settle, which removes the object (gone already) and then both.
  if (!st)
    log::error("failed to remove the row of a failed create",
               {{"kind", record_.Kind}, {"name", record_.Name}, {"row_id", record_.RowID}, {"error", st.error()}});
}

Status PendingRow::recordSteps(db::DB db, std::string steps) {
  record_.Steps = std::move(steps);
  if (record_.ID == 0) return ok();
  auto r = record_.Steps.empty()
               ? db.remove<models::PendingCreate>(record_.ID)
               : db.updateColumns<models::PendingCreate>(
                     record_.ID, {{"steps", record_.Steps}, {"settle_at", pendingStoredNow() + settle_}});
  if (!r) return failWrap("record pending steps", r.error());
  return ok();
}

PendingRow::Done PendingRow::createOnAgent(db::DB db, const CancelToken& cancel, agent::RecoverableCreate op) {
  bool mayRemain = false;
  op.mayRemain = &mayRemain;
  if (auto st = agent::createRecoverably(cancel, op); !st) {
    abandon(db, mayRemain);
    return {Outcome::AgentFailed, st.error()};
  }
  if (auto st = complete(db); !st) {
    log::error("row of a create not kept: removing the agent's object",
               {{"kind", record_.Kind}, {"name", op.what}, {"error", st.error()}});
    abandon(db, !agent::undoForLostRow(st.error(), op));
    return {st.error().is(db::kNotFound) ? Outcome::RowGone : Outcome::NotKept, st.error()};
  }
  return {};
}

Result<bool> createUnderWay(db::DB db, std::string_view kind, std::uint64_t rowID) {
  auto n = db.count<models::PendingCreate>(db::where("kind = $1 AND row_id = $2", std::string(kind), rowID));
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

Settled settleOne(db::DB db, agent::Resolver& resolver, const PendingKind& kind, const models::PendingCreate& rec,
                  const CancelToken& cancel) {
  auto note = [&](log::Level level, std::string_view msg, const Error* e = nullptr) {
    if (e)
      log::write(level, msg, {{"kind", rec.Kind}, {"name", rec.Name}, {"server_id", rec.ServerID}, {"row_id", rec.RowID},
                              {"error", *e}});
    else
      log::write(level, msg, {{"kind", rec.Kind}, {"name", rec.Name}, {"server_id", rec.ServerID}, {"row_id", rec.RowID}});
  };
  if (!rec.Steps.empty() && kind.finish) {
    if (auto st = kind.finish(db, rec, cancel); !st) {
      note(log::Level::Warn, "pending create not finished", &st.error());
      return Settled::Left;
    }
    if (auto r = db.remove<models::PendingCreate>(rec.ID); !r) return Settled::Left;
    note(log::Level::Info, "pending create finished");
    return Settled::Done;
  }
  if (rec.RowID != 0 && kind.countRow) {
    auto stands = kind.countRow(db, rec.RowID);
    if (!stands) {
      note(log::Level::Warn, "pending create not undone", &stands.error());
      return Settled::Left;
    }
    bool undo = false;
    if (*stands == 0 && kind.nameHeld) {
      auto held = kind.nameHeld(db, rec);
      if (!held) {
        note(log::Level::Warn, "pending create not undone", &held.error());
        return Settled::Left;
      }
      undo = !*held;
    }
    if (*stands == 0 && !undo) {
      // Its name came free with the row: the object is a later create's now, or went along.
      if (auto r = db.remove<models::PendingCreate>(rec.ID); !r) return Settled::Left;
      note(log::Level::Warn, "pending create dropped: its row went");
      return Settled::Done;
    }
  }
  // The object first, the row last: while the row stands no other create takes the name.
  if (auto st = kind.undo(db, resolver, rec, cancel); !st) {
    auto refusal = agent::refusalOf(st.error());
    if (!refusal || refusal->status != 404) {
      note(log::Level::Warn, "pending create not undone", &st.error());
      return refusal ? Settled::Left : Settled::Unanswered;
    }
  }
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (rec.RowID != 0)
      if (auto r = kind.removeRow(tx, rec.RowID); !r) return std::unexpected(r.error());
    if (auto r = tx.remove<models::PendingCreate>(rec.ID); !r) return std::unexpected(r.error());
    return ok();
  });
  if (!st) {
    note(log::Level::Warn, "pending create not undone", &st.error());
    return Settled::Left;
  }
  note(log::Level::Warn, "pending create undone");
  return Settled::Done;
}

}  // namespace

std::size_t settlePendingCreates(db::DB db, agent::Resolver& resolver, const std::vector<PendingKind>& kinds,
                                 const CancelToken& cancel) {
  const auto now = pendingStoredNow();
  auto due = db.list<models::PendingCreate>(
      db::where("settle_at IS NOT NULL AND settle_at <= $1", now).orderBy("settle_at ASC, id ASC").limit(500));
  if (!due) {
    log::warn("failed to read pending creates", {{"error", due.error()}});
    return 0;
  }
  // Each server's records one after the other, servers side by side: a hung server's undo
  // holds up only its own records, and after one unanswered undo the rest of them wait for a
  // later pass instead of each waiting out its time limit.
  std::atomic<std::size_t> settled = 0;
  const auto groups = groupByServer(*due, [](const models::PendingCreate& r) { return r.ServerID; });
  sideBySide(groups.size(), FanoutWidth{}, [&](std::size_t g) {
    for (auto i : groups[g]) {
      const auto& rec = (*due)[i];
      if (cancel.cancelled()) return;
      auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const PendingKind& k) { return k.kind == rec.Kind; });
      if (kind == kinds.end()) continue;
      // Taken: moved on, so no other pass takes it while this one works on it.
      auto taken = db.updateColumnsWhere<models::PendingCreate>(
          db::where("id = $1 AND settle_at <= $2", rec.ID, now), {{"settle_at", now + pendingCreateSettle()}});
      if (!taken || *taken != 1) continue;
      const auto outcome = settleOne(db, resolver, *kind, rec, cancel);
      if (outcome == Settled::Done) ++settled;
      if (outcome == Settled::Unanswered) {
        // Its other due records move on too: left due, they would fill the next pass's page
        // (the oldest first) and keep every other server's records out of it.
        (void)db.updateColumnsWhere<models::PendingCreate>(
            db::where("server_id = $1 AND settle_at <= $2", rec.ServerID, now),
            {{"settle_at", now + pendingCreateSettle()}});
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
      {{"settle_at", pendingStoredNow() + pendingCreateSettle()}});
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
      if (auto mark = tx.updateColumns<models::PendingCreate>(l.id, {{"settle_at", pendingStoredNow() + pendingCreateSettle()}});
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
