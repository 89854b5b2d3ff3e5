// Agent creates under way (services/pending_create.hpp).
#pragma once
#include <cstdint>
#include <string>

#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::models {

// An agent create whose object could outlive a killed server: written and committed before
// the call, dropped once the create's own rows committed or its undo ran. One that stays
// names what the agent may hold without a row.
struct PendingCreate : CreatedRecord {
  std::string Kind;  // "site" (a Linux user with its domain) or "mailbox"
  std::uint64_t ServerID = 0;
  std::string Name;    // the Linux user or the mail address
  std::string Domain;  // the site's domain or the address's domain

  static const db::Table<PendingCreate>& table();
};

}  // namespace hd::models
