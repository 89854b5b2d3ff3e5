// The subscription routes through the real wiring and route table, with two fake agents:
// server 1 ("standalone": it also answers the "dns" and "mail_gateway" lookups) and server 2
// ("web"), registered under the wiring's field key.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake-agent/fake_agent.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "models/sites.hpp"

namespace hd::test::subscriptions {

using customers::Login;

class SubscriptionsTest : public customers::CustomersTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A package with the given suspended_site_status (and validity days).
  std::uint64_t policyPackage(const std::string& policy, std::int64_t validityDays = 0);
  // A subscription on `server` (0: none) with status `status`.
  models::Subscription sub(std::uint64_t customerID, std::uint64_t packageID, const std::string& name,
                           std::uint64_t server = 2, const std::string& status = "active");
  // A site of the subscription with its own Linux user.
  models::Site site(const models::Subscription& s, const std::string& user, bool active = true,
                    std::uint64_t server = 2);
  // "METHOD path" of every request that server `n` received, in order.
  std::vector<std::string> calls(int n);
  void clearCalls();
  std::int64_t rows(std::string_view table, std::string_view cond = "TRUE");
  // A trigger that makes every `op` on `table` fail.
  void failOn(std::string_view table, std::string_view op = "DELETE");

  Login adminLogin;
  std::vector<std::unique_ptr<fake::FakeAgent>> agents;
};

}  // namespace hd::test::subscriptions
