// Start-up steps of the database: the schema of the 50 records, repairs of rows earlier
// versions left behind, the three fix-up statements and the default DNS template.
//
// Repairs that would overwrite later choices of users (the legacy-package permission grant
// and the fix-up statements) run once per database; a row in panel_settings under a
// "schema_fixup_" key remembers that they ran. The schema step, the move of legacy
// extension flags, the backup statements and the seed check run on every start.
#pragma once
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::models {

// The record tables in migration order.
const std::vector<const db::TableDef*>& AllTables();

// Brings the schema to the declarations (error "automigrate failed for *models.<Type>:
// <cause>" for the first table that fails), then runs the repairs, whose failures never
// make it fail, and adds the lower-case name indexes of domains and zones (logged when
// they cannot be made; the lookups they serve still work without them).
Status Migrate(db::DB& db);

// Moves one legacy flag column of packages into extension_permissions under `key`, then
// drops the column. Logs its failures.
void migrateExtensionPerms(db::DB& db, std::string_view column, std::string_view key);

// The three fix-up statements of the start-up (site servers, database servers, HTTPS
// redirects), each once per database; failures are ignored and not logged. At every start,
// import items left "running" by an interrupted run become "error".
void RunStartupFixups(db::DB& db);

// Inserts the template "Standard" with its 11 records while no template is the default.
void SeedDefaultDNSTemplate(db::DB& db);

}  // namespace hd::models
