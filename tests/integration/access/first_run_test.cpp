// The whole road through the engine that buildRouter assembles: from an empty database
// the first administrator is created, logs in, makes and uses an API key, impersonates a
// customer and returns; the audit log then tells the story.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/test_env.hpp"
#include "app/router.hpp"
#include "http/routes.hpp"
#include "integration/access/access_fixture.hpp"
#include "middleware/auth.hpp"
#include "middleware/guard_settings.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::access {
namespace {

// Runs requests in-process against the engine that app::buildRouter returns, so routing, guards
// and handlers work together as assembled. SetUp empties the tables and resets the middleware's
// state before it builds the engine; call() then turns each recorded response into an Answer, and
// bearer() adds a token to it. The first test is one chain in which each step needs the token or
// key won by an earlier one. The second compares the engine's registered routes with a table on
// disk.
class AccessFirstRun : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    // Setup is open only while there is no administrator, so leftovers from other tests would
    // close it. RESTART IDENTITY also makes IDs begin again at their first value.
    ASSERT_TRUE(db().exec("TRUNCATE users, customers, api_keys, audit_logs, impersonation_logs, login_attempts, "
                          "panel_settings RESTART IDENTITY CASCADE"));
    // As IDs repeat after the truncation, an entry kept from an earlier test could otherwise be
    // taken for a new user with the same ID.
    middleware::resetGuardCaches();
    middleware::SetAPIKeyDB(db());
    Config cfg;
    cfg.JWTSecret = "first-run-secret";
    cfg.PanelBaseURL = "http://localhost:3000";
    auto built = app::buildRouter(cfg, db());
    ASSERT_TRUE(built) << built.error().msg;
    engine = *built;
  }
  // Detached updates may still need the database, so they are awaited before the middleware lets
  // go of it. GoogleTest also runs this after a skipped SetUp.
  void TearDown() override {
    waitForDetachedUpdates();
    middleware::SetAPIKeyDB(std::nullopt);
  }

  Answer call(std::string method, std::string target, std::string body = {}, http::Headers h = {}) {
    auto rec = http::testing::serve(*engine, http::testing::makeRequest(std::move(method), std::move(target),
                                                                        std::move(h), std::move(body)));
    Answer a;
    a.status = rec.status;
    a.raw = rec.body;
    boost::json::error_code ec;
    // With the error code given, a body that is not JSON yields a null value instead of an
    // exception, and raw keeps the text for the failure output.
    a.body = boost::json::parse(rec.body, ec);
    return a;
  }
  Answer bearer(const std::string& token, std::string method, std::string target, std::string body = {}) {
    return call(std::move(method), std::move(target), std::move(body), {{"Authorization", "Bearer " + token}});
  }

  std::shared_ptr<http::Engine> engine;
};

TEST_F(AccessFirstRun, FromAnEmptyDatabaseToImpersonationAndBack) {
  EXPECT_TRUE(call("GET", "/api/v1/setup/status").data().at("needs_setup").as_bool());
  auto done = call("POST", "/api/v1/setup/complete", R"({"email": "root@example.com", "password": "Erstes-Passwort-1"})");
  ASSERT_EQ(done.status, 200) << done.raw;
  // A different address is used, so the refusal comes from setup being finished and not from a
  // duplicate user.
  EXPECT_EQ(call("POST", "/api/v1/setup/complete", R"({"email": "x@example.com", "password": "Erstes-Passwort-1"})")
                .status,
            403);

  auto login = call("POST", "/api/v1/auth/login", R"({"email": "root@example.com", "password": "Erstes-Passwort-1"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  std::string admin(login.data().at("token").as_string());

  auto key = bearer(admin, "POST", "/api/v1/auth/api-keys", R"({"name": "ci"})");
  ASSERT_EQ(key.status, 201) << key.raw;
  // No bearer token is sent: the key alone must carry the administrator's rights.
  auto viaKey = call("GET", "/api/v1/admin/audit-logs", {}, {{"X-API-Key", std::string(key.data().at("key").as_string())}});
  EXPECT_EQ(viaKey.status, 200) << viaKey.raw;

  // The customer is inserted directly, which leaves no row in the audit log checked at the end.
  // Nobody logs in with this password, so it need not be a real hash. The insert fills in the ID
  // that the profile and the route use next.
  models::User login2;
  login2.Email = "kunde@example.com";
  login2.Password = "$2b$10$unused";
  ASSERT_TRUE(db().insert(login2));
  models::Customer profile;
  profile.UserID = login2.ID;
  profile.FirstName = "Karl";
  ASSERT_TRUE(db().insert(profile));

  auto as = bearer(admin, "POST", fmt::format("/api/v1/admin/impersonate/{}", login2.ID));
  ASSERT_EQ(as.status, 200) << as.raw;
  std::string imp(as.data().at("token").as_string());
  auto me = bearer(imp, "GET", "/api/v1/auth/me");
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.data().at("email"), "kunde@example.com");
  auto back = bearer(imp, "POST", "/api/v1/auth/return");
  ASSERT_EQ(back.status, 200) << back.raw;

  // Reading the log with the returned token also proves that the administrator's rights are back.
  // Sorting by id gives the order of writing even when timestamps are equal.
  auto log = bearer(std::string(back.data().at("token").as_string()), "GET",
                    "/api/v1/admin/audit-logs?order=asc&sort=id");
  ASSERT_EQ(log.status, 200) << log.raw;
  std::vector<std::string> actions;
  for (const auto& it : log.obj().at("data").as_array()) actions.emplace_back(it.at("action").as_string());
  // The create entry is the API key. Completing the setup, the refused second attempt and the
  // reads leave no entry.
  EXPECT_EQ(actions, (std::vector<std::string>{"login", "create", "impersonate_start", "impersonate_end"}));
}

// Every route of the reference table that these handlers serve is registered.
TEST_F(AccessFirstRun, TheAccountRoutesOfTheReferenceTable) {
  std::set<std::pair<std::string, std::string>> served;
  for (auto& r : engine->Routes()) served.insert(r);
  std::ifstream table(std::string(test::sourceDir()) + "/tools/route-coverage/routes.tsv");
  ASSERT_TRUE(table);
  int mine = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream in(line);
    std::string method, path, chain, handler;
    // A line with fewer than four whitespace-separated fields is passed over.
    if (!(in >> method >> path >> chain >> handler)) continue;
    bool ours = false;
    for (auto prefix : {"SetupHandler.", "ApiKeyHandler.", "ImpersonationHandler.", "AuditLogHandler."})
      ours = ours || handler.starts_with(prefix);
    if (!ours) continue;
    ++mine;
    EXPECT_TRUE(served.contains({method, path})) << method << " " << path;
  }
  // Without this count a table with no matching lines would pass unchecked. It has to change
  // whenever the table gains or loses a route of these four handlers.
  EXPECT_EQ(mine, 13);
}

}  // namespace
}  // namespace hd::test::access
