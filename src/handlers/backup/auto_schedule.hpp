// The automatic backup schedule of a new subscription: provisioning calls it once per
// subscription, inside its transaction, under a savepoint of its own.
//
//   tx.savepoint([&](db::Tx& sp) { return CreateAutoBackupSchedule(sp, key, customerID, subID, domain); });
//
// It reads the "backup_" settings (with their defaults): nothing when "backup_auto_schedule"
// is not exactly "true"; else one full customer schedule "Auto-Backup <domain>" with the
// default frequency, target and retention, an hour from 1 to 6 spread by the subscription
// id, the settings' S3 bucket and path and FTP host, user, path and port, and the FTP
// password re-sealed under `key`. Its repository key is that of the customer's oldest
// schedule on the same repository; with none (or when that one has none) it has no key and
// its password is derived from the customer id. The outcome is logged here; the result is the insert's, so the caller's
// savepoint can roll a failed insert back and go on.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::handlers {

Status CreateAutoBackupSchedule(db::Session& tx, const crypto::Key& key, std::uint64_t customerID,
                                std::uint64_t subscriptionID, std::string_view domain);

}  // namespace hd::handlers
