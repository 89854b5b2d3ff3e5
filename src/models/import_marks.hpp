// What import runs made (services/importer/plesk/executor_run.hpp).
#pragma once
#include <cstdint>
#include <string>

#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::models {

// What a run of an import plan made, so that a run of the same plan again (after a kill, or
// once more) takes it up instead of making it twice: per plan, kind ("reseller", "customer",
// "subscription", "site") and source name (a login, or a site's domain in lower case) the row
// made. Written in the transaction that writes that row.
struct ImportMark : CreatedRecord {
  std::string PlanKey;  // the plan's runs' key (services/importer/plesk/executor_run.hpp)
  std::string Kind;
  std::string Name;
  std::uint64_t RowID = 0;
  bool Done = false;  // a site whose every step ran without a warning

  static const db::Table<ImportMark>& table();
};

}  // namespace hd::models
