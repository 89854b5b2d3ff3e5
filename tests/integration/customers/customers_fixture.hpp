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

  // The stored package as its JSON form.
  boost::json::object storedPackage(std::uint64_t id);
};

// `actual` equals `expected`; for "extension_permissions" both are compared as the JSON
// they hold, since the database normalises the text of the column.
void expectField(const boost::json::object& o, std::string_view key, const boost::json::value& expected);

}  // namespace hd::test::customers
