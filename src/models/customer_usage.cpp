#include "models/customer_usage.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "models/index_build.hpp"

namespace hd::models {
namespace {

// The counted tables; each one's column in the usage rows has the table's name.
constexpr std::string_view kUsageCounted[] = {"sites", "domains", "databases", "mailboxes"};

constexpr std::string_view kUsageIndex = "idx_customer_usage_reseller";

// Customer ids a fill batch covers; its transaction holds the SHARE locks meanwhile.
constexpr int kUsageFillBatch = 20000;

// A row that counts nothing and belongs to no reseller's customer answers nothing: removed,
// so deleted customers and their removed rows leave no trace.
std::string usageEmpty() {
  std::string out = "reseller_id IS NULL";
  for (auto t : kUsageCounted) out += fmt::format(" AND {} = 0", t);
  return out;
}

std::string usageCustomerBody() {
  return fmt::format(
      "\nBEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n"
      "    UPDATE customer_usage SET reseller_id = NULL WHERE reseller_id IS NOT NULL;\n"
      "    DELETE FROM customer_usage WHERE {0};\n"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND (OLD.id <> NEW.id OR NEW.reseller_id IS NULL)) THEN\n"
      "    UPDATE customer_usage SET reseller_id = NULL WHERE customer_id = OLD.id AND reseller_id IS NOT NULL;\n"
      "    DELETE FROM customer_usage WHERE customer_id = OLD.id AND {0};\n"
      "  END IF;\n"
      "  IF TG_OP <> 'DELETE' AND NEW.reseller_id IS NOT NULL THEN\n"
      "    INSERT INTO customer_usage (customer_id, reseller_id) VALUES (NEW.id, NEW.reseller_id)\n"
      "      ON CONFLICT (customer_id) DO UPDATE SET reseller_id = EXCLUDED.reseller_id;\n"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END ",
      usageEmpty());
}

std::string usageCountedBody(std::string_view t) {
  return fmt::format(
      "\nBEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n"
      "    UPDATE customer_usage SET {0} = 0 WHERE {0} <> 0;\n"
      "    DELETE FROM customer_usage WHERE {1};\n"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP <> 'INSERT' THEN\n"
      "    UPDATE customer_usage SET {0} = {0} - 1 WHERE customer_id = OLD.customer_id;\n"
      "    DELETE FROM customer_usage WHERE customer_id = OLD.customer_id AND {1};\n"
      "  END IF;\n"
      "  IF TG_OP <> 'DELETE' THEN\n"
      "    INSERT INTO customer_usage (customer_id, {0}) VALUES (NEW.customer_id, 1)\n"
      "      ON CONFLICT (customer_id) DO UPDATE SET {0} = customer_usage.{0} + 1;\n"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END ",
      t, usageEmpty());
}

std::vector<db::TriggerFunction> usageFunctions() {
  std::vector<db::TriggerFunction> out{{"hd_customer_usage_customers", usageCustomerBody()}};
  for (auto t : kUsageCounted) out.push_back({fmt::format("hd_customer_usage_{}", t), usageCountedBody(t)});
  return out;
}

// Insert, delete and truncate of each table; of updates only those changing what a row
// counts for (a customer's id or reseller, a counted row's customer).
std::vector<db::Trigger> usageTriggers() {
  std::vector<db::Trigger> out;
  auto add = [&](std::string_view table, std::string_view columns, std::string_view changed) {
    out.push_back({fmt::format("{}_usage_change", table),
                   fmt::format("CREATE OR REPLACE TRIGGER {0}_usage_change AFTER INSERT OR DELETE ON {0} FOR EACH "
                               "ROW EXECUTE FUNCTION hd_customer_usage_{0}()",
                               table)});
    out.push_back({fmt::format("{}_usage_update", table),
                   fmt::format("CREATE OR REPLACE TRIGGER {0}_usage_update AFTER UPDATE OF {1} ON {0} FOR EACH ROW "
                               "WHEN ({2}) EXECUTE FUNCTION hd_customer_usage_{0}()",
                               table, columns, changed)});
    out.push_back({fmt::format("{}_usage_truncate", table),
                   fmt::format("CREATE OR REPLACE TRIGGER {0}_usage_truncate AFTER TRUNCATE ON {0} FOR EACH "
                               "STATEMENT EXECUTE FUNCTION hd_customer_usage_{0}()",
                               table)});
  };
  add("customers", "id, reseller_id", "OLD.id IS DISTINCT FROM NEW.id OR OLD.reseller_id IS DISTINCT FROM NEW.reseller_id");
  for (auto t : kUsageCounted) add(t, "customer_id", "OLD.customer_id IS DISTINCT FROM NEW.customer_id");
  return out;
}

// "<column> in ($1, $2]", $2 NULL for no upper end.
std::string usageInRange(std::string_view column) {
  return fmt::format("{0} > $1 AND ($2::bigint IS NULL OR {0} <= $2)", column);
}

// The rows of the customer ids in range counted from the tables and written over what is
// there, rows the tables no longer give removed. The caller holds the SHARE locks, so no
// write falls between the count and the write; the triggers keep every row written exact
// from then on.
std::string usageFillBatch() {
  std::string zeros, sums, sets, columns;
  for (auto t : kUsageCounted) {
    zeros += fmt::format(", 0::bigint AS {}", t);
    sums += fmt::format(", sum({0})::bigint AS {0}", t);
    sets += fmt::format(", {0} = EXCLUDED.{0}", t);
    columns += fmt::format(", {}", t);
  }
  std::string parts =
      fmt::format("SELECT id AS customer_id, reseller_id{} FROM customers WHERE {}", zeros, usageInRange("id"));
  for (auto counted : kUsageCounted) {
    std::string values;
    for (auto t : kUsageCounted) values += t == counted ? ", count(*)" : ", 0";
    parts += fmt::format(" UNION ALL SELECT customer_id, NULL{} FROM {} WHERE {} GROUP BY customer_id", values,
                         counted, usageInRange("customer_id"));
  }
  return fmt::format(
      "WITH b AS (SELECT customer_id, max(reseller_id) AS reseller_id{0} FROM ({1}) x GROUP BY customer_id), "
      "w AS (INSERT INTO customer_usage (customer_id, reseller_id{2}) SELECT * FROM b WHERE NOT ({3}) "
      "ON CONFLICT (customer_id) DO UPDATE SET reseller_id = EXCLUDED.reseller_id{4}) "
      "DELETE FROM customer_usage u WHERE {5} AND NOT EXISTS (SELECT 1 FROM b WHERE b.customer_id = u.customer_id "
      "AND NOT ({3}))",
      sums, parts, columns, usageEmpty(), sets, usageInRange("u.customer_id"));
}

Status usageFill(db::DB& db, StartProgressLog* progress) {
  std::int64_t done = 0, total = 0;
  if (progress) {
    auto n = db.query("SELECT count(*) FROM customers");
    if (!n) return std::unexpected(n.error());
    total = (*n)[0][0].as<std::int64_t>();
  }
  std::string lock = "LOCK TABLE customers";
  for (auto t : kUsageCounted) lock += fmt::format(", {}", t);
  lock += " IN SHARE MODE";
  const std::string batch = usageFillBatch();
  // The ranges end at every kUsageFillBatch-th customer id; the last one is open, so ids of
  // counted rows beyond the last customer are filled too.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (bool more = true; more;) {
    if (progress) progress->step(fmt::format("usage rows of the customers: customers, {} of {} rows", done, total));
    auto next = db.query(fmt::format("SELECT max(id), count(*) FROM (SELECT id FROM customers WHERE id > $1 "
                                     "ORDER BY id LIMIT {}) b",
                                     kUsageFillBatch),
                         {last});
    if (!next) return std::unexpected(next.error());
    more = (*next)[0][1].as<std::int64_t>() == kUsageFillBatch;
    const db::Value upper = more ? db::Value((*next)[0][0].as<std::int64_t>()) : db::Value(nullptr);
    auto s = db.transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.exec(lock); !r) return std::unexpected(r.error());
      if (auto r = tx.exec(batch, {last, upper}); !r) return std::unexpected(r.error());
      return ok();
    });
    if (!s) return s;
    done += (*next)[0][1].as<std::int64_t>();
    if (more) last = (*next)[0][0].as<std::int64_t>();
  }
  return db.execAll({"COMMENT ON TABLE customer_usage IS 'filled'"});
}

// The table, the trigger functions and triggers in one transaction, then every row.
Status usageWrite(db::DB& db, const std::vector<db::TriggerFunction>& functions,
                  const std::vector<db::Trigger>& triggers, StartProgressLog* progress) {
  std::string columns;
  for (auto t : kUsageCounted) columns += fmt::format(", {} bigint NOT NULL DEFAULT 0", t);
  std::vector<std::string> statements{
      fmt::format("CREATE TABLE IF NOT EXISTS customer_usage (customer_id bigint PRIMARY KEY, reseller_id bigint{})",
                  columns),
      // Not filled until the batches below are done, whatever a change here leaves.
      "COMMENT ON TABLE customer_usage IS NULL",
  };
  db::appendTriggerStatements(statements, functions, triggers);
  if (auto s = db.execAll(statements); !s) return s;
  return usageFill(db, progress);
}

// ---- the resellers' sums ----

constexpr std::string_view kResellerSumsIndex = "idx_reseller_usage_reseller";

// One statement's change of the usage rows (`rows`: a SELECT of reseller_id, +1/-1 and the
// row's counts) added to the sums: per reseller touched, the rows of it no other open
// transaction holds are folded with the change into one (SKIP LOCKED: writers of one
// reseller's customers never wait for each other), so a reseller keeps about one row per
// writer still open. A statement that changes no sum writes nothing.
std::string resellerSumsFold(std::string_view rows) {
  std::string deltas, sums, columns, nonZero, changed;
  for (auto t : kUsageCounted) {
    deltas += fmt::format(", sum(d * {0})::bigint AS {0}", t);
    sums += fmt::format(", sum({0})::bigint", t);
    columns += fmt::format(", {}", t);
    nonZero += fmt::format(" OR sum({}) <> 0", t);
    changed += fmt::format(" OR sum(d * {}) <> 0", t);
  }
  return fmt::format(
      "    WITH delta AS (SELECT reseller_id, sum(d)::bigint AS customers{0} FROM ({1}) x\n"
      "      WHERE reseller_id IS NOT NULL GROUP BY reseller_id HAVING sum(d) <> 0{5}),\n"
      "    folded AS (DELETE FROM reseller_usage WHERE ctid IN (SELECT ctid FROM reseller_usage\n"
      "      WHERE reseller_id IN (SELECT reseller_id FROM delta) FOR UPDATE SKIP LOCKED)\n"
      "      RETURNING reseller_id, customers{2})\n"
      "    INSERT INTO reseller_usage (reseller_id, customers{2})\n"
      "      SELECT reseller_id, sum(customers){3} FROM (SELECT * FROM folded UNION ALL SELECT * FROM delta) y\n"
      "      GROUP BY reseller_id HAVING sum(customers) <> 0{4};\n",
      deltas, rows, columns, sums, nonZero, changed);
}

std::string resellerSumsBody() {
  std::string counts;
  for (auto t : kUsageCounted) counts += fmt::format(", {}", t);
  const auto added = fmt::format("SELECT reseller_id, 1 AS d{} FROM new_rows", counts);
  const auto removed = fmt::format("SELECT reseller_id, -1 AS d{} FROM old_rows", counts);
  return fmt::format(
      "\nBEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n"
      "    DELETE FROM reseller_usage;\n"
      "  ELSIF TG_OP = 'INSERT' THEN\n{0}"
      "  ELSIF TG_OP = 'DELETE' THEN\n{1}"
      "  ELSE\n{2}"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END ",
      resellerSumsFold(added), resellerSumsFold(removed), resellerSumsFold(added + " UNION ALL " + removed));
}

std::vector<db::TriggerFunction> resellerSumsFunctions() { return {{"hd_reseller_usage_sums", resellerSumsBody()}}; }

std::vector<db::Trigger> resellerSumsTriggers() {
  std::vector<db::Trigger> out;
  // Transition tables take one event per trigger.
  for (auto [name, event, tables] : {std::tuple<std::string_view, std::string_view, std::string_view>{
                                         "insert", "INSERT", " REFERENCING NEW TABLE AS new_rows"},
                                     {"update", "UPDATE", " REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows"},
                                     {"delete", "DELETE", " REFERENCING OLD TABLE AS old_rows"},
                                     {"truncate", "TRUNCATE", ""}})
    out.push_back({fmt::format("customer_usage_sums_{}", name),
                   fmt::format("CREATE OR REPLACE TRIGGER customer_usage_sums_{} AFTER {} ON customer_usage{} FOR "
                               "EACH STATEMENT EXECUTE FUNCTION hd_reseller_usage_sums()",
                               name, event, tables)});
  return out;
}

// The table, its function and triggers and every reseller's sum from the usage rows, in one
// transaction: the triggers' creation holds the usage rows' writes until it ends, so no write
// falls between the sums and the triggers. One aggregate over the usage rows, no more than
// the whole-table counts of row_counts.hpp cost.
Status resellerSumsWrite(db::DB& db, const std::vector<db::TriggerFunction>& functions,
                         const std::vector<db::Trigger>& triggers) {
  std::string columns, sums;
  for (auto t : kUsageCounted) {
    columns += fmt::format(", {} bigint NOT NULL DEFAULT 0", t);
    sums += fmt::format(", sum({})", t);
  }
  std::vector<std::string> statements{
      fmt::format("CREATE TABLE IF NOT EXISTS reseller_usage (reseller_id bigint NOT NULL, customers bigint NOT NULL "
                  "DEFAULT 0{})",
                  columns)};
  db::appendTriggerStatements(statements, functions, triggers);
  statements.push_back("DELETE FROM reseller_usage");
  statements.push_back(fmt::format(
      "INSERT INTO reseller_usage SELECT reseller_id, count(*){} FROM customer_usage WHERE reseller_id IS NOT NULL "
      "GROUP BY reseller_id",
      sums));
  return db.execAll(statements);
}

}  // namespace

std::string resellerUsageSQL(std::string_view reseller, std::string_view alias) {
  std::string sums = "COALESCE(sum(customers), 0)::bigint AS customers_used";
  for (auto t : kUsageCounted) sums += fmt::format(", COALESCE(sum({0}), 0)::bigint AS {0}_used", t);
  return fmt::format("(SELECT {} FROM reseller_usage WHERE reseller_id = {}) {}", sums, reseller, alias);
}

Status ensureCustomerUsage(db::DB& db, const db::Catalog& cat, StartProgressLog* progress) {
  const auto functions = usageFunctions();
  const auto triggers = usageTriggers();
  const bool current = cat.hasTriggers(functions, triggers);
  auto state = db.query("SELECT COALESCE(obj_description(to_regclass('customer_usage'), 'pg_class'), '')");
  if (!state) return std::unexpected(state.error());
  if (!current || std::string_view((*state)[0][0].c_str()) != "filled")
    if (auto s = usageWrite(db, functions, triggers, progress); !s) return s;
  // A reseller's rows read from the index alone, wherever its customers' rows lie; built
  // CONCURRENTLY (index_build.hpp), since the table holds a row per customer.
  ensureIndexConcurrently(db, cat, kUsageIndex,
                          fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON customer_usage (reseller_id) "
                                      "INCLUDE ({}) WHERE reseller_id IS NOT NULL",
                                      kUsageIndex, fmt::join(kUsageCounted, ", ")));
  // The resellers' sums over the rows above, once those are filled.
  const auto sumFunctions = resellerSumsFunctions();
  const auto sumTriggers = resellerSumsTriggers();
  if (!cat.hasTriggers(sumFunctions, sumTriggers))
    if (auto s = resellerSumsWrite(db, sumFunctions, sumTriggers); !s) return s;
  // A page's resellers read their few rows each from one index range.
  ensureIndexConcurrently(db, cat, kResellerSumsIndex,
                          fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON reseller_usage (reseller_id)",
                                      kResellerSumsIndex));
  return ok();
}

}  // namespace hd::models
