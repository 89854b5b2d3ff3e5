// The installer tools through the real route table, on the database handler tests'
// fixture (migrated database, fake agent as server 1, tenants with subscription and site):
// rows of both installation tables and tenants whose package grants both toolkits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/worker_pool.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/sites.hpp"

namespace hd::test::installers {

using databases::Answer;
using databases::LogCapture;
using databases::Tenant;
using databases::text;

class InstallersTest : public databases::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    auto r = db().exec("TRUNCATE wordpress_installations, joomla_installations RESTART IDENTITY");
    ASSERT_TRUE(r) << r.error().msg;
  }
  void TearDown() override {
    backgroundPool().waitIdle();  // the lists' refreshes use this suite's database
    DatabaseTest::TearDown();
  }

  // A customer whose package grants both toolkits (unless `edit` says otherwise).
  Tenant addToolTenant(std::uint64_t serverID = 1, const std::function<void(models::Package&)>& edit = {}) {
    return addTenant(serverID, [&](models::Package& p) {
      p.PermWordPressToolkit = true;
      p.PermJoomlaToolkit = true;
      if (edit) edit(p);
    });
  }

  std::uint64_t addWordPress(const Tenant& t, const std::function<void(models::WordPressInstallation&)>& edit = {}) {
    return addWordPressOn(t, t.siteID, edit);
  }
  std::uint64_t addWordPressOn(const Tenant& t, std::uint64_t siteID,
                               const std::function<void(models::WordPressInstallation&)>& edit = {}) {
    models::WordPressInstallation r;
    r.SiteID = siteID;
    r.SubscriptionID = t.subscriptionID;
    r.CustomerID = t.customer.ID;
    r.AdminUser = "wpadmin";
    r.SiteTitle = "Blog";
    if (edit) edit(r);
    auto st = db().insert(r);
    EXPECT_TRUE(st) << st.error().msg;
    return r.ID;
  }
  std::uint64_t addJoomla(const Tenant& t, const std::function<void(models::JoomlaInstallation&)>& edit = {}) {
    models::JoomlaInstallation r;
    r.SiteID = t.siteID;
    r.SubscriptionID = t.subscriptionID;
    r.CustomerID = t.customer.ID;
    r.AdminUser = "jadmin";
    r.SiteTitle = "Portal";
    if (edit) edit(r);
    auto st = db().insert(r);
    EXPECT_TRUE(st) << st.error().msg;
    return r.ID;
  }

  // "/api/v1/admin/joomla/<id><op>", or the customer route.
  static std::string joomlaRoute(std::uint64_t id, std::string_view op, bool admin = true) {
    return fmt::format("/api/v1/{}joomla/{}{}", admin ? "admin/" : "", id, op);
  }

  std::int64_t rows(const std::string& table) { return countRows("SELECT count(*) FROM " + table); }
  models::Site site(std::uint64_t id) { return db().find<models::Site>(id).value(); }
};

}  // namespace hd::test::installers
