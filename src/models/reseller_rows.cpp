#include "models/reseller_rows.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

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
// a customer come (or changed) take its reseller; only rows whose value differs are written.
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
  return fmt::format(
      "\nBEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n{0}"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP = 'DELETE' THEN\n{1}"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP = 'UPDATE' THEN\n"
      "    IF OLD.id <> NEW.id THEN\n{1}"
      "    END IF;\n"
      "  ELSE\n"
      "    PERFORM pg_advisory_xact_lock_shared({3});\n"
      "  END IF;\n{2}"
      "  RETURN NULL;\n"
      "END ",
      truncated, gone, come, resellerRowsLockKey("NEW.id"));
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
    if (progress) progress->step(fmt::format("reseller of the listed rows: {}, {} of {} rows", t, done, total));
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

}  // namespace

Status ensureResellerRows(db::DB& db, const db::Catalog& cat, StartProgressLog* progress) {
  const auto fns = functions();
  const auto trs = triggers();
  bool added = false;
  for (auto t : kResellerRowTables) added = added || !cat.column(t, "reseller_id");
  if (added || !cat.hasTriggers(fns, trs)) {
    std::vector<std::string> statements;
    for (auto t : kResellerRowTables) {
      statements.push_back(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS reseller_id bigint", t));
      // Rows written while the triggers were not as here kept no value: filled again below.
      statements.push_back(fmt::format("COMMENT ON COLUMN {}.reseller_id IS NULL", t));
    }
    db::appendTriggerStatements(statements, fns, trs);
    if (auto s = db.execAll(statements); !s) return s;
  }
  for (auto t : kResellerRowTables) {
    auto state = db.query(fmt::format("SELECT COALESCE(col_description('{0}'::regclass, "
                                      "(SELECT attnum FROM pg_attribute WHERE attrelid = '{0}'::regclass "
                                      "AND attname = 'reseller_id')::int), '')",
                                      t));
    if (!state) return std::unexpected(state.error());
    if (std::string_view((*state)[0][0].c_str()) != kFilled)
      if (auto s = fill(db, t, progress); !s) return s;
  }
  for (const auto& ix : kResellerIndexes)
    ensureIndexConcurrently(db, cat, ix.name,
                            fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {} {} WHERE {}", ix.name,
                                        ix.table, ix.columns, ix.where));
  return ok();
}

}  // namespace hd::models
