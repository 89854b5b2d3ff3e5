// The account routes as buildRouter assembles them (real wiring, route table and guard
// chains, without the global layers), driven in-process against a migrated database.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "app/wiring.hpp"
#include "http/claims.hpp"
#include "http/router.hpp"
#include "models/accounts.hpp"
#include "support/db_fixture.hpp"

namespace hd::test::access {

inline constexpr std::string_view kSecret = "access-test-secret";
inline constexpr std::string_view kPeer = "192.0.2.10";

struct Answer {
  int status = 0;
  std::string raw;
  boost::json::value body;  // null when the body is not JSON
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(std::string_view name) const;  // "" when absent (case-insensitive)

  const boost::json::object& obj() const { return body.as_object(); }
  const boost::json::value& data() const { return obj().at("data"); }
  std::string error() const;    // "error" as text, "<null>" when null
  std::string message() const;  // "message" as text
};

class AccessTest : public DBTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Empties the tables these tests use.
  void clearTables();
  // `w` and `engine` anew, the handlers on `handlers` (the guards stay on the test database).
  void wire(const db::DB& handlers);

  Answer call(std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {});
  Answer callAs(const std::string& token, std::string method, std::string target, std::string body = {});

  models::User addUser(std::string_view role, std::string_view email = {}, bool active = true);
  // A session token of the user as the login would issue it.
  std::string tokenFor(const models::User& u);
  // The payload of a token signed with the test secret.
  http::Claims claimsOf(const std::string& token);

  std::shared_ptr<app::Wiring> w;
  std::unique_ptr<http::Engine> engine;
};

std::string uniqueEmail(std::string_view prefix);
// Waits (a bounded while) until the API-key guard's detached updates have run.
void waitForDetachedUpdates();

}  // namespace hd::test::access
