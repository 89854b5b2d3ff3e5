// "on_site_created" and "on_site_deleted" from the real site routes (a site without a
// server, so no agent takes part).
#include <fmt/format.h>

#include "app/router.hpp"
#include "handlers/auth/tokens.hpp"
#include "integration/extensions/extension_fixture.hpp"
#include "middleware/auth.hpp"
#include "middleware/guard_settings.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test {
namespace {

// Drives the real site routes end to end and checks the two hook deliveries an HTTP extension
// receives for one site. The extension is installed and started first, then the tables are emptied
// and the router is built on the same registry, so that the routes and the extension meet there.
// An administrator's token then creates a site and deletes it again. The deliveries are collected
// afterwards, keyed by path and compared as exact JSON text.
class SiteHooksTest : public ExtensionTest {};

TEST_F(SiteHooksTest, CreationAndDeletionFireTheirHooks) {
  install("site-watch", "http", {}, R"({"on_site_created":true,"on_site_deleted":true})");
  ASSERT_TRUE(registry().StartExtension("site-watch"));
  extensions::SetDefaultRegistry(registry_);
  ASSERT_TRUE(db().exec("TRUNCATE users, customers, packages, subscriptions, sites, servers RESTART IDENTITY CASCADE"));
  Config cfg = testDBConfig(dbName());
  cfg.JWTSecret = "site-hooks-secret";
  cfg.PanelBaseURL = "https://panel.example.com";
  auto engine = app::buildRouter(cfg, db(), nullptr, nullptr, registry_);
  ASSERT_TRUE(engine) << engine.error().msg;
  // The authentication guard reads users through the process-wide handle.
  middleware::resetGuardCaches();
  middleware::SetAPIKeyDB(db());

  models::User admin;
  admin.Email = "hooks-admin@example.com";
  admin.Role = "admin";
  admin.Password = "unused";
  ASSERT_TRUE(db().insert(admin));
  auto token = handlers::generateToken(db(), cfg.JWTSecret, admin);
  ASSERT_TRUE(token);
  models::Customer customer;
  // The users table was just emptied with its identity restarted, so 999 matches no user row; the
  // administrator's request does not depend on the customer having a login.
  customer.UserID = 999;
  customer.Email = "owner@example.com";
  ASSERT_TRUE(db().insert(customer));
  models::Package pkg;
  pkg.Name = "hooks";
  ASSERT_TRUE(db().insert(pkg));
  models::Subscription sub;
  sub.CustomerID = customer.ID;
  sub.PackageID = pkg.ID;
  sub.LinuxUsername = "hooks";
  ASSERT_TRUE(db().insert(sub));

  auto call = [&](std::string method, std::string target, std::string body) {
    return http::testing::serve(**engine, http::testing::makeRequest(std::move(method), std::move(target),
                                                                      {{"Authorization", "Bearer " + *token}},
                                                                      std::move(body)));
  };
  auto made = call("POST", "/api/v1/admin/sites",
                   fmt::format(R"({{"customer_id":{},"domain":"hooked.example","php_version":"8.3"}})", customer.ID));
  ASSERT_EQ(made.status, 201) << made.body;
  // The row is read back because its ID and Linux user name are assigned on creation, and both
  // expected hook bodies need them.
  auto site = db().first<models::Site>(db::where("domain = $1", "hooked.example"));
  ASSERT_TRUE(site);
  // No server row: a site on server 0 is deleted without an agent.
  ASSERT_TRUE(db().updateFields<models::Site>(site->ID, {{"server_id", std::uint64_t{0}}}));
  auto gone = call("DELETE", fmt::format("/api/v1/admin/sites/{}", site->ID), "");
  ASSERT_EQ(gone.status, 200) << gone.body;

  auto got = hookRequests("site-watch", 2);
  ASSERT_EQ(got.size(), 2u);
  // Two deliveries of their own: they may arrive in either order.
  std::map<std::string, std::string> bodies;
  // Keyed by path, the bodies no longer depend on arrival order. A missing hook shows up as an
  // empty string in the comparisons below, since operator[] inserts one.
  for (const auto& r : got) bodies[std::string(r.at("path").as_string())] = r.at("body").as_string();
  // The bodies are compared as text, so the key order counts too: the keys come alphabetically.
  // "document_root" belongs to the creation body and is absent from the deletion body.
  EXPECT_EQ(bodies["/hooks/on_site_created"],
            fmt::format(R"({{"customer_id":{},"document_root":"public_html","domain":"hooked.example",)"
                        R"("linux_username":"{}","site_id":{}}})",
                        customer.ID, site->LinuxUsername, site->ID));
  EXPECT_EQ(bodies["/hooks/on_site_deleted"],
            fmt::format(R"({{"customer_id":{},"domain":"hooked.example","linux_username":"{}","site_id":{}}})",
                        customer.ID, site->LinuxUsername, site->ID));
  middleware::SetAPIKeyDB(std::nullopt);
}

}  // namespace
}  // namespace hd::test
