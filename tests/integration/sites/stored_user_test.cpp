// Sites stored with a Linux user shorter than a new one may be (older imports, a provisioning
// whose random source failed) keep working on every route that sends their user to the
// agent; a stored reserved account is refused before anything leaves the panel.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "integration/sites/site_fixture.hpp"

namespace hd::test::sites {
namespace {

using StoredSiteUser = SiteTest;

TEST_F(StoredSiteUser, AShortUserReachesTheAgentAReservedOneNever) {
  struct Route {
    std::string name;
    std::function<Answer(const Tenant&, const models::Site&)> send;
    std::string agentMethod, agentPath;  // the first request the route sends; "{}" is the user
  };
  const std::vector<Route> routes = {
      {"file manager",
       [&](const Tenant& t, const models::Site& s) {
         return callAs(t.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", s.ID));
       },
       "GET", "/api/v1/filemanager/list"},
      {"web statistics", [&](const Tenant& t, const models::Site&) { return callAs(t.token, "GET", "/api/v1/web-stats/report"); },
       "POST", "/api/v1/stats/generate"},
      {"domain change",
       [&](const Tenant& t, const models::Site& s) {
         return callAs(t.token, "PUT", fmt::format("/api/v1/sites/{}", s.ID),
                       fmt::format(R"({{"document_root":"{}","php_version":"{}","domain":"renamed-{}"}})",
                                   s.DocumentRoot, s.PHPVersion, s.Domain));
       },
       "PUT", "/api/v1/sites/{}/reconfigure"},
      {"deletion",
       [&](const Tenant& t, const models::Site& s) {
         return callAs(t.token, "DELETE", fmt::format("/api/v1/sites/{}", s.ID));
       },
       "DELETE", "/api/v1/sites/{}"},
  };
  for (std::string user : {"a1", "root"}) {
    const bool reserved = user == "root";
    auto t = addTenant([](models::Package& p) { p.PermAccessWebStats = true; });
    ASSERT_TRUE(db().updateFields<models::Subscription>(t.subscriptionID, {{"linux_username", user}}));
    auto site = addSite(t, user + "-site.example", user);
    ASSERT_EQ(callAs(t.token, "POST", "/api/v1/web-stats/enable").status, 200);
    for (const auto& r : routes) {
      SCOPED_TRACE(user + ": " + r.name);
      agent->clearRequests();
      auto a = r.send(t, site);
      const auto path = fmt::format(fmt::runtime(r.agentPath), user);
      if (reserved) {
        EXPECT_GE(a.status, 500) << a.raw;
        EXPECT_NE(a.raw.find("reserved Linux user"), std::string::npos) << a.raw;
        EXPECT_TRUE(agent->requests().empty()) << agentCalls().front();
      } else {
        EXPECT_LT(a.status, 300) << a.raw;
        EXPECT_EQ(agent->requests(r.agentMethod, path).size(), 1u) << a.raw;
      }
    }
  }
}

}  // namespace
}  // namespace hd::test::sites
