// The DNS routes as buildRouter assembles them, against a migrated database and a fake
// agent registered as the server with the role "dns".
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake-agent/fake_agent.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/domains.hpp"

namespace hd::test::dns {

using access::Answer;

struct Tenant {
  models::User user;
  std::uint64_t customerID = 0;
  std::string token;
};

class DNSTest : public access::AccessTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A customer user with a customer row; with `subscribe`, an active subscription whose
  // package grants "perm_manage_dns" as `permDNS` says.
  Tenant addTenant(bool subscribe = true, bool permDNS = true, std::optional<std::uint64_t> resellerID = std::nullopt);
  // A reseller user with its reseller row (id in `resellerID`).
  Tenant addResellerTenant(std::uint64_t& resellerID);
  models::DNSZone addZoneRow(std::string_view name, std::uint64_t customerID, std::uint64_t subscriptionID = 0);
  models::Domain addDomain(std::string_view name, std::uint64_t customerID, std::uint64_t subscriptionID = 0);
  void setSetting(std::string_view key, std::string_view value);
  void setNameservers(std::vector<std::string> hosts);
  void addAddress(std::string_view address, std::string_view type = "shared", bool active = true);

  // Zones on the fake agent, as a client of it sees them (names with the final dot).
  std::vector<std::string> agentZones();
  void agentCreateZone(std::string_view name);
  // The rrsets the fake agent holds for a zone: "name type content|content" lines.
  std::vector<std::string> agentRecords(std::string_view zone);
  // Requests the agent received, as "METHOD path" lines (health checks aside).
  std::vector<std::string> agentCalls();
  std::vector<std::string> zoneRowNames();

  // Removes the server row: the DNS agent can no longer be resolved.
  void dropDNSServer();

  std::string admin;  // an administrator's token
  std::unique_ptr<fake::FakeAgent> agent;
};

}  // namespace hd::test::dns
