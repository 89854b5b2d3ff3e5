// Brings tables to their record declarations: creates missing tables, adds missing columns
// (type, not-null rule, default), alters a column whose type or default differs, drops a
// NOT NULL the declaration does not have, and creates missing indexes under their exact
// names. Nothing is dropped; no foreign key is created. The state of the database is read
// once, in one round trip, and a table that already matches costs no statement.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/record.hpp"

namespace hd::db {

struct CatalogColumn {
  std::string type;                // format_type() text, e.g. "character varying(100)"
  std::optional<std::string> def;  // default expression as the server prints it
  bool notNull = false;
};

// A trigger function as written here (its body as PostgreSQL keeps it) and a trigger made by
// one CREATE OR REPLACE TRIGGER statement.
struct TriggerFunction {
  std::string name, body;
};
struct Trigger {
  std::string name, sql;
};

struct Catalog {
  std::map<std::string, std::map<std::string, CatalogColumn, std::less<>>, std::less<>> tables;
  std::set<std::string, std::less<>> indexes;   // every index name of the schema
  // Those of `indexes` that an interrupted CREATE INDEX CONCURRENTLY left invalid: no query
  // reads them, and they stay so until dropped and built again.
  std::set<std::string, std::less<>> invalidIndexes;
  std::set<std::string, std::less<>> triggers;  // every trigger name of the schema's tables
  std::map<std::string, std::string, std::less<>> triggerFunctions;  // trigger functions: name -> body

  bool hasTable(std::string_view t) const { return tables.find(t) != tables.end(); }
  const CatalogColumn* column(std::string_view table, std::string_view col) const;
  // Whether every trigger exists and every function has exactly the body written here.
  bool hasTriggers(const std::vector<TriggerFunction>& functions, const std::vector<Trigger>& triggers) const;
};

// The statements that write `functions` (CREATE OR REPLACE) and then `triggers`, appended to `out`.
void appendTriggerStatements(std::vector<std::string>& out, const std::vector<TriggerFunction>& functions,
                             const std::vector<Trigger>& triggers);

// Columns of the named tables, the schema's index and trigger names and its trigger
// functions' bodies, in the current schema.
Result<Catalog> readCatalog(Session& s, const std::vector<std::string>& tables);

// The statements that bring `t` to its declaration; empty when the table matches.
std::vector<std::string> planTable(const TableDef& t, const Catalog& c);
// CREATE TABLE and its indexes.
std::vector<std::string> createStatements(const TableDef& t);
// Whether a catalogue default expression states the declared default.
bool sameDefault(const ColumnDef& c, const std::optional<std::string>& catalogExpr);

}  // namespace hd::db
