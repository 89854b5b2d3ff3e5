// The routes of packages, reseller plans, permissions and quota status through the real
// wiring and route table, on the account fixture's database, with logins for each role.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "integration/access/access_fixture.hpp"
#include "integration/handlers/quota_fixture.hpp"
#include "models/hosting.hpp"

namespace hd::test::customers {

using access::Answer;

struct Login {
  models::User user;
  std::uint64_t id = 0;  // the customers or resellers row; 0 for an administrator
  std::string token;
};

class CustomersTest : public access::AccessTest {
 protected:
  void SetUp() override;

  Login admin();
  Login reseller(std::optional<std::uint64_t> planID = std::nullopt);
  Login customer();

  // A customer owned by the reseller row `resellerID` (its login carries the id too).
  Login customerOf(std::uint64_t resellerID);
  std::uint64_t addPackage(std::string name, std::string ownerType = "admin",
                           std::optional<std::uint64_t> ownerID = std::nullopt);
  // Rows of a customer's resources, named after `name` (unique per test).
  std::uint64_t addSubscription(std::uint64_t customerID, std::uint64_t packageID, const std::string& name);
  void addSite(std::uint64_t customerID, const std::string& domain);
  void addDomain(std::uint64_t customerID, const std::string& name);
  void addDatabase(std::uint64_t customerID, const std::string& name);
  void addMailbox(std::uint64_t customerID, const std::string& address);
  void setSetting(std::string_view key, std::string_view value);
  // A fresh token of the stored user (after its password version moved).
  std::string freshToken(std::uint64_t userID);

  // The stored package as its JSON form.
  boost::json::object storedPackage(std::uint64_t id);
};

// `actual` equals `expected`; for "extension_permissions" both are compared as the JSON
// they hold, since the database normalises the text of the column.
void expectField(const boost::json::object& o, std::string_view key, const boost::json::value& expected);

}  // namespace hd::test::customers
