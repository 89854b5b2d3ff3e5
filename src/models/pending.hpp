// Agent creates under way (services/pending_create.hpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::models {

// An agent create whose object could outlive a killed server: written and committed before
// the call, dropped once the create's own rows committed or its undo ran. One that stays
// names what the agent may hold without a row, or (RowID set) the row it holds pending.
struct PendingCreate : CreatedRecord {
  std::string Kind;  // "site" (a Linux user with its domain), "mailbox", "database", ...
  std::uint64_t ServerID = 0;
  std::string Name;    // the agent's object: the Linux user, the mail address, the database
  std::string Domain;  // the site's domain or the address's domain
  // The row of the kind's table the record holds pending (0: none, the older records that
  // commit before the row's transaction).
  std::uint64_t RowID = 0;
  // When start-up and the periodic pass may take the record as left by a create no longer
  // under way (null: records without a row, which their kind's repair handles).
  std::optional<TimePoint> SettleAt;
  // What is left to do once the agent made the object, in the kind's own words (empty: the
  // object is all): a settle finishes these instead of undoing.
  std::string Steps;
  // The create's calls are over (the settle took the record, or the create left it to the
  // settle): what it waits for is the settle's undo, no create at its agent any more.
  bool Settling = false;

  static const db::Table<PendingCreate>& table();
};

}  // namespace hd::models
