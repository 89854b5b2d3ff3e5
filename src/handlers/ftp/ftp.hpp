// FTP logins of a customer's web space: a row of "ftp_accounts" plus a login on the FTP
// server of a managed server, made, removed and given new passwords by that server's
// agent. The password is generated, sent to the agent and answered once; it is never
// stored or logged. Administrators manage every account, a customer its own (the customer
// row whose user_id is the caller's, whatever the role). One `FTPHandler`, built once.
//
// Creation: a login is never a reserved account of the server (400) nor a name a site, a
// subscription or another login holds (409); the row first, pending, then the agent with
// nothing held (a refusal removes the row again; services/pending_create.hpp); creations of
// one username are serialised from the uniqueness lookup to the insert, so the loser of a
// race answers 409 and never touches the winner's login. Deletion and password reset act
// on the server of the lowest-id site of the account's subscription (else of the
// customer's lowest-id site); creation and reset without any server answer 502.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "handlers/common/agent_handler.hpp"
#include "services/name_rules.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

// The home-directory rule is shared with the import (services/name_rules.hpp).
using services::isFTPHomeWithin;

// How the settle undoes an FTP create a killed server left pending: the login on its
// server, then the row.
services::PendingKind ftpPendingKind();

class FTPHandler : public EventingAgentHandler {
 public:
  // Raises "ftp.created" once SetEvents gave it the emitter (wiring step 6).
  FTPHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver);

  void AdminList(http::Context& c);
  void AdminCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void AdminResetPassword(http::Context& c);
  void CustomerList(http::Context& c);
  void CustomerCreate(http::Context& c);
  void CustomerDelete(http::Context& c);
  void CustomerResetPassword(http::Context& c);

 private:
  // Claims (401), then the caller's customer (404, 500); nullopt after answering.
  std::optional<std::uint64_t> resolveFTPCustomerID(http::Context& c);
  void createFTPAccount(http::Context& c, std::uint64_t customerID, const std::string& username,
                        const std::string& homeDir, std::uint64_t siteID);
  void deleteFTPAccount(http::Context& c, std::uint64_t accountID, std::uint64_t customerID);
  void resetFTPPassword(http::Context& c, std::uint64_t accountID, std::uint64_t customerID);
  // The server of the customer's site `siteID` when it names one, else of the customer's
  // lowest-id site; 0 when none.
  std::uint64_t resolveServerIDForFTP(std::uint64_t siteID, std::uint64_t customerID);
  // The server an existing account's login lives on: the lowest-id site of its
  // subscription, else the customer's lowest-id site; 0 when none.
  std::uint64_t serverIDForAccount(std::uint64_t subscriptionID, std::uint64_t customerID);

};

}  // namespace hd::handlers
