// Domains through the router against the fake agent (one standalone server): creation
// with its agent steps and answer shape, updates that move a domain between sites, the
// deletion's synchronous re-send, name rules and other customers' domains.
#include <gtest/gtest.h>

#include <array>

#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "fake-agent/register.hpp"
#include "integration/sites/site_fixture.hpp"
#include "models/accounts.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using Domains = SiteTest;

// Boost.JSON objects iterate in insertion order, so comparing this list also checks the order of
// the fields in the answer.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

// A body without the key gives the same empty list as one with an empty array, so an empty result
// means only that no alias was sent.
std::vector<std::string> aliasesOf(const json::object& body) {
  std::vector<std::string> out;
  if (auto* a = body.if_contains("aliases"))
    for (const auto& v : a->as_array()) out.emplace_back(v.as_string());
  return out;
}

TEST_F(Domains, CreateBindsToSiteResendsVhostAndAnswersTheItem) {
  auto t = addTenant();
  auto s = addSite(t, "shop.example");
  // The site's main name has a domain row of its own, yet the agent body below must list only
  // extra.example as an alias.
  addDomain("shop.example", t.customerID, s.ID);
  auto a = callAs(t.token, "POST", "/api/v1/domains",
                  json::serialize(json::object{{"name", "extra.example"}, {"site_id", s.ID}, {"mail_server_id", 1}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Domain erfolgreich angelegt");
  const auto& d = a.data().as_object();
  // The whole list is compared, so a field that is added, dropped or moved in the answer fails
  // here.
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"id", "customer_id", "customer_name", "site_id", "site_domain", "name",
                                                 "status", "ssl_enabled", "redirect_url", "redirect_type",
                                                 "catch_all_email", "mail_server_id", "mail_server_name",
                                                 "created_at", "zone_pending"}));
  EXPECT_EQ(d.at("zone_pending"), false);
  EXPECT_EQ(d.at("customer_name"), "Erika Muster");
  EXPECT_EQ(d.at("site_domain"), "shop.example");
  // The request names no redirect type; the answer carries the default.
  EXPECT_EQ(d.at("redirect_type"), 301);
  EXPECT_TRUE(d.at("mail_server_id").is_null()) << "customers do not choose the mail server";

  auto bodies = agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].at("domain"), "shop.example");
  EXPECT_EQ(aliasesOf(bodies[0]), std::vector<std::string>{"extra.example"});
  EXPECT_TRUE(bodies[0].contains("perf_gzip_level")) << "the full configuration is re-sent";
  // The key is requested in the background, so the test waits for the call instead of looking
  // once. The pool is then drained before the audit rows are counted.
  EXPECT_TRUE(waitForCalls("POST", "/api/v1/dkim/generate", 1));
  backgroundPool().waitIdle();
  auto audit = db().count<models::AuditLog>(db::where("action = 'create' AND resource_type = 'domain'"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, 1);
}

TEST_F(Domains, CreationRefusals) {
  auto t = addTenant();
  auto other = addTenant();
  auto theirs = addSite(other, "theirs.example");
  addDomain("held.example", other.customerID);
  // An empty error means that only the status is compared, as for the empty name.
  struct Case {
    json::object body;
    int status;
    std::string error;
  };
  // HELD.example collides with held.example, so names are compared without regard to case, and
  // shop.held.example is refused because the name above it belongs to another customer. Another
  // customer's site or subscription gets a 404, as if it did not exist.
  const Case cases[] = {
      {{{"name", ""}}, 400, ""},
      {{{"name", " spaced.example"}}, 400, "invalid domain name"},
      {{{"name", "bad_name.example"}}, 400, "invalid domain name"},
      {{{"name", "HELD.example"}}, 409, "domain already in use"},
      {{{"name", "shop.held.example"}}, 409, "domain already in use"},
      {{{"name", "new.example"}, {"site_id", theirs.ID}}, 404, "site not found"},
      {{{"name", "new.example"}, {"subscription_id", other.subscriptionID}}, 404, "subscription not found"},
      // The name row itself is asked first; the names above and below it only after the site.
      {{{"name", "held.example"}, {"site_id", theirs.ID}}, 409, "domain already in use"},
      {{{"name", "shop.held.example"}, {"site_id", theirs.ID}}, 404, "site not found"},
  };
  for (const auto& k : cases) {
    agent->clearRequests();
    auto a = callAs(t.token, "POST", "/api/v1/domains", json::serialize(k.body));
    EXPECT_EQ(a.status, k.status) << json::serialize(k.body) << " " << a.raw;
    if (!k.error.empty()) {
      EXPECT_EQ(a.error(), k.error) << json::serialize(k.body);
    }
    EXPECT_TRUE(agentCalls().empty()) << json::serialize(k.body);
  }
  // The customer route takes the owner from the token; the admin route has no such source and
  // needs it in the body.
  auto a = callAs(admin, "POST", "/api/v1/admin/domains", R"({"name":"x.example"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "customer_id required");
}

// A new domain's DKIM key goes to the server that signs its mail: the domain's own mail
// server, else the "mail" role, else the gateway of a split setup; a web server only when
// there is no mail server at all.
TEST_F(Domains, DKIMKeyGoesToTheDomainsMailServer) {
  auto t = addTenant();
  std::unique_ptr<fake::FakeAgent> second, third;
  // The fixture's agent already stands for server 1. Two more are started here and registered as
  // servers 2 and 3, each moved into the pointer declared above so that it outlives the loop.
  for (auto [id, slot] : {std::pair{std::uint64_t{2}, &second}, std::pair{std::uint64_t{3}, &third}}) {
    auto started = fake::FakeAgent::start({.token = "dkim-agent"});
    ASSERT_TRUE(started) << started.error().msg;
    *slot = std::move(*started);
    models::Server row;
    row.ID = id;
    row.Name = fmt::format("srv{}", id);
    row.Hostname = fmt::format("srv{}.hoster.example", id);
    ASSERT_TRUE(fake::registerServer(db(), **slot, w->encKey, row));
  }
  // Index i belongs to server i + 1, for the roles as well as for keyOn.
  fake::FakeAgent* agents[] = {agent.get(), second.get(), third.get()};
  // A keyOn of 3 equals no index from 0 to 2, so each of the three agents is then expected to have
  // no key request.
  struct Case {
    const char* name;
    std::array<const char*, 3> roles;  // of servers 1, 2, 3
    std::optional<std::uint64_t> mailServer;
    std::size_t keyOn;  // index into agents; 3: nowhere
  };
  // In split.example no server has the mail role, so the gateway at index 1 gets the key. In
  // single.example the mail role at index 2 wins over mail_storage at index 1. In chosen.example
  // server 3 is named in the request and gets the key although a gateway exists.
  const Case cases[] = {
      {"split.example", {"web", "mail_gateway", "mail_storage"}, {}, 1},
      {"single.example", {"web", "mail_storage", "mail"}, {}, 2},
      {"webonly.example", {"web", "dns", "backup"}, {}, 0},
      {"chosen.example", {"web", "mail_gateway", "mail_storage"}, 3, 2},
      {"nothing.example", {"dns", "backup", "backup"}, {}, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (std::size_t i = 0; i < 3; ++i) {
      // The roles of all three servers are rewritten for each case, so nothing carries over from
      // the one before.
      ASSERT_TRUE(db().updateFields<models::Server>(i + 1, {{"roles", std::string(k.roles[i])}}));
      agents[i]->clearRequests();
    }
    json::object body{{"name", k.name}, {"customer_id", t.customerID}};
    if (k.mailServer) body["mail_server_id"] = *k.mailServer;
    auto a = callAs(admin, "POST", "/api/v1/admin/domains", json::serialize(body));
    ASSERT_EQ(a.status, 201) << a.raw;
    // Without this wait a key sent late to the wrong server would be missed, and the right one
    // might not have arrived yet.
    backgroundPool().waitIdle();
    for (std::size_t i = 0; i < 3; ++i) {
      auto keys = agents[i]->requests("POST", "/api/v1/dkim/generate");
      ASSERT_EQ(keys.size(), i == k.keyOn ? 1u : 0u) << "server " << i + 1;
      if (!keys.empty()) {
        EXPECT_EQ(keys[0].json().at("domain"), k.name);
      }
    }
  }
  second->stop();
  third->stop();
}

// One domain goes through every step: from the first site to the second, then to a redirect
// without a site, then back to active. Each step starts from the row the previous one left.
TEST_F(Domains, UpdateMovesBetweenSitesAndClears) {
  auto t = addTenant();
  auto s1 = addSite(t, "one.example");
  auto s2 = addSite(t, "two.example");
  auto d = addDomain("moving.example", t.customerID, s1.ID);
  const std::string path = fmt::format("/api/v1/domains/{}", d.ID);

  auto a = callAs(t.token, "PUT", path, json::serialize(json::object{{"site_id", s2.ID}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  // A move has to re-send both sites, the old one without the alias and the new one with it.
  auto b1 = agentBodies("PUT", "/api/v1/sites/" + s1.LinuxUsername + "/reconfigure");
  auto b2 = agentBodies("PUT", "/api/v1/sites/" + s2.LinuxUsername + "/reconfigure");
  ASSERT_EQ(b1.size(), 1u) << "the old site drops the name";
  EXPECT_TRUE(aliasesOf(b1[0]).empty());
  ASSERT_EQ(b2.size(), 1u);
  EXPECT_EQ(aliasesOf(b2[0]), std::vector<std::string>{"moving.example"});

  agent->clearRequests();
  a = callAs(t.token, "PUT", path, R"({"status":"redirect","redirect_url":"https://x.example","redirect_type":0})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(a.data().as_object().contains("site_id")) << "absent site_id clears it";
  EXPECT_EQ(a.data().at("redirect_type"), 0);
  EXPECT_EQ(agent->requests("POST", "/api/v1/redirect-vhost").size(), 1u);
  // The body left out site_id, so the second site loses the name and is re-sent once, in the same
  // update that sets up the redirect host.
  EXPECT_EQ(agentBodies("PUT", "/api/v1/sites/" + s2.LinuxUsername + "/reconfigure").size(), 1u);

  agent->clearRequests();
  a = callAs(t.token, "PUT", path, R"({"status":"active"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Leaving the redirect status removes the redirect host, which the agent addresses by domain
  // name.
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/redirect-vhost/moving.example").size(), 1u);
}

TEST_F(Domains, DeleteResendsSiteBeforeAnsweringAndCleansMail) {
  auto t = addTenant();
  auto s = addSite(t, "host.example");
  auto d = addDomain("gone.example", t.customerID, s.ID);
  // The mailbox is tied to the domain by its name, and it is inserted directly so that no other
  // request is involved.
  models::Mailbox mb;
  mb.Email = "info@gone.example";
  mb.Domain = "gone.example";
  mb.CustomerID = t.customerID;
  ASSERT_TRUE(db().insert(mb));
  auto a = callAs(t.token, "DELETE", fmt::format("/api/v1/domains/{}", d.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Domain erfolgreich gelöscht");
  // Read without any wait: the site must already have been re-sent when the answer arrives. The
  // mailbox is counted only after the pool is idle, because its removal may still be running then.
  auto bodies = agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(aliasesOf(bodies[0]).empty());
  backgroundPool().waitIdle();
  auto left = db().count<models::Mailbox>(db::where("domain = 'gone.example'"));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

TEST_F(Domains, OtherCustomersDomainsAreNotFound) {
  auto t = addTenant();
  auto other = addTenant();
  auto d = addDomain("private.example", other.customerID);
  const std::string path = fmt::format("/api/v1/domains/{}", d.ID);
  // The PUT gets an empty object so that it is refused for the owner and not for an unreadable
  // body.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    auto a = callAs(t.token, method, path, std::string_view(method) == "PUT" ? "{}" : "");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.error(), "domain not found") << method;
  }
  EXPECT_TRUE(agentCalls().empty());
  auto list = callAs(t.token, "GET", "/api/v1/domains");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data().at("total"), 0);
  // An admin account has no customer profile, so the customer route refuses it instead of listing
  // everything.
  EXPECT_EQ(callAs(admin, "GET", "/api/v1/domains").error(), "customer profile not found");
}

TEST_F(Domains, AdminListSearchSortAndFilters) {
  auto t = addTenant();
  // The creation route refuses underscores, so a_b.example can exist only because addDomain does
  // not go through that check.
  for (const char* n : {"alpha.example", "beta.example", "a_b.example"}) addDomain(n, t.customerID);
  struct Case {
    std::string query;
    std::int64_t total;
    std::string first;
  };
  // %25 decodes to a percent sign, which acts as a wildcard: no name contains %ta, yet
  // beta.example is found. The word muster is in no domain name and matches all three through the
  // customer's name. A customer_id that is not a number gives an empty list, not an error.
  const Case cases[] = {
      {"?sort=name&order=desc", 3, "beta.example"},
      {"?search=a_b", 1, "a_b.example"},
      {"?search=%25ta", 1, "beta.example"},
      {"?search=muster&sort=name", 3, "a_b.example"},
      {fmt::format("?customer_id={}", t.customerID + 100), 0, ""},
      {"?customer_id=abc", 0, ""},
  };
  for (const auto& k : cases) {
    auto a = callAs(admin, "GET", "/api/v1/admin/domains" + k.query);
    ASSERT_EQ(a.status, 200) << k.query << a.raw;
    EXPECT_EQ(a.data().at("total"), k.total) << k.query;
    // Rows that expect an empty list leave first empty, since reading element 0 would throw.
    if (!k.first.empty()) {
      EXPECT_EQ(json::value_to<std::string>(a.data().at("data").as_array().at(0).at("name")), k.first) << k.query;
    }
  }
}

}  // namespace
}  // namespace hd::test::sites
