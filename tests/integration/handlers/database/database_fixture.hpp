// The database and sign-on routes as buildRouter assembles them (real wiring, route table
// and guard chains), driven in-process against a migrated database, with a fake agent
// registered as server 1.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "app/wiring.hpp"
#include "fake-agent/fake_agent.hpp"
#include "http/router.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "support/db_fixture.hpp"

namespace hd::test::databases {

inline constexpr std::string_view kSecret = "database-test-secret";

struct Answer {
  int status = 0;
  std::string raw;
  boost::json::value body;  // null when the body is not JSON
  std::vector<std::pair<std::string, std::string>> headers;

  const boost::json::object& obj() const { return body.as_object(); }
  const boost::json::value& data() const { return obj().at("data"); }
  std::string error() const;    // "error" as text, "<null>" when null
  std::string message() const;  // "message" as text
  std::optional<std::string> header(std::string_view name) const;
};

// A JSON string's text; "<not a string>" otherwise.
std::string text(const boost::json::value& v);

// A customer with a login, an active subscription and (unless told otherwise) one site.
struct Tenant {
  models::User user;
  models::Customer customer;
  std::string token;
  std::uint64_t subscriptionID = 0;
  std::uint64_t siteID = 0;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class DatabaseTest : public DBTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  Answer call(std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {});
  Answer as(const std::string& token, std::string method, std::string target, std::string body = {});

  models::User addUser(std::string_view role);
  std::string tokenFor(const models::User& u);
  std::string adminToken();

  // `serverID` 0 gives no site; `edit` changes the package before it is stored.
  Tenant addTenant(std::uint64_t serverID = 1, const std::function<void(models::Package&)>& edit = {},
                   std::optional<std::uint64_t> resellerID = std::nullopt);
  std::uint64_t addSite(std::uint64_t customerID, std::uint64_t subscriptionID, std::uint64_t serverID);
  // A row as discovery or an installer would leave it.
  std::uint64_t addDatabaseRow(std::uint64_t customerID, std::string name, std::optional<std::uint64_t> serverID,
                               std::uint64_t subscriptionID = 0);

  std::unique_ptr<fake::FakeAgent> startAgent();
  // Registers `a` as a server row with that id.
  models::Server addServer(const fake::FakeAgent& a, std::uint64_t id, bool active = true);
  // What the agent holds, read through a client.
  std::vector<std::string> databasesOn(const fake::FakeAgent& a);
  void createOn(const fake::FakeAgent& a, const std::string& name);

  std::int64_t countRows(const std::string& sql);

  std::shared_ptr<app::Wiring> w;
  std::unique_ptr<http::Engine> engine;
  std::unique_ptr<fake::FakeAgent> agent;  // server 1
};

}  // namespace hd::test::databases
