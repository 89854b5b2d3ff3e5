// A customer's own address reaches the installers and their certificates by the customer
// routes' one rule: the application's administrator and the certificate's contact get the
// address with its domain in ASCII.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

class InstallAddress : public InstallersTest {
 protected:
  void SetUp() override {
    InstallersTest::SetUp();
    if (IsSkipped()) return;
    // No plugin directory from outside: a closed loopback port.
    handlers::PluginDirectoryOptions dir;
    dir.baseURL = "https://127.0.0.1:9";
    dir.timeout = std::chrono::milliseconds(200);
    w->wordpress->SetPluginDirectory(dir);
  }
  void TearDown() override {
    if (w) w->installerTasks->waitIdle();
    InstallersTest::TearDown();
  }
};

TEST_F(InstallAddress, HonestAddressesReachTheApplicationAndItsCertificate) {
  struct Case {
    std::string email;
    std::string onWire;
  };
  const Case cases[] = {
      {"o'brien@example.ie", "o'brien@example.ie"},
      {"max&moritz@example.org", "max&moritz@example.org"},
      {"info@m\u00fcller.example", "info@xn--mller-kva.example"},
  };
  for (const auto& c : cases) {
    for (std::string_view app : {"wordpress", "joomla"}) {
      SCOPED_TRACE(fmt::format("{} {}", app, c.email));
      auto t = addToolTenant();
      ASSERT_TRUE(db().exec("UPDATE customers SET email = $1 WHERE id = $2", {c.email, t.customer.ID}));
      agent->clearRequests();
      auto a = as(t.token, "POST", fmt::format("/api/v1/{}", app),
                  fmt::format(R"({{"site_id":{},"auto_create_db":true,"enable_ssl":true}})", t.siteID));
      ASSERT_EQ(a.status, 200) << a.raw;
      w->installerTasks->waitIdle();
      auto sent = agent->requests("POST", fmt::format("/api/v1/{}", app)).at(0).json();
      EXPECT_EQ(text(sent.at("admin_email")), c.onWire);
      auto ssl = agent->requests("POST", "/api/v1/ssl/obtain");
      ASSERT_EQ(ssl.size(), 1u);
      EXPECT_EQ(text(ssl[0].json().at("email")), c.onWire);
    }
  }
}

}  // namespace
}  // namespace hd::test::installers
