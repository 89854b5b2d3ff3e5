// The automatic database of an application install (WordPress, Joomla, PrestaShop): a
// database on the site's server made for the installation, named after the site, with a
// generated password, recorded as an ordinary `Database` row.
//
//   static constexpr AutoDBTexts kTexts{.code = "jm", .logPrefix = "provisionJoomlaDB",
//                                       .provisioned = "joomla auto-db provisioned"};
//   auto made = claimAutoDatabase(c, db_, *agent, site, encKey_, kTexts, cancel);
//   if (!made) return;   // answered
//   ... when the install then fails:
//   dropAutoDatabase(db_, *agent, *made, kTexts);
//
// Names: "c<customer id>_<code><site id>", then that base followed by one letter "b" to
// "z": 26 names, each cut to 64 bytes; the first one no `Database` row carries is taken.
// The name is chosen and its row written with a pending record (services/pending_create.hpp)
// inside a claim that holds the 26 names' keys (`claimAutoDatabaseNames`, the database
// routes' `services::databaseLockKey`) beside its quota keys, so a concurrent creation of one
// of the names (here or through the database routes) waits and then finds the row. The agent
// makes the database after the commit with nothing held (`makeAutoDatabase`); a refusal
// removes row and record, a server killed meanwhile leaves them to the settle, which drops
// the database the agent may hold, then both. The keys are taken with the others in one
// sorted step, never one inside another.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"

namespace hd::http {
class Context;
}
namespace hd::agent {
class Client;
}
namespace hd::models {
struct Site;
struct Database;
}  // namespace hd::models

namespace hd::services {
class Claim;
class PendingRow;
}  // namespace hd::services

namespace hd::handlers {

// A refusal an installer step hands back for the request to answer ({data null, error,
// message} with that status).
struct InstallRefusal {
  int status = 500;
  std::string error;
  std::string message;
};
void answerRefusal(http::Context& c, const InstallRefusal& r);

// What differs between the tools.
struct AutoDBTexts {
  std::string_view code;         // "wp", "jm", "ps"
  std::string_view logPrefix;    // "provisionWordPressDB": "<prefix>: agent CreateDatabase failed", ...
  std::string_view provisioned;  // INFO line of success ("wordpress auto-db provisioned")
  std::string_view passwordFailed = "Passwort-Generierung fehlgeschlagen";
  std::string_view insertFailed = "Datenbankfehler";
  // WARN line of dropAutoDatabase when the agent cannot drop it (empty: ERROR
  // "<prefix>: agent rollback failed").
  std::string_view dropFailed = {};
};

struct AutoDatabase {
  std::string name;  // also the database user
  std::string password;
  std::uint64_t rowID = 0;
  std::uint64_t serverID = 0;
  // The row held pending until the agent made the database (`makeAutoDatabase`).
  std::shared_ptr<services::PendingRow> pending;
};

inline constexpr std::size_t kMaxAutoDatabaseName = 64;

// The 26 names of a site in the order they are tried.
std::vector<std::string> autoDatabaseNames(std::uint64_t customerID, std::string_view code, std::uint64_t siteID);
// Adds the 26 names' keys to `claim`.
void claimAutoDatabaseNames(services::Claim& claim, std::uint64_t customerID, std::string_view code,
                            std::uint64_t siteID);
// The customer's database rows of those 26 names (c7_wp4 and c7_wp4b, never c7_wp40), by id.
Result<std::vector<models::Database>> installAutoDatabases(db::Session& db, std::uint64_t customerID,
                                                           std::string_view code, std::uint64_t siteID);

// Inside a claim holding `claimAutoDatabaseNames`' keys, on its transaction: chooses the
// name, generates the password and writes the row (subscription, customer and server of the
// site; the password sealed with `key`, or left out when sealing fails) with its pending
// record. Refusals: 409 "db_exists" when all 26 names are taken, 500 on a failed lookup,
// password or write. Each is logged.
std::expected<AutoDatabase, InstallRefusal> reserveAutoDatabase(db::Tx& tx, const models::Site& site,
                                                                const crypto::Key& key, const AutoDBTexts& texts);
// After the claim's commit, with nothing held: the agent creates the reserved database and
// its record is dropped. Refusals (row and record removed, the agent's database with them
// when it may exist): 502 when the agent refuses, 500 "db_error" when the row cannot be kept.
std::optional<InstallRefusal> makeAutoDatabase(db::DB db, const agent::Client& agent, const AutoDatabase& made,
                                               const AutoDBTexts& texts, const CancelToken& cancel);
// Both for a database of its own (a migration's, a shop's): the claim of the names, then the
// agent. nullopt once answered.
std::optional<AutoDatabase> claimAutoDatabase(http::Context& c, db::DB& db, const agent::Client& agent,
                                              const models::Site& site, const crypto::Key& key,
                                              const AutoDBTexts& texts, const CancelToken& cancel);

// Whether `name`, the database an install names itself (no automatic database), is one of
// the customer's own `Database` rows: another customer's database is never handed to an
// installer, and neither is one the panel does not know.
inline constexpr std::string_view kUnknownDatabase = "Datenbank nicht gefunden";
Result<bool> isCustomerDatabase(db::Session& db, std::uint64_t customerID, std::string_view name);

// Whether `user`, the database user an install names itself, is the customer's: the user of
// one of its own databases, or a name the user routes would let it make (its prefix
// "c<id>_", their characters and length) that no other customer's database has as its user
// in any letter case. Accounts are server-wide: the installer would set that account's
// password and grants, so another tenant's or a service's account is never handed to it.
inline constexpr std::string_view kUnknownDatabaseUser = "Datenbankbenutzer nicht gefunden";
Result<bool> isCustomerDatabaseUser(db::Session& db, std::uint64_t customerID, std::string_view user);

// The database an install is given: an automatic one when `autoCreate` (`provision`, which
// answers its refusal itself and gives nullopt then), else the caller's three values, which
// must name one of the customer's own databases and users: 400 "missing db credentials" when
// one is empty, 400 "unknown database", 400 "unknown database user", 500 when a check fails.
// nullopt once answered.
struct InstallDatabase {
  std::optional<AutoDatabase> made;  // set: provisioned for this install
  std::string name, user, password;
};
std::optional<InstallDatabase> chooseInstallDatabase(http::Context& c, db::Session& db, std::uint64_t customerID,
                                                     bool autoCreate, InstallDatabase given,
                                                     const std::function<std::optional<AutoDatabase>()>& provision);

// An install's row and, when it makes its own, its database, written under the claim of their
// quota places (services/claim.hpp): `quota:<subscription>:<kind>` of the tool and, with an
// automatic database, `quota:<subscription>:database` and the keys of its 26 names, each
// quota with the reseller's pool key.
// Inside the claim's one transaction: the gate again on a customer's route (`gateCustomerID`
// not 0: 409 "quota_exceeded" when the tool's count, or with an automatic database the
// databases', is full), then `choose` (chooseInstallDatabase on the transaction, whose
// provisioning is `reserveAutoDatabase`), then `insertRow`. So 20 installs at once against a
// limit of 2 admit 2, and a concurrent database create counts the install's. After the
// commit the agent makes the automatic database under `cancel` (`makeAutoDatabase`); when
// it does not, `removeRow` takes the install's row back in a short transaction and the
// refusal is answered. nullopt once answered.
struct InstallClaim {
  std::uint64_t customerID = 0;      // the site's customer: whose quota places
  std::uint64_t gateCustomerID = 0;  // 0 on the administrators' routes: no gate
  std::string_view permission;       // "perm_wordpress_toolkit"
  std::string_view kind;             // "wordpress"
  bool autoCreateDB = false;
  std::uint64_t siteID = 0;  // whose automatic database names are claimed
};
std::optional<InstallDatabase> claimInstall(http::Context& c, db::DB& db, const InstallClaim& what,
                                            const std::function<std::optional<InstallDatabase>(db::Tx&)>& choose,
                                            const std::function<Status(db::Tx&)>& insertRow,
                                            const std::function<Status(db::Tx&)>& removeRow,
                                            const agent::Client& agent, const AutoDBTexts& texts,
                                            const CancelToken& cancel);

// Takes a provisioned database back (its installation row could not be written): the agent
// drops it, then its row goes. Not bound to a request; failures are logged.
void dropAutoDatabase(db::DB& db, const agent::Client& agent, const AutoDatabase& made, const AutoDBTexts& texts);

// An install the agent failed or refused (its answer an error, a value the client refused
// before sending): it leaves nothing. Its automatic database goes (`dropAutoDatabase`), then
// its row (`removeRow`), so a retry finds its place, its names and its quota as before.
void undoFailedInstall(db::DB& db, const agent::Client& agent, const InstallDatabase& database,
                       const AutoDBTexts& texts, const std::function<Status(db::Tx&)>& removeRow);

}  // namespace hd::handlers
