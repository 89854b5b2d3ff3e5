#include "models/reseller_rows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "models/index_build.hpp"

namespace hd::models {
namespace {

// Orders customer inserts (shared) against rows that found their customer missing
// (exclusive), beside the "listed" flags' 4801-4804; the second key is the customer id's
// bucket, so a write that waits for a customer's insert waits only for inserts of ids in its
// bucket, and a statement inserting many customers holds at most kResellerRowsBuckets locks.
constexpr int kResellerRowsLock = 4805;
constexpr int kResellerRowsBuckets = 256;
// The longest a row of a missing customer waits for the inserts of its bucket; past it the
// statement fails (lock_not_available) instead of waiting on a transaction held open.
constexpr std::string_view kResellerRowsLockWait = "5s";

std::string resellerRowsLockKey(std::string_view id) {
  return fmt::format("{}, ({} % {})::int", kResellerRowsLock, id, kResellerRowsBuckets);
}

// Rows of one table a fill batch covers; its transaction holds the SHARE locks meanwhile.
constexpr int kFillBatch = 50000;

constexpr std::string_view kFilled = "filled";

// The index each table's reseller list reads: its default order after the reseller (the
// subscriptions' list shows only listed rows, by id).
struct ResellerIndex {
  std::string_view table, name, columns, where;
};
constexpr ResellerIndex kResellerIndexes[] = {
    {"subscriptions", "idx_subscriptions_reseller_id", "(reseller_id, id)", "listed AND reseller_id IS NOT NULL"},
    {"sites", "idx_sites_reseller_created_at", "(reseller_id, created_at, id)", "reseller_id IS NOT NULL"},
    {"domains", "idx_domains_reseller_created_at", "(reseller_id, created_at, id)", "reseller_id IS NOT NULL"},
    {"databases", "idx_databases_reseller_created_at", "(reseller_id, created_at, id)", "reseller_id IS NOT NULL"},
    {"mailboxes", "idx_mailboxes_reseller_created_at", "(reseller_id, created_at, id)", "reseller_id IS NOT NULL"},
    {"forwarders", "idx_forwarders_reseller_created_at", "(reseller_id, created_at, id)", "reseller_id IS NOT NULL"},
};

// One function for every table's own trigger: the customer's reseller, read under a SHARE
// row lock, so a reseller change of the customer (which locks its row) is ordered against it.
std::string rowBody() {
  return fmt::format(
      "\nDECLARE\n"
      "  r bigint;\n"
      "  waited text;\n"
      "BEGIN\n"
      "  SELECT reseller_id INTO r FROM customers WHERE id = NEW.customer_id FOR SHARE;\n"
      "  IF NOT FOUND THEN\n"
      "    waited := current_setting('lock_timeout');\n"
      "    PERFORM set_config('lock_timeout', '{1}', true);\n"
      "    PERFORM pg_advisory_xact_lock({0});\n"
      "    PERFORM set_config('lock_timeout', waited, true);\n"
      "    SELECT reseller_id INTO r FROM customers WHERE id = NEW.customer_id FOR SHARE;\n"
      "  END IF;\n"
      "  NEW.reseller_id := r;\n"
      "  RETURN NEW;\n"
      "END ",
      resellerRowsLockKey("NEW.customer_id"), kResellerRowsLockWait);
}

// The customers' trigger: rows of a customer gone (or of its old id) lose the reseller, rows of
// a customer come (or of its new id) take its reseller; only rows whose value differs are
// written, and those customers' moves are then done. A reseller change alone writes no row:
// it records the move with the new reseller (`kResellerRowMoves`), in the same transaction, and
// moveResellerRows writes the rows after it in batches.
std::string customerBody() {
  std::string gone, come, truncated;
  for (auto t : kResellerRowTables) {
    gone += fmt::format("    UPDATE {} SET reseller_id = NULL WHERE customer_id = OLD.id AND reseller_id IS NOT NULL;\n", t);
    come += fmt::format(
        "    UPDATE {} SET reseller_id = NEW.reseller_id WHERE customer_id = NEW.id "
        "AND reseller_id IS DISTINCT FROM NEW.reseller_id;\n",
        t);
    truncated += fmt::format("    UPDATE {} SET reseller_id = NULL WHERE reseller_id IS NOT NULL;\n", t);
  }
  gone += fmt::format("    DELETE FROM {} WHERE customer_id = OLD.id;\n", kResellerRowMoves);
  come += fmt::format("    DELETE FROM {} WHERE customer_id = NEW.id;\n", kResellerRowMoves);
  truncated += fmt::format("    DELETE FROM {};\n", kResellerRowMoves);
  return fmt::format(
      "\nBEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n{0}"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP = 'DELETE' THEN\n{1}"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP = 'UPDATE' THEN\n"
      "    IF OLD.id = NEW.id THEN\n"
      "      INSERT INTO {4} (customer_id, reseller_id) VALUES (NEW.id, NEW.reseller_id)\n"
      "        ON CONFLICT (customer_id) DO UPDATE SET reseller_id = EXCLUDED.reseller_id;\n"
      "      RETURN NULL;\n"
      "    END IF;\n{1}"
      "  ELSE\n"
      "    PERFORM pg_advisory_xact_lock_shared({3});\n"
      "  END IF;\n{2}"
      "  RETURN NULL;\n"
      "END ",
      truncated, gone, come, resellerRowsLockKey("NEW.id"), kResellerRowMoves);
}

std::vector<db::TriggerFunction> functions() {
  return {{"hd_reseller_of_row", rowBody()}, {"hd_reseller_rows_customers", customerBody()}};
}

std::vector<db::Trigger> triggers() {
  std::vector<db::Trigger> out;
  for (auto t : kResellerRowTables) {
    out.push_back({fmt::format("{}_reseller_insert", t),
                   fmt::format("CREATE OR REPLACE TRIGGER {0}_reseller_insert BEFORE INSERT ON {0} FOR EACH ROW "
                               "EXECUTE FUNCTION hd_reseller_of_row()",
                               t)});
    out.push_back({fmt::format("{}_reseller_update", t),
                   fmt::format("CREATE OR REPLACE TRIGGER {0}_reseller_update BEFORE UPDATE OF customer_id ON {0} "
                               "FOR EACH ROW WHEN (OLD.customer_id IS DISTINCT FROM NEW.customer_id) "
                               "EXECUTE FUNCTION hd_reseller_of_row()",
                               t)});
  }
  out.push_back({"customers_reseller_rows_change",
                 "CREATE OR REPLACE TRIGGER customers_reseller_rows_change AFTER INSERT OR DELETE ON customers "
                 "FOR EACH ROW EXECUTE FUNCTION hd_reseller_rows_customers()"});
  out.push_back({"customers_reseller_rows_update",
                 "CREATE OR REPLACE TRIGGER customers_reseller_rows_update AFTER UPDATE OF id, reseller_id ON customers "
                 "FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id OR OLD.reseller_id IS DISTINCT FROM NEW.reseller_id) "
                 "EXECUTE FUNCTION hd_reseller_rows_customers()"});
  out.push_back({"customers_reseller_rows_truncate",
                 "CREATE OR REPLACE TRIGGER customers_reseller_rows_truncate AFTER TRUNCATE ON customers "
                 "FOR EACH STATEMENT EXECUTE FUNCTION hd_reseller_rows_customers()"});
  return out;
}

// The rows of `t` with ids in ($1, $2] ($2 NULL: no upper end) set from their customers: rows
// of a customer take its reseller, rows of a missing customer none. An UPDATE ... FROM the
// customers, not a join of the table with itself, so each row of the range is read once; only
// rows whose value differs are written (a new column is NULL, so rows of customers without
// reseller cost nothing). No row trigger fires for these writes: the tables' own fire on a
// change of customer_id only. The caller holds SHARE locks of customers and `t`, so nothing
// changes between read and write.
std::vector<std::string> fillBatch(std::string_view t) {
  const std::string range = fmt::format("{0}.id > $1 AND ($2::bigint IS NULL OR {0}.id <= $2)", t);
  return {fmt::format("UPDATE {0} SET reseller_id = c.reseller_id FROM customers c WHERE c.id = {0}.customer_id AND {1} "
                      "AND {0}.reseller_id IS DISTINCT FROM c.reseller_id",
                      t, range),
          fmt::format("UPDATE {0} SET reseller_id = NULL WHERE {1} AND {0}.reseller_id IS NOT NULL "
                      "AND NOT EXISTS (SELECT 1 FROM customers c WHERE c.id = {0}.customer_id)",
                      t, range)};
}

std::string fillStepName(std::string_view t) { return fmt::format("reseller of the listed rows: {}", t); }

Status fill(db::DB& db, std::string_view t, StartProgressLog* progress) {
  const std::string lock = fmt::format("LOCK TABLE customers, {} IN SHARE MODE", t);
  const auto batch = fillBatch(t);
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  std::int64_t total = 0, done = 0;
  if (progress) {
    auto n = db.query(fmt::format("SELECT count(*) FROM {}", t));
    if (!n) return std::unexpected(n.error());
    total = (*n)[0][0].as<std::int64_t>();
  }
  auto report = [&] {
    if (progress) progress->running(fillStepName(t), fmt::format("{}, {} of {} rows", fillStepName(t), done, total));
  };
  for (bool more = true; more;) {
    report();
    auto next = db.query(
        fmt::format("SELECT max(id), count(*) FROM (SELECT id FROM {} WHERE id > $1 ORDER BY id LIMIT {}) b", t, kFillBatch),
        {last});
    if (!next) return std::unexpected(next.error());
    more = (*next)[0][1].as<std::int64_t>() == kFillBatch;
    const db::Value upper = more ? db::Value((*next)[0][0].as<std::int64_t>()) : db::Value(nullptr);
    auto s = db.transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.exec(lock); !r) return std::unexpected(r.error());
      for (const auto& sql : batch)
        if (auto r = tx.exec(sql, {last, upper}); !r) return std::unexpected(r.error());
      return ok();
    });
    if (!s) return s;
    done += (*next)[0][1].as<std::int64_t>();
    if (more) last = (*next)[0][0].as<std::int64_t>();
  }
  report();
  return db.execAll({fmt::format("COMMENT ON COLUMN {}.reseller_id IS '{}'", t, kFilled)});
}

// Runs `fn` in one transaction that first holds the customer `id` with a SHARE lock (a move
// of it waits; its rows' triggers lock it so too) and reads its reseller; `fn`'s statements
// take their snapshots after the lock, so they see every row written for an earlier reseller
// and none can be written for another meanwhile. A missing customer's rows were written with it.
Status withMovedCustomer(db::DB& db, std::int64_t id, const std::function<Status(db::Tx&, const db::Value&)>& fn) {
  return db.transaction([&](db::Tx& tx) -> Status {
    auto c = tx.query("SELECT reseller_id FROM customers WHERE id = $1 FOR SHARE", {id});
    if (!c) return std::unexpected(c.error());
    if (c->empty()) return ok();
    const auto f = (*c)[0][0];
    return fn(tx, f.is_null() ? db::Value(nullptr) : db::Value(f.as<std::int64_t>()));
  });
}

enum class MoveEnd { done, again, stopped };

// Writes the rows of one recorded move: done once its record is gone, again when a row still
// carried another reseller (a further move came meanwhile), stopped by `afterBatch`.
Result<MoveEnd> moveCustomerRows(db::DB& db, std::int64_t id, const ResellerMoveOptions& o) {
  for (auto t : kResellerRowTables) {
    const std::string batch = fmt::format(
        "UPDATE {0} SET reseller_id = $2 WHERE id IN (SELECT id FROM {0} WHERE customer_id = $1 AND reseller_id IS "
        "DISTINCT FROM $2 LIMIT {1}) AND customer_id = $1 AND reseller_id IS DISTINCT FROM $2",
        t, o.batch);
    for (std::int64_t written = o.batch; written >= o.batch;) {
      written = 0;
      auto s = withMovedCustomer(db, id, [&](db::Tx& tx, const db::Value& reseller) -> Status {
        auto n = tx.exec(batch, {id, reseller});
        if (!n) return std::unexpected(n.error());
        written = *n;
        return ok();
      });
      if (!s) return std::unexpected(s.error());
      if (o.afterBatch && !o.afterBatch()) return MoveEnd::stopped;
    }
  }
  std::string differ;
  for (auto t : kResellerRowTables)
    differ += fmt::format(" AND NOT EXISTS (SELECT 1 FROM {} WHERE customer_id = $1 AND reseller_id IS DISTINCT FROM $2)", t);
  const std::string done = fmt::format("DELETE FROM {} WHERE customer_id = $1{}", kResellerRowMoves, differ);
  bool gone = false;
  auto s = withMovedCustomer(db, id, [&](db::Tx& tx, const db::Value& reseller) -> Status {
    auto n = tx.exec(done, {id, reseller});
    if (!n) return std::unexpected(n.error());
    auto left = tx.query(fmt::format("SELECT 1 FROM {} WHERE customer_id = $1", kResellerRowMoves), {id});
    if (!left) return std::unexpected(left.error());
    gone = left->empty();
    return ok();
  });
  if (!s) return std::unexpected(s.error());
  if (o.afterBatch && !o.afterBatch()) return MoveEnd::stopped;
  return gone ? MoveEnd::done : MoveEnd::again;
}

}  // namespace

std::vector<std::string> resellerRowsFrom(std::string_view table, std::string_view param) {
  return {
      fmt::format("(SELECT * FROM {0} WHERE {0}.reseller_id = {1} AND NOT EXISTS (SELECT 1 FROM {2})) AS {0}", table,
                  param, kResellerRowMoves),
      fmt::format("(SELECT * FROM {0} WHERE {0}.reseller_id = {1} AND NOT ({0}.customer_id IN (SELECT customer_id FROM "
                  "{2})) AND EXISTS (SELECT 1 FROM {2}) UNION ALL SELECT * FROM {0} WHERE {0}.customer_id IN (SELECT "
                  "customer_id FROM {2} WHERE reseller_id = {1})) AS {0}",
                  table, param, kResellerRowMoves),
  };
}

Result<std::int64_t> moveResellerRows(db::DB& db, const ResellerMoveOptions& o) {
  std::int64_t finished = 0;
  bool stopped = false;
  // A move that comes again while its rows are written (a second move, rows of a customer
  // changing hands meanwhile) is taken up again; past a few rounds the next pass finishes it.
  constexpr int kRounds = 3;
  auto finish = [&](const pqxx::result& moves) -> Status {
    for (const auto& m : moves) {
      const auto id = m[0].as<std::int64_t>();
      for (int round = 0; round < kRounds; ++round) {
        auto end = moveCustomerRows(db, id, o);
        if (!end) return std::unexpected(end.error());
        if (*end == MoveEnd::stopped) {
          stopped = true;
          return ok();
        }
        if (*end == MoveEnd::done) {
          ++finished;
          break;
        }
      }
    }
    return ok();
  };
  constexpr std::size_t kMovesRead = 1000;
  if (o.customers) {
    // The request's own customers, a slice at a time: a move recorded for any other is left
    // to the background pass.
    std::vector<std::uint64_t> ids = *o.customers;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::size_t at = 0; at < ids.size() && !stopped; at += kMovesRead) {
      const std::vector<std::uint64_t> slice(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kMovesRead));
      auto moves = db.query(fmt::format("SELECT customer_id FROM {} WHERE customer_id = ANY($1::bigint[]) ORDER BY customer_id",
                                        kResellerRowMoves),
                            {db::idArray(slice)});
      if (!moves) return std::unexpected(moves.error());
      if (auto s = finish(*moves); !s) return std::unexpected(s.error());
    }
    return finished;
  }
  for (std::int64_t after = std::numeric_limits<std::int64_t>::min(); !stopped;) {
    auto moves = db.query(fmt::format("SELECT customer_id FROM {} WHERE customer_id > $1 ORDER BY customer_id LIMIT {}",
                                      kResellerRowMoves, kMovesRead),
                          {after});
    if (!moves) return std::unexpected(moves.error());
    if (moves->empty()) break;
    after = (*moves)[moves->size() - 1][0].as<std::int64_t>();
    if (auto s = finish(*moves); !s) return std::unexpected(s.error());
  }
  return finished;
}

void StartResellerRowMover(Scheduler& workers, db::DB db) {
  workers.add({.name = "reseller row mover",
               .delay = std::chrono::minutes(1),
               .period = std::chrono::minutes(1),
               .run = [db](const CancelToken& cancel) mutable {
                 auto moved = moveResellerRows(db, {.customers = {}, .afterBatch = [&] { return !cancel.cancelled(); }});
                 if (!moved)
                   log::warn("reseller rows: recorded moves left for the next pass", {{"error", moved.error()}});
                 else if (*moved > 0)
                   log::info("reseller rows: recorded moves finished", {{"moves", *moved}});
               }});
}

Status prepareResellerRows(db::DB& db, const db::Catalog& cat) {
  const auto fns = functions();
  const auto trs = triggers();
  bool added = false;
  for (auto t : kResellerRowTables) added = added || !cat.column(t, "reseller_id");
  if (added || !cat.hasTriggers(fns, trs)) {
    std::vector<std::string> statements{fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (customer_id bigint PRIMARY KEY, reseller_id bigint)", kResellerRowMoves)};
    for (auto t : kResellerRowTables) {
      statements.push_back(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS reseller_id bigint", t));
      // Rows written while the triggers were not as here kept no value: filled again below.
      statements.push_back(fmt::format("COMMENT ON COLUMN {}.reseller_id IS NULL", t));
    }
    db::appendTriggerStatements(statements, fns, trs);
    if (auto s = db.execAll(statements); !s) return s;
  }
  return ok();
}

Result<std::vector<StartStep>> resellerRowFills(db::DB& db, StartProgressLog* progress) {
  std::vector<StartStep> out;
  for (auto t : kResellerRowTables) {
    auto state = db.query(fmt::format("SELECT COALESCE(col_description('{0}'::regclass, "
                                      "(SELECT attnum FROM pg_attribute WHERE attrelid = '{0}'::regclass "
                                      "AND attname = 'reseller_id')::int), '')",
                                      t));
    if (!state) return std::unexpected(state.error());
    if (std::string_view((*state)[0][0].c_str()) != kFilled)
      out.push_back({fillStepName(t), [t, progress](db::DB& db) { return fill(db, t, progress); }});
  }
  return out;
}

std::vector<StartIndex> resellerRowIndexes() {
  std::vector<StartIndex> out;
  for (const auto& ix : kResellerIndexes)
    out.push_back({std::string(ix.table), std::string(ix.name),
                   fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {} {} WHERE {}", ix.name, ix.table,
                               ix.columns, ix.where)});
  return out;
}

Status ensureResellerRows(db::DB& db, const db::Catalog& cat, StartProgressLog* progress) {
  if (auto s = prepareResellerRows(db, cat); !s) return s;
  auto fills = resellerRowFills(db, progress);
  if (!fills) return std::unexpected(fills.error());
  if (auto s = runSideBySide(db, std::move(*fills), progress); !s) return s;
  if (auto moved = moveResellerRows(db); !moved) return std::unexpected(moved.error());
  std::vector<StartStep> builds;
  for (auto& ix : resellerRowIndexes())
    builds.push_back({"index " + ix.name, [&cat, ix](db::DB& db) -> Status {
                        ensureIndexConcurrently(db, cat, ix.name, ix.sql);
                        return ok();
                      }});
  return runSideBySide(db, std::move(builds), progress);
}

}  // namespace hd::models
