#include "models/list_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <vector>

#include "core/log.hpp"
#include "models/index_build.hpp"

namespace hd::models {
namespace {

// The row's parent: `table`, whose id the base row holds in `key` (one of the search table's keys).
struct SearchParent {
  std::string_view table, key;
};
struct SearchColumn {
  std::string_view name;
  std::array<std::string_view, 3> sources;  // joined by a line feed; empty ones left out
  // One source whose NULL stays NULL (matching no pattern, as the base column does) instead of
  // becoming '': such a column answers every LIKE pattern exactly, wildcards included.
  bool keepNull = false;
  // The one source is the parent's column, not the base row's: the row's write reads it with
  // the parent's row locked FOR SHARE, so a concurrent change there waits or is seen, and a
  // trigger on the parent writes it again into the rows of its children when it changes. (A
  // site's domain is unique, so its change is a key update that the listed flag's KEY SHARE
  // lock already orders; the SHARE lock keeps that true of a column no unique index holds.)
  // A parent gone or back changes no column here but the key's: whatever reads these rows
  // filters by a key that changes with it ("listed", install_listed.hpp), which writes the
  // row again.
  const SearchParent* parent = nullptr;
};
// A base column copied as it is, for a list's filter or the match of a parent's texts
// (`customer_id = ANY (...)`); `indexed`: with a btree index of its own.
struct SearchKey {
  std::string_view name, type;
  bool indexed;
};
struct SearchTable {
  std::string_view table, base;
  std::span<const SearchColumn> columns;
  std::span<const SearchKey> keys = {};
};
constexpr SearchColumn kPersonColumns[] = {
    {"names", {"first_name", "last_name"}}, {"email", {"email"}}, {"company", {"company"}}};
constexpr SearchColumn kMailboxColumns[] = {{"texts", {"email", "domain"}}};
constexpr SearchColumn kForwarderColumns[] = {{"texts", {"source", "destination"}}};
constexpr SearchParent kSiteParent{"sites", "site_id"};
constexpr SearchColumn kWordPressColumns[] = {{"texts", {"site_title", "wp_version"}},
                                              {"domain", {"domain"}, true, &kSiteParent}};
constexpr SearchColumn kJoomlaColumns[] = {{"texts", {"site_title", "joomla_version"}},
                                           {"domain", {"domain"}, true, &kSiteParent}};
constexpr SearchColumn kNotificationLogColumns[] = {{"texts", {"subject", "recipient", "event_key"}}};
constexpr SearchColumn kSiteColumns[] = {{"domain", {"domain"}, true}};
constexpr SearchColumn kDomainColumns[] = {{"name", {"name"}, true}};
constexpr SearchColumn kDatabaseColumns[] = {{"texts", {"name", "db_user"}}};
constexpr SearchColumn kAliasColumns[] = {{"name", {"name"}, true}};
constexpr SearchColumn kSubdomainColumns[] = {{"full_name", {"full_name"}, true}};
constexpr SearchKey kCustomerKey[] = {{"customer_id", "bigint", true}};
constexpr SearchKey kInstallKeys[] = {{"listed", "boolean", false}, {"site_id", "bigint", true}};
constexpr SearchTable kSearchTables[] = {
    {"customer_search", "customers", kPersonColumns},
    {"reseller_search", "resellers", kPersonColumns},
    {"mailbox_search", "mailboxes", kMailboxColumns, kCustomerKey},
    {"forwarder_search", "forwarders", kForwarderColumns, kCustomerKey},
    {"wordpress_search", "wordpress_installations", kWordPressColumns, kInstallKeys},
    {"joomla_search", "joomla_installations", kJoomlaColumns, kInstallKeys},
    {"notification_log_search", "notification_logs", kNotificationLogColumns},
    {"site_search", "sites", kSiteColumns, kCustomerKey},
    {"domain_search", "domains", kDomainColumns, kCustomerKey},
    {"database_search", "databases", kDatabaseColumns, kCustomerKey},
    {"alias_search", "domain_aliases", kAliasColumns, kCustomerKey},
    {"subdomain_search", "subdomains", kSubdomainColumns, kCustomerKey},
};

// Rows a fill batch writes; its transaction holds the base table's SHARE lock meanwhile.
constexpr int kFillBatch = 20000;

// How a row's write reads its parent's columns: the trigger locks the parent's row, a fill
// batch holds the parent table's SHARE lock instead.
enum class ParentRead { Locked, Plain };

// The lower-cased text of one column from the row `row` ("NEW", "b").
std::string columnExpr(const SearchColumn& c, std::string_view row, ParentRead read) {
  if (c.parent)
    return fmt::format("lower((SELECT p.{} FROM {} p WHERE p.id = {}.{}{}))", c.sources[0], c.parent->table, row,
                       c.parent->key, read == ParentRead::Locked ? " FOR SHARE" : "");
  if (c.keepNull) return fmt::format("lower({}.{})", row, c.sources[0]);
  std::string joined;
  for (auto s : c.sources)
    if (!s.empty()) joined += fmt::format("{}coalesce({}.{}, '')", joined.empty() ? "" : " || E'\\n' || ", row, s);
  return "lower(" + joined + ")";
}

std::string columnList(const SearchTable& t) {
  std::string out = "id";
  for (const auto& k : t.keys) out += fmt::format(", {}", k.name);
  for (const auto& c : t.columns) out += fmt::format(", {}", c.name);
  return out;
}

std::string valuesOf(const SearchTable& t, std::string_view row, ParentRead read) {
  std::string out = fmt::format("{}.id", row);
  for (const auto& k : t.keys) out += fmt::format(", {}.{}", row, k.name);
  for (const auto& c : t.columns) out += ", " + columnExpr(c, row, read);
  return out;
}

std::string upsertTail(const SearchTable& t) {
  std::string sets;
  for (const auto& k : t.keys) sets += fmt::format("{0}{1} = EXCLUDED.{1}", sets.empty() ? "" : ", ", k.name);
  for (const auto& c : t.columns) sets += fmt::format("{0}{1} = EXCLUDED.{1}", sets.empty() ? "" : ", ", c.name);
  return fmt::format("ON CONFLICT (id) DO UPDATE SET {}", sets);
}

std::string functionName(const SearchTable& t) { return fmt::format("hd_{}_row", t.table); }
std::string parentFunctionName(const SearchTable& t, const SearchColumn& c) {
  return fmt::format("hd_{}_{}", t.table, c.name);
}

// With a parent's columns, the row is written whole (the parent read, its row locked) only
// when it is new or its id or a key changes; a write of its own texts alone (a refresh)
// updates those and locks no parent.
std::string functionBody(const SearchTable& t) {
  auto upsert = [&](std::string_view indent) {
    return fmt::format("{0}INSERT INTO {1} ({2}) VALUES ({3})\n{0}  {4};\n", indent, t.table, columnList(t),
                       valuesOf(t, "NEW", ParentRead::Locked), upsertTail(t));
  };
  std::string write = upsert("    ");
  if (std::any_of(t.columns.begin(), t.columns.end(), [](const auto& c) { return c.parent; })) {
    std::string whole = "TG_OP = 'INSERT' OR OLD.id <> NEW.id", own;
    for (const auto& k : t.keys) whole += fmt::format(" OR OLD.{0} IS DISTINCT FROM NEW.{0}", k.name);
    for (const auto& c : t.columns)
      if (!c.parent)
        own += fmt::format("{}{} = {}", own.empty() ? "" : ", ", c.name, columnExpr(c, "NEW", ParentRead::Plain));
    write = fmt::format("    IF {} THEN\n{}    ELSE\n      UPDATE {} SET {} WHERE id = NEW.id;\n    END IF;\n", whole,
                        upsert("      "), t.table, own);
  }
  return fmt::format(
      "\nBEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n"
      "    TRUNCATE {0};\n"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND OLD.id <> NEW.id) THEN\n"
      "    DELETE FROM {0} WHERE id = OLD.id;\n"
      "  END IF;\n"
      "  IF TG_OP <> 'DELETE' THEN\n"
      "{1}"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END ",
      t.table, write);
}

// The row's function, and one per parent column that writes the parent's new text into the
// rows of its children.
using db::Trigger;
using db::TriggerFunction;

std::vector<TriggerFunction> functionsOf(const SearchTable& t) {
  std::vector<TriggerFunction> out{{functionName(t), functionBody(t)}};
  for (const auto& c : t.columns)
    if (c.parent)
      out.push_back({parentFunctionName(t, c),
                     fmt::format("\nBEGIN\n  UPDATE {} SET {} = lower(NEW.{}) WHERE {} = NEW.id;\n  RETURN NULL;\nEND ",
                                 t.table, c.name, c.sources[0], c.parent->key)});
  return out;
}

std::vector<Trigger> triggersOf(const SearchTable& t) {
  std::string sources = "id", changed = "OLD.id IS DISTINCT FROM NEW.id";
  for (const auto& k : t.keys) {
    sources += fmt::format(", {}", k.name);
    changed += fmt::format(" OR OLD.{0} IS DISTINCT FROM NEW.{0}", k.name);
  }
  for (const auto& c : t.columns)
    for (auto s : c.sources)
      if (!s.empty() && !c.parent) {
        sources += fmt::format(", {}", s);
        changed += fmt::format(" OR OLD.{0} IS DISTINCT FROM NEW.{0}", s);
      }
  const auto fn = functionName(t);
  std::vector<Trigger> out{
      {fmt::format("{}_search_change", t.base),
       fmt::format("CREATE OR REPLACE TRIGGER {0}_search_change AFTER INSERT OR DELETE ON {0} FOR EACH ROW "
                   "EXECUTE FUNCTION {1}()",
                   t.base, fn)},
      // Only a change of a searched column: an update of anything else writes no search row.
      {fmt::format("{}_search_update", t.base),
       fmt::format("CREATE OR REPLACE TRIGGER {0}_search_update AFTER UPDATE OF {1} ON {0} FOR EACH ROW "
                   "WHEN ({2}) EXECUTE FUNCTION {3}()",
                   t.base, sources, changed, fn)},
      {fmt::format("{}_search_truncate", t.base),
       fmt::format("CREATE OR REPLACE TRIGGER {0}_search_truncate AFTER TRUNCATE ON {0} FOR EACH STATEMENT "
                   "EXECUTE FUNCTION {1}()",
                   t.base, fn)},
  };
  for (const auto& c : t.columns)
    if (c.parent)
      out.push_back({fmt::format("{}_{}_{}", c.parent->table, t.table, c.name),
                     fmt::format("CREATE OR REPLACE TRIGGER {0}_{1}_{2} AFTER UPDATE OF {3} ON {0} FOR EACH ROW "
                                 "WHEN (OLD.{3} IS DISTINCT FROM NEW.{3}) EXECUTE FUNCTION {4}()",
                                 c.parent->table, t.table, c.name, c.sources[0], parentFunctionName(t, c))});
  return out;
}

// Every base row written again (a refill after a change of the function also corrects the
// rows already there), in id order, a batch per transaction; then rows whose base row is
// gone. Each batch holds the SHARE lock of the base table and of the parents it copies from
// (taken first, in the order writes that reach the children through a parent take them), so
// no write falls between its read and its write; the triggers keep every row written exact
// from then on.
Status fill(db::DB& db, const SearchTable& t, StartProgressLog* progress, std::string_view key) {
  const std::string batch = fmt::format(
      "WITH b AS (SELECT * FROM {0} WHERE id > $1 ORDER BY id LIMIT {1}), "
      "w AS (INSERT INTO {2} ({3}) SELECT {4} FROM b {5}) SELECT max(id), count(*) FROM b",
      t.base, kFillBatch, t.table, columnList(t), valuesOf(t, "b", ParentRead::Plain), upsertTail(t));
  std::string locked;
  for (const auto& c : t.columns)
    if (c.parent && locked.find(c.parent->table) == std::string::npos) locked += fmt::format("{}, ", c.parent->table);
  const std::string lock = fmt::format("LOCK TABLE {}{} IN SHARE MODE", locked, t.base);
  std::int64_t last = -1, done = 0, total = 0;
  if (progress) {
    auto n = db.query(fmt::format("SELECT count(*) FROM {}", t.base));
    if (!n) return std::unexpected(n.error());
    total = (*n)[0][0].as<std::int64_t>();
  }
  for (bool more = true; more;) {
    if (progress)
      progress->running(std::string(key), fmt::format("{}: {}, {} of {} rows", key, t.table, done, total));
    auto s = db.transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.exec(lock); !r) return std::unexpected(r.error());
      auto r = tx.query(batch, {last});
      if (!r) return std::unexpected(r.error());
      more = !r->empty() && !(*r)[0][0].is_null();
      if (more) {
        last = (*r)[0][0].as<std::int64_t>();
        done += (*r)[0][1].as<std::int64_t>();
      }
      return ok();
    });
    if (!s) return s;
  }
  return db.execAll(
      {lock, fmt::format("DELETE FROM {0} s WHERE NOT EXISTS (SELECT 1 FROM {1} b WHERE b.id = s.id)", t.table, t.base),
       fmt::format("COMMENT ON TABLE {} IS 'filled'", t.table)});
}

// The trigram index and those of the keys, built CONCURRENTLY (index_build.hpp): writes go on
// meanwhile, and one an interrupted build left invalid is built again. Without pg_trgm the
// lists read the narrow rows in full.
struct SearchIndex {
  std::string name, columns;
  bool trigram;
};
std::vector<SearchIndex> indexesOf(const SearchTable& t) {
  std::string trigram;
  for (const auto& c : t.columns) trigram += fmt::format("{}{} gin_trgm_ops", trigram.empty() ? "" : ", ", c.name);
  std::vector<SearchIndex> out{{fmt::format("idx_{}_trgm", t.table), "USING gin (" + trigram + ")", true}};
  for (const auto& k : t.keys)
    if (k.indexed) out.push_back({fmt::format("idx_{}_{}", t.table, k.name), fmt::format("({})", k.name), false});
  return out;
}

void ensureIndexes(db::DB& db, const db::Catalog& cat, const SearchTable& t) {
  for (const auto& ix : indexesOf(t)) {
    if (indexReady(cat, ix.name)) continue;
    if (ix.trigram)
      if (auto r = db.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm"); !r) {
        log::warn("migrate: trigram search indexes unavailable", {{"error", r.error()}});
        continue;
      }
    ensureIndexConcurrently(db, cat, ix.name,
                            fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {} {}", ix.name, t.table, ix.columns));
  }
}

}  // namespace

std::string likeLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

bool searchRowsAnswer(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.front() != '%' || pattern.back() != '%') return false;
  const auto text = pattern.substr(1, pattern.size() - 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\\') {
      if (++i == text.size()) return false;  // escapes the closing "%"
      ch = text[i];
    } else if (ch == '%' || ch == '_') {
      return false;
    }
    if (ch == '\n') return false;
  }
  return true;
}

std::string searchRowsMatch(std::initializer_list<std::string_view> columns, std::string_view param,
                            std::string_view prefix) {
  std::string out;
  for (auto c : columns) out += fmt::format("{}{}{} LIKE lower({})", out.empty() ? "(" : " OR ", prefix, c, param);
  return out + ")";
}

std::string customerNamesMatch(std::string_view column, std::string_view pattern, std::string_view param, bool email,
                               const CustomerScope& scope) {
  const std::string names = fmt::format("first_name ILIKE {0} OR last_name ILIKE {0}{1}", param,
                                        email ? fmt::format(" OR email ILIKE {}", param) : std::string());
  switch (scope.kind) {
    case CustomerScope::Kind::reseller:
      return fmt::format("{} IN (SELECT id FROM customers WHERE reseller_id = {} AND ({}))", column, scope.param, names);
    case CustomerScope::Kind::customer:
      return fmt::format("{} IN (SELECT id FROM customers WHERE id = {} AND ({}))", column, scope.param, names);
    case CustomerScope::Kind::all:
      break;
  }
  if (searchRowsAnswer(pattern))
    return fmt::format("{} = ANY (ARRAY(SELECT id FROM customer_search WHERE {}))", column,
                       email ? searchRowsMatch({"names", "email"}, param) : searchRowsMatch({"names"}, param));
  return fmt::format("{} = ANY (ARRAY(SELECT id FROM customers WHERE {}))", column, names);
}

Status ensureListSearch(db::DB& db, const db::Catalog& cat, StartProgressLog* progress, std::string_view key) {
  // Which tables exist, their columns and whether they were filled.
  std::vector<std::string> names;
  for (const auto& t : kSearchTables) names.emplace_back(t.table);
  auto state = db.query(
      "SELECT c.relname, COALESCE(obj_description(c.oid, 'pg_class'), ''), "
      "COALESCE('parallel_workers=0' = ANY (c.reloptions), false), "
      "array_to_string(ARRAY(SELECT a.attname FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 "
      "AND NOT a.attisdropped ORDER BY a.attnum), ', ') "
      "FROM pg_class c WHERE c.relkind = 'r' AND c.relname = ANY($1::text[]) "
      "AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())",
      {db::textArray(names)});
  if (!state) return std::unexpected(state.error());
  struct Found {
    bool filled, serial;
    std::string columns;
  };
  std::map<std::string, Found, std::less<>> found;
  for (const auto& row : *state)
    found[row[0].c_str()] = {std::string_view(row[1].c_str()) == "filled", row[2].as<bool>(), row[3].c_str()};
  // A table created again has none of the indexes the catalogue lists under its names.
  const db::Catalog noIndexes;

  for (const auto& t : kSearchTables) {
    auto have = found.find(t.table);
    // A table of an earlier layout is dropped and created again: its rows are refilled anyway.
    const bool relaid = have != found.end() && have->second.columns != columnList(t);
    const auto functions = functionsOf(t);
    const auto triggers = triggersOf(t);
    const bool current = have != found.end() && !relaid && cat.hasTriggers(functions, triggers);
    bool filled = current && have->second.filled;
    if (!current) {
      std::vector<std::string> statements;
      if (relaid) statements.push_back(fmt::format("DROP TABLE {}", t.table));
      std::string columns;
      for (const auto& k : t.keys) columns += fmt::format(", {} {}", k.name, k.type);
      for (const auto& c : t.columns) columns += fmt::format(", {} text{}", c.name, c.keepNull ? "" : " NOT NULL");
      statements.push_back(fmt::format("CREATE TABLE IF NOT EXISTS {} (id bigint PRIMARY KEY{})", t.table, columns));
      // Not filled until the batches below are done, whatever a change here leaves.
      statements.push_back(fmt::format("COMMENT ON TABLE {} IS NULL", t.table));
      db::appendTriggerStatements(statements, functions, triggers);
      if (auto s = db.execAll(statements); !s) return s;
    }
    // A count over a whole table of ten-odd MB would otherwise start parallel workers, whose
    // start-up costs more than the scan once a few requests run at once; a parallel plan also
    // evaluates the customers' id list before the scan, where the serial one may never need it.
    if (have == found.end() || relaid || !have->second.serial)
      if (auto r = db.exec(fmt::format("ALTER TABLE {} SET (parallel_workers = 0)", t.table)); !r)
        return std::unexpected(r.error());
    if (!filled)
      if (auto s = fill(db, t, progress, key); !s) return s;
    if (progress) progress->running(std::string(key), fmt::format("{}: {}, indexes", key, t.table));
    ensureIndexes(db, relaid ? noIndexes : cat, t);
  }
  return ok();
}

}  // namespace hd::models
