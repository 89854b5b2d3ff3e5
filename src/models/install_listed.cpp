#include "models/install_listed.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace hd::models {
namespace {

// A parent table and the child column that points at it. `lockClass` keys the advisory
// locks that order inserts of that parent against child writes that found their parent
// missing (two-key form, beside the backup jobs' 4707; the second key the id's bucket).
struct ListedParent {
  std::string_view table, column, other, otherColumn;
  int lockClass;
};

// Tables whose rows carry "listed": both parents there. `rowName` and `tag` name the set's
// functions and the triggers on its parents ("hd_<rowName>_listed", "hd_<parent><tag>_listed",
// "<parent><tag>_listed_change"), so two sets sharing a parent keep their own.
struct ListedSet {
  std::vector<std::string_view> tables;
  ListedParent parents[2];
  std::string_view rowName, tag;
};

const ListedSet kInstallSet{{"wordpress_installations", "joomla_installations"},
                            {{"sites", "site_id", "customers", "customer_id", 4801},
                             {"customers", "customer_id", "sites", "site_id", 4802}},
                            "installation",
                            ""};
// The administrators' subscription list joins customer and package.
const ListedSet kSubscriptionSet{{"subscriptions"},
                                 {{"customers", "customer_id", "packages", "package_id", 4803},
                                  {"packages", "package_id", "customers", "customer_id", 4804}},
                                 "subscription",
                                 "_subscription"};
const ListedSet* const kListedSets[] = {&kInstallSet, &kSubscriptionSet};

// The advisory key of a parent id: its bucket of kListedLockBuckets. A statement inserting
// many parents holds at most that many locks, not one per row (the lock table is small), and
// a write that waits for a parent's insert waits only for inserts of ids in its bucket.
constexpr int kListedLockBuckets = 256;
// The longest a write of a row without its parent waits for the inserts of its bucket; past
// it the statement fails (lock_not_available) instead of waiting on a transaction held open.
constexpr std::string_view kListedLockWait = "5s";

std::string listedLockKey(const ListedParent& p, std::string_view id) {
  return fmt::format("{}, ({} % {})::int", p.lockClass, id, kListedLockBuckets);
}

// One parent's existence check on NEW, written for both parents. Found rows are locked as a
// foreign key locks them: a delete of the parent waits for this transaction, or committed
// before and is seen. A missing id is checked again under the advisory lock of its bucket
// taken exclusively, which every transaction inserting a parent of that bucket holds shared:
// either that insert's trigger waits for this row's commit and then sets the flag, or this
// second check waits for the insert's commit, at most kListedLockWait. Only writes of rows
// without a parent, which are rare, wait, and only for inserts of ids in their bucket.
std::string listedParentCheck(const ListedParent& p) {
  return fmt::format(
      "  PERFORM 1 FROM {0} WHERE id = NEW.{1} FOR KEY SHARE;\n"
      "  IF NOT FOUND THEN\n"
      "    waited := current_setting('lock_timeout');\n"
      "    PERFORM set_config('lock_timeout', '{3}', true);\n"
      "    PERFORM pg_advisory_xact_lock({2});\n"
      "    PERFORM set_config('lock_timeout', waited, true);\n"
      "    PERFORM 1 FROM {0} WHERE id = NEW.{1} FOR KEY SHARE;\n"
      "    IF NOT FOUND THEN\n"
      "      NEW.listed := false;\n"
      "      RETURN NEW;\n"
      "    END IF;\n"
      "  END IF;\n",
      p.table, p.column, listedLockKey(p, "NEW." + std::string(p.column)), kListedLockWait);
}

std::string listedRowBody(const ListedSet& set) {
  std::string body = "\nDECLARE\n  waited text;\nBEGIN\n";
  for (const auto& p : set.parents) body += listedParentCheck(p);
  return body + "  NEW.listed := true;\n  RETURN NEW;\nEND ";
}

// The parent's trigger. Gone (delete, or the old id of an id change): its rows are
// unlisted. Come (insert, or the new id): first the advisory lock of its bucket, shared, that
// orders it against writes still checking this id, then the other parents of its rows
// locked (a delete of one waits or is seen), then the rows themselves, in id order,
// so that two parents coming back at once for the same rows take turns; the last statement
// then reads both parents committed. A table without rows of the parent gets no update: no
// other write can add one before this transaction ends (it would wait for the advisory lock),
// and a parent without rows, the usual new site, customer or package, sends no statement that
// fires the tables' statement triggers (the counts').
std::string listedParentBody(const ListedSet& set, const ListedParent& p) {
  std::string declared, gone, come;
  std::string others;
  for (auto t : set.tables) {
    declared += fmt::format("  {}_found boolean;\n", t);
    gone += fmt::format("    UPDATE {0} SET listed = false WHERE {1} = OLD.id AND listed;\n", t, p.column);
    others += fmt::format("{}SELECT {} FROM {} WHERE {} = NEW.id", others.empty() ? "" : " UNION ", p.otherColumn, t,
                          p.column);
  }
  come += fmt::format("    PERFORM pg_advisory_xact_lock_shared({});\n", listedLockKey(p, "NEW.id"));
  come += fmt::format("    PERFORM 1 FROM {} WHERE id IN ({}) ORDER BY id FOR KEY SHARE;\n", p.other, others);
  for (auto t : set.tables)
    come += fmt::format(
        "    PERFORM 1 FROM {0} WHERE {1} = NEW.id ORDER BY id FOR NO KEY UPDATE;\n"
        "    {0}_found := FOUND;\n",
        t, p.column);
  for (auto t : set.tables)
    come += fmt::format(
        "    IF {0}_found THEN\n"
        "      UPDATE {0} i SET listed = NOT i.listed WHERE i.{1} = NEW.id\n"
        "        AND i.listed <> EXISTS (SELECT 1 FROM {2} o WHERE o.id = i.{3});\n"
        "    END IF;\n",
        t, p.column, p.other, p.otherColumn);
  return fmt::format(
      "\nDECLARE\n{}BEGIN\n"
      "  IF TG_OP <> 'INSERT' THEN\n{}  END IF;\n"
      "  IF TG_OP <> 'DELETE' THEN\n{}  END IF;\n"
      "  RETURN NULL;\nEND ",
      declared, gone, come);
}

std::string listedTruncateBody(const ListedSet& set) {
  std::string body = "\nBEGIN\n";
  for (auto t : set.tables) body += fmt::format("  UPDATE {} SET listed = false WHERE listed;\n", t);
  return body + "  RETURN NULL;\nEND ";
}

std::string listedCountTable(std::string_view table) { return fmt::format("{}_listed_count", table); }

// The listed rows' count: one statement's change of it added as a row, folded with the rows
// no other open transaction holds (SKIP LOCKED: no write waits for another), so the table
// keeps about one row per writer still open and the sum stays exact in every snapshot.
std::string listedCountBody(std::string_view t) {
  return fmt::format(
      "\nDECLARE\n"
      "  d bigint := 0;\n"
      "BEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n"
      "    DELETE FROM {0};\n"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP <> 'DELETE' THEN\n"
      "    d := d + (SELECT count(*) FROM new_rows WHERE listed);\n"
      "  END IF;\n"
      "  IF TG_OP <> 'INSERT' THEN\n"
      "    d := d - (SELECT count(*) FROM old_rows WHERE listed);\n"
      "  END IF;\n"
      "  IF d <> 0 THEN\n"
      "    WITH folded AS (DELETE FROM {0} WHERE ctid IN (SELECT ctid FROM {0} FOR UPDATE SKIP LOCKED) RETURNING n)\n"
      "    INSERT INTO {0} SELECT d + coalesce(sum(n), 0) FROM folded;\n"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END ",
      listedCountTable(t));
}

std::vector<db::TriggerFunction> listedFunctions(const ListedSet& set) {
  std::vector<db::TriggerFunction> out{{fmt::format("hd_{}_listed", set.rowName), listedRowBody(set)}};
  for (const auto& p : set.parents)
    out.push_back({fmt::format("hd_{}{}_listed", p.table, set.tag), listedParentBody(set, p)});
  out.push_back({fmt::format("hd_{}_parents_truncated", set.rowName), listedTruncateBody(set)});
  for (auto t : set.tables) out.push_back({fmt::format("hd_{}_listed_count", t), listedCountBody(t)});
  return out;
}

std::vector<db::Trigger> listedTriggers(const ListedSet& set) {
  std::vector<db::Trigger> out;
  auto add = [&](std::string name, std::string sql) { out.push_back({std::move(name), std::move(sql)}); };
  const auto& [p0, p1] = set.parents;
  for (auto t : set.tables) {
    add(fmt::format("{}_listed_insert", t),
        fmt::format("CREATE OR REPLACE TRIGGER {0}_listed_insert BEFORE INSERT ON {0} FOR EACH ROW "
                    "EXECUTE FUNCTION hd_{1}_listed()",
                    t, set.rowName));
    // Only a change of a key: an update of anything else locks no parent.
    add(fmt::format("{}_listed_update", t),
        fmt::format(
            "CREATE OR REPLACE TRIGGER {0}_listed_update BEFORE UPDATE OF {1}, {2} ON {0} FOR EACH ROW "
            "WHEN (OLD.{1} IS DISTINCT FROM NEW.{1} OR OLD.{2} IS DISTINCT FROM NEW.{2}) "
            "EXECUTE FUNCTION hd_{3}_listed()",
            t, p0.column, p1.column, set.rowName));
    // Transition tables take one event per trigger.
    for (auto [event, name, tables] : {std::tuple{"INSERT", "insert", "NEW TABLE AS new_rows"},
                                       {"UPDATE", "update", "OLD TABLE AS old_rows NEW TABLE AS new_rows"},
                                       {"DELETE", "delete", "OLD TABLE AS old_rows"}})
      add(fmt::format("{}_listed_count_{}", t, name),
          fmt::format("CREATE OR REPLACE TRIGGER {0}_listed_count_{1} AFTER {2} ON {0} REFERENCING {3} "
                      "FOR EACH STATEMENT EXECUTE FUNCTION hd_{0}_listed_count()",
                      t, name, event, tables));
    add(fmt::format("{}_listed_count_truncate", t),
        fmt::format("CREATE OR REPLACE TRIGGER {0}_listed_count_truncate AFTER TRUNCATE ON {0} "
                    "FOR EACH STATEMENT EXECUTE FUNCTION hd_{0}_listed_count()",
                    t));
  }
  for (const auto& p : set.parents) {
    add(fmt::format("{}{}_listed_change", p.table, set.tag),
        fmt::format("CREATE OR REPLACE TRIGGER {0}{1}_listed_change AFTER INSERT OR DELETE ON {0} FOR EACH ROW "
                    "EXECUTE FUNCTION hd_{0}{1}_listed()",
                    p.table, set.tag));
    add(fmt::format("{}{}_listed_id", p.table, set.tag),
        fmt::format("CREATE OR REPLACE TRIGGER {0}{1}_listed_id AFTER UPDATE OF id ON {0} FOR EACH ROW "
                    "WHEN (OLD.id IS DISTINCT FROM NEW.id) EXECUTE FUNCTION hd_{0}{1}_listed()",
                    p.table, set.tag));
    add(fmt::format("{}{}_listed_truncate", p.table, set.tag),
        fmt::format("CREATE OR REPLACE TRIGGER {0}{1}_listed_truncate AFTER TRUNCATE ON {0} FOR EACH STATEMENT "
                    "EXECUTE FUNCTION hd_{2}_parents_truncated()",
                    p.table, set.tag, set.rowName));
  }
  return out;
}

// Nothing when the catalogue shows the columns, every trigger and every function as written
// here; else all of it (CREATE OR REPLACE), and the columns where they are missing.
std::vector<std::string> listedStatements(const db::Catalog& cat, const ListedSet& set) {
  const auto functions = listedFunctions(set);
  const auto triggers = listedTriggers(set);
  std::vector<std::string_view> added;
  for (auto t : set.tables)
    if (!cat.column(t, "listed")) added.push_back(t);
  const bool current = added.empty() && cat.hasTriggers(functions, triggers);
  std::vector<std::string> out;
  if (current) return out;
  // Rows already there count as listed and only those without a parent are written again
  // below: a table of a million rows is not rewritten. New rows get theirs from the trigger.
  for (auto t : added) {
    out.push_back(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS listed boolean NOT NULL DEFAULT true", t));
    out.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN listed SET DEFAULT false", t));
  }
  for (auto t : set.tables)
    out.push_back(fmt::format("CREATE TABLE IF NOT EXISTS {} (n bigint NOT NULL)", listedCountTable(t)));
  db::appendTriggerStatements(out, functions, triggers);
  // The flags, from the joins: once after the column came, and again whenever the triggers
  // were not as written (rows written meanwhile kept no flag). The triggers above lock the
  // tables against writes until this transaction ends; only rows whose flag is wrong are
  // written.
  const auto& [p0, p1] = set.parents;
  for (auto t : set.tables)
    out.push_back(fmt::format(
        "UPDATE {0} SET listed = NOT listed WHERE listed <> (EXISTS (SELECT 1 FROM {1} WHERE {1}.id = {0}.{2}) "
        "AND EXISTS (SELECT 1 FROM {3} WHERE {3}.id = {0}.{4}))",
        t, p0.table, p0.column, p1.table, p1.column));
  // The counts, from the rows themselves: the triggers above lock the tables against writes
  // until this transaction ends.
  for (auto t : set.tables) {
    out.push_back(fmt::format("DELETE FROM {}", listedCountTable(t)));
    out.push_back(fmt::format("INSERT INTO {} SELECT count(*) FROM {} WHERE listed", listedCountTable(t), t));
  }
  return out;
}

}  // namespace

std::string listedCountSQL(std::string_view table) {
  return fmt::format("SELECT coalesce(sum(n), 0)::bigint FROM {}", listedCountTable(table));
}

Status ensureListedRows(db::DB& db, const db::Catalog& cat) {
  for (const auto* set : kListedSets) {
    const auto statements = listedStatements(cat, *set);
    if (statements.empty()) continue;
    if (auto s = db.execAll(statements); !s) return s;
  }
  return ok();
}

}  // namespace hd::models
