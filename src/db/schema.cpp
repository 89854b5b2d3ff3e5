/*
 * Compares record declarations with the live PostgreSQL schema and produces the SQL that closes
 * the gap. readCatalog takes a snapshot with a single query; planTable then walks a table's stored
 * columns and indexes against it and returns statements in execution order, falling back to
 * createStatements when the table is absent. Only the catalogue query is executed here: the DDL is
 * returned as text, so a snapshot does not reflect statements planned from it.
 */
#include "db/schema.hpp"

#include <charconv>

#include <pqxx/pqxx>

#include "db/record_engine.hpp"

namespace hd::db {
namespace {

using detail::quoteIdent;

// Four row kinds share six result columns, told apart by the letter in the first, with NULL where
// a kind has no value. The table list in $1 narrows only the 'c' rows; indexes, triggers and
// trigger functions come from the whole current schema. The last column means NOT NULL for 'c' but
// "invalid" for 'i'.
constexpr const char* kCatalogSQL = R"(
SELECT 'c', c.relname, a.attname, format_type(a.atttypid, a.atttypmod), pg_get_expr(d.adbin, d.adrelid), a.attnotnull
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
  LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
 WHERE c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema())
   AND c.relkind IN ('r', 'p') AND c.relname = ANY($1::text[])
UNION ALL
SELECT 'i', NULL, i.relname, NULL, NULL, NOT COALESCE(x.indisvalid, true)
  FROM pg_catalog.pg_class i LEFT JOIN pg_catalog.pg_index x ON x.indexrelid = i.oid
 WHERE i.relkind IN ('i', 'I')
   AND i.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema())
UNION ALL
SELECT 't', NULL, t.tgname, NULL, NULL, NULL
  FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid
 WHERE NOT t.tgisinternal
   AND c.relnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema())
UNION ALL
SELECT 'f', NULL, p.proname, NULL, p.prosrc, NULL
  FROM pg_catalog.pg_proc p
 WHERE p.prorettype = 'pg_catalog.trigger'::pg_catalog.regtype
   AND p.pronamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema()))";

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '(')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == ')')) s.remove_suffix(1);
  return std::string(s);
}

// The value a default expression states: the quoted literal's text, or the expression
// before any "::type" cast.
std::string defaultValue(std::string_view e) {
  // Example: 'it''s'::text gives it's, since a doubled quote is one quote inside the literal and
  // the first single one ends it, which drops the cast.
  std::string t = trim(e);
  if (!t.empty() && t.front() == '\'') {
    std::string out;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] == '\'') {
        if (i + 1 < t.size() && t[i + 1] == '\'') {
          out += '\'';
          ++i;
          continue;
        }
        break;
      }
      out += t[i];
    }
    return out;
  }
  // The second trim removes a parenthesis the cast was hiding: (0)::numeric becomes 0)::numeric,
  // then 0), then 0.
  auto cast = t.find("::");
  if (cast != std::string::npos) t = trim(t.substr(0, cast));
  return t;
}

// Compares by value so that 0 and 0.0 match; if either text does not start with a number, the
// texts must be identical.
bool sameNumber(std::string_view a, std::string_view b) {
  double x = 0, y = 0;
  auto ra = std::from_chars(a.data(), a.data() + a.size(), x);
  auto rb = std::from_chars(b.data(), b.data() + b.size(), y);
  if (ra.ec != std::errc() || rb.ec != std::errc()) return a == b;
  return x == y;
}

// Kind 3 is the std::uint64_t alternative of FieldRef, so a signed or text primary key keeps its
// plain type and gets no sequence.
bool isSerial(const ColumnDef& c) { return c.primaryKey && c.kind == 3; }

std::string columnSQL(const ColumnDef& c) {
  std::string s = c.quoted + " " + (isSerial(c) ? std::string("bigserial") : c.ddlType);
  // NOT NULL is left out for a primary key because PRIMARY KEY already implies it.
  if (c.notNull && !c.primaryKey) s += " NOT NULL";
  if (!c.defaultSQL.empty()) s += " DEFAULT " + c.defaultSQL;
  return s;
}

std::string indexSQL(const TableDef& t, const IndexDef& ix) {
  std::string cols;
  for (const auto& c : ix.columns) {
    if (!cols.empty()) cols += ",";
    cols += quoteIdent(c);
  }
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", ix.unique ? "UNIQUE " : "", quoteIdent(ix.name),
                     t.quotedName, cols);
}

}  // namespace

// The pointer refers into the catalogue's own map, so it must not outlive the catalogue; an
// unknown table and an unknown column both give nullptr.
const CatalogColumn* Catalog::column(std::string_view table, std::string_view col) const {
  auto t = tables.find(table);
  if (t == tables.end()) return nullptr;
  auto c = t->second.find(col);
  return c == t->second.end() ? nullptr : &c->second;
}

Result<Catalog> readCatalog(Session& s, const std::vector<std::string>& tables) {
  auto res = s.query(kCatalogSQL, {textArray(tables)});
  if (!res) return std::unexpected(res.error());
  Catalog cat;
  for (const auto& row : *res) {
    std::string kind = row[0].c_str();
    if (kind == "i") {
      cat.indexes.insert(row[2].c_str());
      if (row[5].c_str()[0] == 't') cat.invalidIndexes.insert(row[2].c_str());
      continue;
    }
    if (kind == "t") {
      cat.triggers.insert(row[2].c_str());
      continue;
    }
    if (kind == "f") {
      cat.triggerFunctions[row[2].c_str()] = row[4].c_str();
      continue;
    }
    CatalogColumn col;
    col.type = row[3].c_str();
    // A column without a default stays nullopt, which sameDefault treats differently from a
    // default that is an empty string.
    if (!row[4].is_null()) col.def = row[4].c_str();
    col.notNull = row[5].c_str()[0] == 't';
    cat.tables[row[1].c_str()][row[2].c_str()] = std::move(col);
  }
  return cat;
}

bool sameDefault(const ColumnDef& c, const std::optional<std::string>& expr) {
  if (c.defaultSQL.empty()) return true;  // nothing declared: whatever is there stays
  if (!expr) return false;
  std::string got = defaultValue(*expr);
  switch (c.kind) {
    // These are the integer and double kinds, plain (2 to 4) and optional (8 to 10); the other
    // kinds compare as text.
    case 2: case 3: case 4: case 8: case 9: case 10: return sameNumber(got, c.defaultText);
    default: return got == c.defaultText;
  }
}

std::vector<std::string> createStatements(const TableDef& t) {
  std::vector<std::string> out;
  std::string cols;
  for (int i : t.storedColumns) {
    if (!cols.empty()) cols += ",";
    cols += columnSQL(t.columns[static_cast<std::size_t>(i)]);
  }
  if (t.pk >= 0) cols += ",PRIMARY KEY (" + t.columns[static_cast<std::size_t>(t.pk)].quoted + ")";
  out.push_back(fmt::format("CREATE TABLE {} ({})", t.quotedName, cols));
  for (const auto& ix : t.indexes) out.push_back(indexSQL(t, ix));
  return out;
}

std::vector<std::string> planTable(const TableDef& t, const Catalog& cat) {
  if (!cat.hasTable(t.name)) return createStatements(t);
  std::vector<std::string> out;
  auto alter = [&](std::string what) { out.push_back(fmt::format("ALTER TABLE {} {}", t.quotedName, what)); };
  for (int i : t.storedColumns) {
    const ColumnDef& c = t.columns[static_cast<std::size_t>(i)];
    const CatalogColumn* have = cat.column(t.name, c.column);
    if (!have) {
      if (c.primaryKey) {
        alter(fmt::format("ADD COLUMN {} PRIMARY KEY", columnSQL(c)));
      } else if (c.notNull && c.defaultSQL.empty()) {
        // Rows already there get the zero value, which is what a reader sees for NULL anyway.
        alter(fmt::format("ADD COLUMN {} {} NOT NULL DEFAULT {}", c.quoted, c.ddlType, detail::zeroLiteral(c)));
        // The default was needed only to fill existing rows. Left in place it would persist,
        // because sameDefault accepts whatever default exists when none is declared.
        alter(fmt::format("ALTER COLUMN {} DROP DEFAULT", c.quoted));
      } else {
        alter("ADD COLUMN " + columnSQL(c));
      }
      continue;
    }
    // USING makes the cast explicit, so conversions with no implicit cast are possible, but a
    // value that cannot be cast fails the statement. Casting to character varying(64) cuts longer
    // text to 64 characters.
    if (have->type != c.ddlType)
      alter(fmt::format("ALTER COLUMN {0} TYPE {1} USING {0}::{1}", c.quoted, c.ddlType));
    // sameDefault returns false only when a default is declared, so defaultSQL is never empty
    // here.
    if (!sameDefault(c, have->def)) alter(fmt::format("ALTER COLUMN {} SET DEFAULT {}", c.quoted, c.defaultSQL));
    // Works in one direction: a declared NOT NULL that the existing column lacks produces no
    // statement.
    if (have->notNull && !c.notNull && !c.primaryKey) alter(fmt::format("ALTER COLUMN {} DROP NOT NULL", c.quoted));
  }
  // Indexes match by name alone, so changing the columns or uniqueness under an existing name
  // plans nothing, and an invalid index counts as present.
  for (const auto& ix : t.indexes)
    if (!cat.indexes.contains(ix.name)) out.push_back(indexSQL(t, ix));
  return out;
}

// A trigger is matched by name only, while a function's body must be identical to the stored text,
// down to whitespace.
bool Catalog::hasTriggers(const std::vector<TriggerFunction>& functions, const std::vector<Trigger>& tr) const {
  for (const auto& t : tr)
    if (!triggers.contains(t.name)) return false;
  for (const auto& f : functions) {
    auto have = triggerFunctions.find(f.name);
    if (have == triggerFunctions.end() || have->second != f.body) return false;
  }
  return true;
}

// Functions come first because CREATE TRIGGER requires its function to exist. A body must not
// contain $$, which would end the quoting early. Names go in unquoted, so PostgreSQL folds them to
// lower case, and hasTriggers finds them again only if they were written that way.
void appendTriggerStatements(std::vector<std::string>& out, const std::vector<TriggerFunction>& functions,
                             const std::vector<Trigger>& triggers) {
  for (const auto& f : functions)
    out.push_back("CREATE OR REPLACE FUNCTION " + f.name + "() RETURNS trigger LANGUAGE plpgsql AS $$" + f.body + "$$");
  for (const auto& t : triggers) out.push_back(t.sql);
}

}  // namespace hd::db
