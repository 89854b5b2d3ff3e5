// Hooks: who gets them, what they carry, what a failed delivery logs, and "on_login" from
// the real login route.
#include "app/router.hpp"
#include "core/bcrypt.hpp"
#include "integration/extensions/extension_fixture.hpp"
#include "models/accounts.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test {
namespace {

// Each test installs extensions on disk and in the database, starts them through the fixture's
// registry, makes that registry the process-wide default and then fires hooks. Deliveries run on
// the background pool, so results are polled from the extension's own request list or read from
// captured log records. A check that nothing more arrived needs the pool to be idle first.
class ExtensionHooksTest : public ExtensionTest {};

TEST_F(ExtensionHooksTest, OnlySubscribedExtensionsReceiveTheHook) {
  struct Case {
    const char* id;
    // Pasted unquoted into the manifest after "hooks":, so it must be valid JSON. The text null
    // gives "hooks":null, a manifest without subscriptions.
    const char* hooks;
    bool receives;
  };
  const Case cases[] = {
      {"sub-true", R"({"on_login":true,"on_site_created":false})", true},
      {"sub-native", R"({"on_login":true})", true},
      {"sub-false", R"({"on_login":false})", false},
      {"sub-absent", "null", false},
      {"sub-other", R"({"on_site_created":true})", false},
  };
  // Keep this reference: calling registry() again builds a new registry and replaces the one that
  // started the earlier extensions.
  auto& r = registry();
  for (const auto& c : cases) {
    install(c.id, std::string(c.id) == "sub-native" ? "native" : "http", {}, c.hooks);
    ASSERT_TRUE(r.StartExtension(c.id));
  }
  extensions::SetDefaultRegistry(registry_);
  // Capture begins after the starts, so the log checks below concern the deliveries.
  LogCapture logs;
  extensions::Fire(extensions::kOnLogin, {{"user_id", 7}, {"role", "admin"}, {"email", "a@example.com"}, {"ip", "192.0.2.1"}});

  for (const auto& c : cases) {
    if (!c.receives) continue;
    SCOPED_TRACE(c.id);
    auto got = hookRequests(c.id, 1);
    ASSERT_EQ(got.size(), 1u);
    const auto& req = got[0].as_object();
    EXPECT_EQ(req.at("method"), "POST");
    EXPECT_EQ(req.at("path"), "/hooks/on_login");
    EXPECT_EQ(req.at("content_type"), "application/json");
    // Compared as exact text: the fields were passed as user_id, role, email, ip and must arrive
    // in alphabetical order.
    EXPECT_EQ(req.at("body"), R"({"email":"a@example.com","ip":"192.0.2.1","role":"admin","user_id":7})");
    if (std::string(c.id) == "sub-native") {
      EXPECT_EQ(req.at("host"), "unix");
    }
  }
  // Needed before the negative checks: asking hookRequests for 0 requests returns after a single
  // poll, which would miss a delivery still on its way.
  backgroundPool().waitIdle();  // every delivery fired is made by now
  for (const auto& c : cases) {
    if (!c.receives) {
      EXPECT_TRUE(hookRequests(c.id, 0).empty()) << c.id;
    }
  }
  EXPECT_TRUE(logs.withMsg("extensions: hook returned error").empty());
  EXPECT_TRUE(logs.withMsg("extensions: hook delivery failed").empty());
}

TEST_F(ExtensionHooksTest, PayloadKeysAreSortedAndNullStaysNull) {
  install("payloads", "http", {}, R"({"on_site_created":true,"on_backup_completed":true})");
  ASSERT_TRUE(registry().StartExtension("payloads"));
  extensions::SetDefaultRegistry(registry_);
  extensions::Fire(extensions::kOnSiteCreated, {{"site_id", 3},
                                                {"domain", "example.com"},
                                                {"customer_id", 9},
                                                {"document_root", "/var/www/example.com"},
                                                {"linux_username", "ex"}});
  // Waiting for the first delivery before firing the second fixes the order, so got[0] is the site
  // hook and got[1] the backup hook.
  ASSERT_EQ(hookRequests("payloads", 1).size(), 1u);
  extensions::Fire(extensions::kOnBackupCompleted, {{"job_id", 1}, {"customer_id", nullptr}, {"snapshot_id", "s1"}, {"size_bytes", 2048}});
  auto got = hookRequests("payloads", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("body"),
            R"({"customer_id":9,"document_root":"/var/www/example.com","domain":"example.com","linux_username":"ex","site_id":3})");
  EXPECT_EQ(got[1].at("body"), R"({"customer_id":null,"job_id":1,"size_bytes":2048,"snapshot_id":"s1"})");
}

TEST_F(ExtensionHooksTest, FailedDeliveriesAreLoggedAndNeverWaitedFor) {
  // A 404 is still an answer, so it is logged as a returned error with its status. The other
  // extension delays 2500 ms, past the fixture's hookTimeout of 1000 ms, so its delivery gets no
  // answer in time and is logged as failed.
  install("not-found", "http", {{"hook_status", "404"}}, R"({"on_login":true})");
  install("slow-one", "http", {{"hook_delay_ms", "2500"}}, R"({"on_login":true})");
  auto& r = registry();
  ASSERT_TRUE(r.StartExtension("not-found"));
  ASSERT_TRUE(r.StartExtension("slow-one"));
  extensions::SetDefaultRegistry(registry_);
  LogCapture logs;
  extensions::Fire(extensions::kOnLogin, {{"user_id", 1}});
  // The slow extension records the request only after its delay; Fire is back long before.
  EXPECT_TRUE(hookRequests("slow-one", 0).empty());

  auto returned = logs.await("extensions: hook returned error");
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].at("ext"), "not-found");
  EXPECT_EQ(returned[0].at("hook"), "on_login");
  EXPECT_EQ(returned[0].at("status"), 404);
  EXPECT_EQ(returned[0].at("level"), "WARN");

  auto failed = logs.await("extensions: hook delivery failed");
  // Exactly one record of each kind shows that neither failure is logged under the other's message
  // as well.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("ext"), "slow-one");
  EXPECT_EQ(failed[0].at("hook"), "on_login");
  EXPECT_TRUE(failed[0].contains("error"));
}

TEST_F(ExtensionHooksTest, HooksBeforeTheDefaultRegistryIsSetAreDropped) {
  install("early", "http", {}, R"({"on_login":true})");
  ASSERT_TRUE(registry().StartExtension("early"));
  LogCapture logs;
  extensions::Fire(extensions::kOnLogin, {{"user_id", 1}});  // no process-wide registry yet
  extensions::SetDefaultRegistry(registry_);
  extensions::Fire(extensions::kOnLogin, {{"user_id", 2}});
  backgroundPool().waitIdle();  // every delivery fired is made by now
  // Both fires have settled, so a single request carrying user_id 2 proves the first was dropped,
  // not queued until a registry was set.
  auto got = hookRequests("early", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("body"), R"({"user_id":2})");
  EXPECT_EQ(logs.all(), "") << "a dropped hook logs nothing";
}

TEST_F(ExtensionHooksTest, PasswordLoginFiresOnLoginButTwoFactorLoginDoesNot) {
  install("login-watch", "http", {}, R"({"on_login":true})");
  ASSERT_TRUE(registry().StartExtension("login-watch"));
  extensions::SetDefaultRegistry(registry_);
  Config cfg = testDBConfig(dbName());
  cfg.JWTSecret = kSecret;
  cfg.PanelBaseURL = "https://panel.example.com";
  auto engine = app::buildRouter(cfg, db(), nullptr, nullptr, registry_);
  ASSERT_TRUE(engine) << engine.error().msg;

  // Returns the inserted row because the expected hook body needs its ID. A lambda that returns a
  // value cannot use ASSERT macros, hence EXPECT.
  auto addUser = [&](const std::string& email, bool totp) {
    models::User u;
    u.Email = email;
    u.Role = "admin";
    u.Language = "en";
    u.Password = *bcrypt::Hash("Secret123!");
    u.TotpEnabled = totp;
    EXPECT_TRUE(db().insert(u));
    return u;
  };
  auto login = [&](const std::string& email) {
    // The address is joined in without JSON escaping, so it must not contain quotes or
    // backslashes.
    std::string body = R"({"email":")" + email + R"(","password":"Secret123!"})";
    return http::testing::serve(**engine, http::testing::makeRequest("POST", "/api/v1/auth/login",
                                                                      {{"Content-Type", "application/json"}}, body,
                                                                      "198.51.100.7"));
  };
  addUser("second@example.com", true);
  auto plain = addUser("plain@example.com", false);

  // Both logins answer 200, so only the hook tells them apart. A hook fired for this user would
  // make two requests below and fail the size check.
  EXPECT_EQ(login("second@example.com").status, 200);  // answers with the pending token
  EXPECT_EQ(login("plain@example.com").status, 200);
  backgroundPool().waitIdle();  // every delivery fired is made by now
  auto got = hookRequests("login-watch", 1);
  ASSERT_EQ(got.size(), 1u);
  // In the format string doubled braces print one brace, so an ID of 2 ends the text with
  // "user_id":2}. The ip is the client address given to makeRequest.
  EXPECT_EQ(std::string(got[0].at("body").as_string()), fmt::format(R"({{"email":"plain@example.com","ip":"198.51.100.7","role":"admin","user_id":{}}})", plain.ID));
}

}  // namespace
}  // namespace hd::test
