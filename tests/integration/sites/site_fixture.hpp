// The site routes as buildRouter assembles them, against a migrated database and a fake
// agent registered as the managed server (id 1, nginx).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake-agent/fake_agent.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::test::sites {

using access::Answer;

struct Tenant {
  models::User user;
  std::uint64_t customerID = 0;
  std::uint64_t subscriptionID = 0;  // 0 without one
  std::uint64_t packageID = 0;
  std::string token;
};

// Package settings applied before the tenant's package is stored.
using PackageSetup = std::function<void(models::Package&)>;

class SiteTest : public access::AccessTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A customer login with its customer row ("Erika Muster"); unless `subscribe` is false, an
  // active subscription on `serverID` with its own package.
  Tenant addTenant(PackageSetup package = {}, std::optional<std::uint64_t> serverID = 1, bool subscribe = true,
                   std::optional<std::uint64_t> resellerID = std::nullopt);
  // A reseller login with its reseller row (its id in `resellerID`).
  Tenant addReseller(std::uint64_t& resellerID);
  // A site row written directly (no agent call); the Linux user defaults to one made from the
  // domain.
  models::Site addSite(const Tenant& t, std::string_view domain, std::string_view user = {});
  models::Domain addDomain(std::string_view name, std::uint64_t customerID, std::optional<std::uint64_t> siteID = {});
  models::DomainAlias addAlias(std::string_view name, const models::Domain& d);
  void setSetting(std::string_view key, std::string_view value);
  std::optional<models::Site> siteRow(std::uint64_t id);
  std::int64_t siteCount();

  // Requests the agent received, as "METHOD path" lines.
  std::vector<std::string> agentCalls();
  // The JSON bodies the agent received on one method and path.
  std::vector<boost::json::object> agentBodies(std::string_view method, std::string_view path);
  // Waits (bounded) until the agent has received `n` requests on method and path.
  bool waitForCalls(std::string_view method, std::string_view path, std::size_t n);

  std::string admin;  // an administrator's token
  std::unique_ptr<fake::FakeAgent> agent;
};

}  // namespace hd::test::sites
