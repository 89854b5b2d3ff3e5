// Customer databases (MariaDB on the managed servers): creation with a generated password,
// reading, deletion and password reset; the three lists; discovery of databases made
// outside the panel and clean-up of rows whose database is gone; the further users of a
// database and their grants. One `DatabaseHandler`, built once, shared by every request.
//
// Routes come in pairs: an administrator route (any customer's rows) and a customer route
// (the rows of the caller's own customer profile, whatever the caller's role; a row of
// another customer answers 404 like a missing one). Every change goes to the agent of the
// database's server first and is recorded afterwards; a generated password is answered
// once ("Cache-Control: no-store") and stored only under the field encryption.
//
// Creations of one name are serialised by the claim of its key (`services::databaseLockKey`)
// from the name lookup to the insert, so the loser of a race answers 409 and never calls the
// agent (whose clean-up would otherwise drop the winner's database). Other code that creates
// database rows (installs' automatic databases, discovery, the import) claims the same key.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "handlers/common/agent_handler.hpp"
#include "services/name_lock.hpp"
#include "services/pending_create.hpp"

namespace hd::models {
struct Customer;
struct Database;
}  // namespace hd::models

namespace hd::handlers {

// The settle of a database create no server saw to its end: the database dropped on its
// agent, then its row (services/pending_create.hpp).
services::PendingKind databasePendingKind();

// One row of the orphan search: a database row whose database its server no longer lists.
struct orphanedDBEntry {
  std::uint64_t id = 0;
  std::string name;
  std::string dbUser;
  std::uint64_t customerID = 0;
  std::string customerName;
  TimePoint createdAt{};
};

class DatabaseHandler : public EventingAgentHandler {
 public:
  // Raises "database.created" / "database.deleted" once SetEvents gave it the emitter (wiring step 6).
  DatabaseHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver, crypto::Key encKey);

  // Lists.
  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);

  // One database.
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);
  void AdminResetPassword(http::Context& c);
  void CustomerResetPassword(http::Context& c);

  // Discovery and orphans (administrators).
  void AdminOrphanedDatabases(http::Context& c);
  void AdminSyncDatabases(http::Context& c);
  void AdminDiscoverDatabases(http::Context& c);

  // Users of a database.
  void AdminListDBUsers(http::Context& c);
  void CustomerListDBUsers(http::Context& c);
  void AdminCreateDBUser(http::Context& c);
  void CustomerCreateDBUser(http::Context& c);
  void AdminUpdateDBUserGrants(http::Context& c);
  void CustomerUpdateDBUserGrants(http::Context& c);
  void AdminDeleteDBUser(http::Context& c);
  void CustomerDeleteDBUser(http::Context& c);
  void AdminResetDBUserPassword(http::Context& c);
  void CustomerResetDBUserPassword(http::Context& c);

  // The caller's customer id (the customer row whose user_id is `userID`), or nullopt after
  // answering 404 "customer profile not found" or 500.
  std::optional<std::uint64_t> resolveDBCustomerID(http::Context& c, std::uint64_t userID);
  // The agent that serves a database: its server, else the server of its subscription's
  // first site, else that of its customer's first site; nullptr after answering 502.
  std::shared_ptr<agent::Client> agentForDatabase(http::Context& c, const models::Database& row);
  // The rows whose database their (active, reachable) server does not list, handed to `fn` a
  // batch at a time (server by server, each server's rows by id; the server's list of names
  // held while its rows are walked). With `unlisted`, a server that lists no database at all
  // while rows name it is passed over and noted there with its rows' count.
  struct UnlistedServer {
    std::uint64_t serverID = 0;
    std::int64_t rows = 0;
  };
  using OrphanBatch = std::function<Status(const std::vector<orphanedDBEntry>&)>;
  Status walkOrphanedDatabases(const CancelToken& cancel, const OrphanBatch& fn,
                               std::vector<UnlistedServer>* unlisted = nullptr);

 private:
  void createDatabase(http::Context& c, std::uint64_t customerID, const std::string& nameSuffix,
                      std::uint64_t subscriptionID, std::uint64_t siteID, bool customerRoute);
  void getDatabase(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void deleteDatabase(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void resetPassword(http::Context& c, std::uint64_t id, std::uint64_t customerID);

  std::optional<models::Customer> resolveDBCustomer(http::Context& c, std::uint64_t userID);
  // Customer routes: claims (401), then the caller's customer. nullopt after answering.
  std::optional<std::uint64_t> customerOfCaller(http::Context& c);
  // The path id and the customer it is restricted to: 0 (any) on administrator routes,
  // the caller's customer (resolved first) on customer routes. nullopt after answering.
  struct target {
    std::uint64_t id;
    std::uint64_t customerID;
  };
  std::optional<target> adminTarget(http::Context& c);
  std::optional<target> customerTarget(http::Context& c);

  // The row with that id (and customer, unless 0); the error kind db::kNotFound when absent.
  Result<models::Database> loadDatabase(std::uint64_t id, std::uint64_t customerID);
  struct userOpTarget;
  std::optional<userOpTarget> loadDatabaseForUserOp(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void listDBUsers(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void createDBUser(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void updateDBUserGrants(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void deleteDBUser(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void resetDBUserPassword(http::Context& c, std::uint64_t id, std::uint64_t customerID);

  crypto::Key encKey_;
};

}  // namespace hd::handlers
