// The IP address pool: entries with their server and subscription names, partial updates
// that keep an assignment, the refusal to delete an address in use, and detection of the
// addresses the agents report.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "integration/handlers/system/sysadmin_fixture.hpp"

namespace hd::test::sysadmin {
namespace {

using boost::json::parse;
using boost::json::serialize;

// Drives the admin address endpoints over HTTP and checks two things: the answer, and the stored
// row read straight from the database. A test creates an address, uses the returned id to build
// the request path or look up the row, and then changes or deletes it. State builds up within a
// test, so the case tables run in order and later checks depend on earlier requests.
class IPPoolAPI : public SysadminTest {
 protected:
  // A refused create is recorded but doesn't end the test; the caller then gets id 0.
  std::uint64_t create(const std::string& body) {
    auto r = adm("POST", "/api/v1/admin/ip-addresses", body);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? r.data().at("id").to_number<std::uint64_t>() : 0;
  }
  // Unwraps the lookup directly, so the row must exist. A deleted id has to be checked with find
  // instead.
  models::IPAddress row(std::uint64_t id) { return db().find<models::IPAddress>(id).value(); }
};

TEST_F(IPPoolAPI, CreateAndList) {
  auto a = startAgent();
  addServer(*a, 2);
  auto cust = addCustomer();
  auto sub = addSubscription(cust.ID);

  struct Row {
    const char* body;
    int status;
    // "*" skips the comparison of the error text, and "<null>" is what error() gives for a
    // successful create.
    const char* error;
  };
  // Order matters. The three accepted bodies come first, so they hold ids 1 to 3, which are read
  // below. The last body repeats the first one's address and fails only because that row is
  // already stored.
  const Row rows[] = {
      {R"({"server_id":2,"address":"203.0.113.5"})", 201, "<null>"},
      {R"({"server_id":2,"address":"203.0.113.6","type":"","comment":"spare"})", 201, "<null>"},
      {R"({"server_id":3,"address":"not an address","type":"dedicated"})", 201, "<null>"},
      {R"({"server_id":0,"address":"203.0.113.7"})", 400, "*"},
      {R"({"server_id":2})", 400, "*"},
      {R"({"server_id":2,"address":"203.0.113.5"})", 500, "db error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto ans = adm("POST", "/api/v1/admin/ip-addresses", std::string(r.body));
    EXPECT_EQ(ans.status, r.status) << ans.raw;
    if (std::string_view(r.error) != "*") {
      EXPECT_EQ(ans.error(), r.error);
    }
    if (r.status != 201) {
      EXPECT_EQ(ans.message(), "");
    }
  }
  EXPECT_EQ(row(1).Type, "shared");
  EXPECT_EQ(row(2).Type, "shared");
  EXPECT_EQ(row(3).Type, "dedicated");

  // Only row 1 gets a subscription, so the list shows an assigned entry beside unassigned ones.
  ASSERT_EQ(adm("PUT", "/api/v1/admin/ip-addresses/1", boost::json::object{{"subscription_id", sub.ID}}).status, 200);
  // An empty type filter counts as no filter: the shared and the dedicated rows all come back.
  auto all = adm("GET", "/api/v1/admin/ip-addresses?type=");
  ASSERT_EQ(all.status, 200);
  const auto& list = all.data().as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("server_name"), "server-2");
  EXPECT_EQ(jtext(list[0].at("subscription_name")), sub.MainDomain);
  EXPECT_EQ(list[0].at("subscription_id"), sub.ID);
  // Without an assignment the name is still sent, as an empty string, while the id key is left out
  // altogether.
  EXPECT_EQ(list[1].at("subscription_name"), "");
  EXPECT_FALSE(list[1].as_object().contains("subscription_id"));
  // This test adds no server 3, so the entry is listed with an empty server name rather than
  // dropped.
  EXPECT_EQ(list[2].at("server_name"), "");

  auto two = adm("GET", "/api/v1/admin/ip-addresses?server_id=2");
  EXPECT_EQ(two.data().as_array().size(), 2u);
  auto dedicated = adm("GET", "/api/v1/admin/ip-addresses?type=dedicated");
  EXPECT_EQ(dedicated.data().as_array().size(), 1u);
}

TEST_F(IPPoolAPI, UpdateChangesOnlyWhatIsSent) {
  auto cust = addCustomer();
  auto sub = addSubscription(cust.ID);
  auto id = create(R"({"server_id":1,"address":"203.0.113.5","comment":"first"})");
  const std::string path = "/api/v1/admin/ip-addresses/" + std::to_string(id);
  // Sets both links beforehand, so the cases below can tell a field left out from one sent as
  // null.
  ASSERT_EQ(adm("PUT", path, boost::json::object{{"subscription_id", sub.ID}, {"reseller_id", 4}}).status, 200);

  struct Row {
    const char* body;
    const char* comment;
    std::optional<std::uint64_t> reseller;
    bool subscription;  // still assigned
    bool active;
    const char* address;
  };
  const Row rows[] = {
      // A comment edit keeps the assignment.
      {R"({"comment":"edge router"})", "edge router", 4, true, true, "203.0.113.5"},
      {R"({"active":false,"address":""})", "edge router", 4, true, false, "203.0.113.5"},
      {R"({"address":"203.0.113.9","type":"dedicated"})", "edge router", 4, true, false, "203.0.113.9"},
      {R"({"reseller_id":null,"comment":null})", "", std::nullopt, true, false, "203.0.113.9"},
      {R"({"subscription_id":null,"active":true})", "", std::nullopt, false, true, "203.0.113.9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto ans = adm("PUT", path, std::string(r.body));
    // Fatal, because the remaining cases would otherwise be compared with a row that missed an
    // update.
    ASSERT_EQ(ans.status, 200) << ans.raw;
    EXPECT_EQ(ans.message(), "IP-Adresse aktualisiert");
    auto saved = row(id);
    EXPECT_EQ(saved.Comment, r.comment);
    EXPECT_EQ(saved.ResellerID, r.reseller);
    EXPECT_EQ(saved.SubscriptionID.has_value(), r.subscription);
    EXPECT_EQ(saved.Active, r.active);
    EXPECT_EQ(saved.Address, r.address);
    EXPECT_EQ(saved.ServerID, 1u);
  }
  EXPECT_EQ(adm("PUT", "/api/v1/admin/ip-addresses/999", std::string("{}")).raw,
            R"({"data":null,"error":"not found","message":""})");
  EXPECT_EQ(adm("PUT", path, std::string(R"({"active":"no"})")).status, 400);
  EXPECT_EQ(adm("PUT", "/api/v1/admin/ip-addresses/x", std::string("{}")).error(), "invalid id");
}

TEST_F(IPPoolAPI, DeleteRefusesAnAddressInUse) {
  auto cust = addCustomer();
  auto sub = addSubscription(cust.ID);
  auto id = create(R"({"server_id":1,"address":"203.0.113.5"})");
  // The link is written on the subscription's side, and its status is expired: even a subscription
  // that has run out blocks the delete.
  ASSERT_TRUE(db().exec("UPDATE subscriptions SET ip_address_id = $1, status = 'expired' WHERE id = $2", {id, sub.ID}));
  const std::string path = "/api/v1/admin/ip-addresses/" + std::to_string(id);
  EXPECT_EQ(adm("DELETE", path).raw,
            R"({"data":null,"error":"ip_in_use","message":"IP-Adresse wird noch von Subscriptions verwendet"})");
  ASSERT_TRUE(db().exec("UPDATE subscriptions SET ip_address_id = NULL"));
  EXPECT_EQ(adm("DELETE", path).raw, R"({"data":null,"error":null,"message":"IP-Adresse gelöscht"})");
  EXPECT_FALSE(db().find<models::IPAddress>(id));
  // Deleting an unknown id succeeds, unlike updating one, which answers "not found".
  EXPECT_EQ(adm("DELETE", "/api/v1/admin/ip-addresses/424242").status, 200);
}

TEST_F(IPPoolAPI, DetectAddsOnlyUnknownAddresses) {
  // Has to run before any server is added, since it expects the answer for an empty server list.
  EXPECT_EQ(adm("POST", "/api/v1/admin/ip-addresses/detect").raw,
            R"({"data":null,"error":"no servers configured","message":""})");

  // Both live agents report 203.0.113.10 and 2001:db8::10; the first is already in the pool
  // under server 2 and stays there.
  auto a = startAgent(), b = startAgent();
  addServer(*a, 1);
  addServer(*b, 2);
  addDeadServer(3);
  // Server 1 reports this address too, so detection could only keep it under server 2 by leaving
  // the existing row alone.
  auto known = create(R"({"server_id":2,"address":"203.0.113.10"})");

  auto first = adm("POST", "/api/v1/admin/ip-addresses/detect");
  ASSERT_EQ(first.status, 200) << first.raw;
  // Two live agents with two addresses each make 4 detected; the dead server adds none but still
  // counts among the 3 in the message. Only the IPv6 address is new, and its second report creates
  // no second row.
  EXPECT_EQ(serialize(first.data()), R"({"detected":4,"created":1})");
  EXPECT_EQ(first.message(), "4 IP-Adressen auf 3 Servern erkannt, 1 neu hinzugefügt");
  EXPECT_EQ(row(known).ServerID, 2u);
  auto added = db().first<models::IPAddress>(db::where("address = $1", "2001:db8::10"));
  ASSERT_TRUE(added);
  // Both servers report this address; it is stored under server 1, whose name also appears in the
  // generated comment.
  EXPECT_EQ(added->ServerID, 1u);
  EXPECT_EQ(added->Type, "shared");
  EXPECT_EQ(added->Comment, "Auto-erkannt (server-1, 6, eth0)");

  // Repeating the detection still counts all 4 reports but creates nothing, as both addresses are
  // now in the pool.
  auto second = adm("POST", "/api/v1/admin/ip-addresses/detect");
  EXPECT_EQ(serialize(second.data()), R"({"detected":4,"created":0})");
}

}  // namespace
}  // namespace hd::test::sysadmin
