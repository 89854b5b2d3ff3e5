// The site-tool routes (FTP, cron, file manager, git, Composer) through the real route
// table, on the database handler tests' fixture: a migrated database, fake agent as
// server 1, tenants with a subscription and a site.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "integration/handlers/database/database_fixture.hpp"
#include "models/accounts.hpp"

namespace hd::test::sitetools {

using databases::Answer;
using databases::LogCapture;
using databases::Tenant;
using databases::text;

class SiteToolsTest : public databases::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    auto r = db().exec("TRUNCATE ftp_accounts, cron_jobs RESTART IDENTITY");
    ASSERT_TRUE(r) << r.error().msg;
  }

  // A reseller login and its profile.
  std::pair<std::string, std::uint64_t> addReseller() {
    auto u = addUser("reseller");
    models::Reseller r;
    r.UserID = u.ID;
    r.Email = u.Email;
    auto st = db().insert(r);
    EXPECT_TRUE(st) << st.error().msg;
    return {tokenFor(u), r.ID};
  }

  // Total requests the agent of server 1 received (refusals must add none).
  std::size_t agentCalls() { return agent->requests().size(); }

  std::int64_t rows(const std::string& table) { return countRows("SELECT count(*) FROM " + table); }
};

}  // namespace hd::test::sitetools
