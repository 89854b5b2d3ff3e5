// The system administration routes (system page, repair, orphans, IP pool, security audit,
// firewall, fail2ban, WAF) through the assembled router, against fake agents registered as
// server rows.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "fake-agent/fake_agent.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::test::sysadmin {

class SysadminTest : public access::AccessTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  access::Answer adm(const std::string& method, const std::string& target, const std::string& body = {});
  access::Answer adm(const std::string& method, const std::string& target, const boost::json::value& body);

  std::unique_ptr<fake::FakeAgent> startAgent();
  // Registers `a` as server `id`.
  models::Server addServer(const fake::FakeAgent& a, std::uint64_t id, bool active = true,
                           std::string roles = "standalone");
  // A server row whose agent address leads nowhere.
  models::Server addDeadServer(std::uint64_t id, bool active = true);

  models::Customer addCustomer();
  // A package (with or without the WAF permission) and an active subscription of it.
  models::Subscription addSubscription(std::uint64_t customerID, bool permWAF = true);
  models::Site addSite(std::uint64_t serverID, std::uint64_t customerID = 0, std::uint64_t subscriptionID = 0);
  std::string tokenOfCustomer(const models::Customer& c);

  std::string admin;
};

// The indexes of the agents in `agents` that received any request since their last
// clearRequests().
std::vector<std::size_t> agentsCalled(const std::vector<fake::FakeAgent*>& agents);
void clearAll(const std::vector<fake::FakeAgent*>& agents);
// A JSON string's text; "<not a string>" otherwise.
std::string jtext(const boost::json::value& v);

}  // namespace hd::test::sysadmin
