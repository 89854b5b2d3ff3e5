// One-time sign-on into phpMyAdmin (a database) and Roundcube (a mailbox) without typing
// credentials. An authenticated route checks the caller and answers a redirect address
// with a token (40 hex digits, 60 seconds, usable once); the browser then opens the public
// redirect route with it:
// - phpMyAdmin: the agent of the database's server makes a temporary login
//   ("pma_" + 16 hex digits) and stores it under the token for phpMyAdmin's sign-on page;
//   the answer is a 302 to that page. A public clean-up route removes a temporary login.
// - webmail: the mailbox password is decrypted at that moment and handed to the loader
//   page, which logs the browser in through Roundcube's own form.
// The tokens live in the process-wide tables of handlers/common/registries.hpp.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::http {
class Context;
}
namespace hd::agent {
class Resolver;
}
namespace hd::models {
struct Database;
}

namespace hd::handlers {

struct ssoEntry;

class PhpMyAdminHandler {
 public:
  // `phpMyAdminURL`: the address used when no server gives one (PHPMYADMIN_URL).
  PhpMyAdminHandler(db::DB db, crypto::Key encKey, std::shared_ptr<agent::Resolver> resolver,
                    std::string phpMyAdminURL);

  void GetSSOToken(http::Context& c);
  void PhpMyAdminRedirect(http::Context& c);
  void PhpMyAdminSSOCleanup(http::Context& c);
  void GetWebmailSSOToken(http::Context& c);
  void WebmailRedirect(http::Context& c);

  // `customerID`: the caller's customer (0 for an administrator), whose database the
  // token's redemption must still find.
  Result<std::string> issueToken(std::uint64_t dbID, std::string dbName, std::uint64_t customerID,
                                 std::uint64_t serverID, std::string pmaURL, TimePoint expiresAt);
  std::optional<ssoEntry> consumeToken(std::string_view token);
  // The database's server, else the server of its subscription's first site, else the
  // active server with the lowest id ("no active server found: <cause>").
  Result<std::uint64_t> resolveServerID(const models::Database& row);
  // The server of the subscription gives the address (its panel address and path, or the
  // path alone); otherwise the configured one / "/roundcube". Never fails.
  std::string resolvePhpMyAdminURL(std::uint64_t subscriptionID);
  std::string resolveRoundcubeURL(std::uint64_t subscriptionID);

 private:
  // Non-admin callers: the customer of the user and the permission gate. nullopt after
  // answering; 0 for an administrator (no restriction).
  std::optional<std::uint64_t> ssoCustomerScope(http::Context& c, std::string_view permission,
                                                std::string_view customerMissingError);

  db::DB db_;
  crypto::Key encKey_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::string phpMyAdminURL_;
};

}  // namespace hd::handlers
