// A domain's redirect target and status reach the redirect host's configuration on the web
// server: new values are checked on both routes before any agent call, and a target stored
// before the checks stays in its row but never reaches the agent again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "integration/sites/site_fixture.hpp"
#include "support/log_capture.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using DomainRedirects = SiteTest;

// In a web server configuration the first semicolon would end the redirect directive and the brace
// would close its block, so the middle part would stand as a server block of its own, while the #
// would comment out whatever follows the target.
const char* const kInjected = "https://x.example/; } server { listen 80; root /; autoindex on; } #";

// One request and its expected outcome, used for creation and update alike. A row with an error
// never has its sentType read, because both loops go on to the next case first; the 0 there is
// only a filler.
struct RedirectCase {
  std::string url;
  std::int64_t type;
  const char* error;  // nullptr: accepted
  int sentType;       // the status the redirect host is given
};

// The row with kInjected and 444 is wrong in both fields and expects the target's error, which
// fixes the order: the target is checked before the type. The 444 row with a good target shows
// that the type is refused on its own as well.
const RedirectCase kRedirectCases[] = {
    {"https://www.example.org/", 301, nullptr, 301},
    {"https://www.example.org/shop?from=old#top", 308, nullptr, 308},
    {"http://www.example.org", 0, nullptr, 301},
    {kInjected, 444, "invalid redirect_url", 0},
    {"https://x.example/\n}\nserver {\n  listen 80;\n  root /;\n", 301, "invalid redirect_url", 0},
    {"https://x.example/$request_uri", 301, "invalid redirect_url", 0},
    {"https://x.example/\"a", 301, "invalid redirect_url", 0},
    {"https://x.example/a b", 301, "invalid redirect_url", 0},
    {"www.example.org", 301, "invalid redirect_url", 0},
    {"https://www.example.org/", 200, "invalid redirect_type", 0},
    {"https://www.example.org/", 444, "invalid redirect_type", 0},
    {"https://www.example.org/", 303, "invalid redirect_type", 0},
};

// An empty name and a customerID of 0 leave their keys out, so one helper serves three bodies: the
// admin creation with both, the customer creation with the name alone, and the update with
// neither.
std::string redirectBody(const RedirectCase& k, std::string_view name = {}, std::uint64_t customerID = 0) {
  json::object o{{"status", "redirect"}, {"redirect_url", k.url}, {"redirect_type", k.type}};
  if (!name.empty()) o["name"] = name;
  if (customerID) o["customer_id"] = customerID;
  return json::serialize(o);
}

// The table runs four times: creation and then update, each first as customer and then as admin. A
// refused case must leave the agent without a single call; an accepted one must produce exactly
// one redirect host request.
TEST_F(DomainRedirects, CreateAndUpdateCheckTargetAndType) {
  auto t = addTenant();
  const auto admin_ = admin;
  int n = 0;
  for (const bool asAdmin : {false, true}) {
    for (const auto& k : kRedirectCases) {
      // The counter runs on across both routes, so the 12 cases give r1.example to r24.example and
      // no creation fails merely because its name is taken.
      const std::string name = fmt::format("r{}.example", ++n);
      backgroundPool().waitIdle();  // the last domain's DKIM key
      // Clearing has to come after the wait. A key request still running from the previous domain
      // would otherwise arrive after the clear and break the check that a refused case makes no
      // agent call.
      agent->clearRequests();
      auto a = asAdmin ? callAs(admin_, "POST", "/api/v1/admin/domains", redirectBody(k, name, t.customerID))
                       : callAs(t.token, "POST", "/api/v1/domains", redirectBody(k, name));
      const auto row = fmt::format("create {} {} {}", asAdmin ? "admin" : "customer", k.url, k.type);
      if (k.error) {
        EXPECT_EQ(a.status, 400) << row << a.raw;
        EXPECT_EQ(a.error(), k.error) << row;
        EXPECT_TRUE(agentCalls().empty()) << row;
        continue;
      }
      ASSERT_EQ(a.status, 201) << row << a.raw;
      EXPECT_EQ(a.data().at("redirect_type"), k.sentType) << row << ": 0 is stored as 301";
      auto sent = agentBodies("POST", "/api/v1/redirect-vhost");
      ASSERT_EQ(sent.size(), 1u) << row;
      EXPECT_EQ(sent[0].at("redirect_url").as_string(), k.url) << row;
      EXPECT_EQ(sent[0].at("redirect_type"), k.sentType) << row;
    }
  }

  // The update loop does not wait between cases, so the creations' background work has to end
  // before it starts.
  backgroundPool().waitIdle();
  auto d = addDomain("moving.example", t.customerID);
  for (const bool asAdmin : {false, true}) {
    for (const auto& k : kRedirectCases) {
      agent->clearRequests();
      auto a = asAdmin ? callAs(admin_, "PUT", fmt::format("/api/v1/admin/domains/{}", d.ID), redirectBody(k))
                       : callAs(t.token, "PUT", fmt::format("/api/v1/domains/{}", d.ID), redirectBody(k));
      const auto row = fmt::format("update {} {} {}", asAdmin ? "admin" : "customer", k.url, k.type);
      if (k.error) {
        EXPECT_EQ(a.status, 400) << row << a.raw;
        EXPECT_EQ(a.error(), k.error) << row;
        EXPECT_TRUE(agentCalls().empty()) << row;
        continue;
      }
      ASSERT_EQ(a.status, 200) << row << a.raw;
      // Compared with type, not sentType: for the case with 0 the answer shows 0 while the agent
      // is still given 301, so the default is applied on the way to the agent and not in the row.
      EXPECT_EQ(a.data().at("redirect_type"), k.type) << row << ": an update stores 0 as 0";
      auto sent = agentBodies("POST", "/api/v1/redirect-vhost");
      ASSERT_EQ(sent.size(), 1u) << row;
      EXPECT_EQ(sent[0].at("redirect_url").as_string(), k.url) << row;
      EXPECT_EQ(sent[0].at("redirect_type"), k.sentType) << row;
    }
  }
}

// A row written before the checks: sending it back unchanged with another field still
// updates the domain, but its target never reaches the agent; a change that leaves the
// redirect on asks for a valid target and type.
TEST_F(DomainRedirects, StoredTargetsFromBeforeTheChecks) {
  auto t = addTenant();
  auto d = addDomain("legacy.example", t.customerID);
  d.Status = "redirect";
  d.RedirectURL = kInjected;
  d.RedirectType = 444;
  // Written straight to the database, since the route would answer 400 to this target.
  ASSERT_TRUE(db().update(d));
  const std::string path = fmt::format("/api/v1/domains/{}", d.ID);

  {
    // The capture has to exist before the request and is limited to this block, so the count below
    // covers this one update.
    LogCapture logs;
    auto a = callAs(t.token, "PUT", path,
                    json::serialize(json::object{{"status", "redirect"},
                                                 {"redirect_url", kInjected},
                                                 {"redirect_type", 444},
                                                 {"catch_all_email", "info@legacy.example"}}));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.data().at("catch_all_email"), "info@legacy.example");
    EXPECT_EQ(a.data().at("redirect_url"), kInjected);
    EXPECT_TRUE(agentBodies("POST", "/api/v1/redirect-vhost").empty());
    // The log entry shows that the update did reach the sending step and was stopped there, which
    // an empty request list alone would not prove.
    EXPECT_EQ(logs.withMsg("redirect vhost: stored target refused").size(), 1u);
  }

  struct Step {
    json::object body;
    int status;
    const char* error;
  };
  // The steps share one row and depend on their order. The first sends a good target but meets the
  // stored 444; the second sends a good type and still meets the stored target, so the refused
  // first step saved nothing. Switching to active is accepted and keeps both old values, which is
  // why turning the redirect on again fails until both are replaced.
  const Step steps[] = {
      {{{"redirect_url", "https://www.example.org/"}}, 400, "invalid redirect_type"},
      {{{"redirect_type", 301}}, 400, "invalid redirect_url"},
      {{{"status", "active"}}, 200, nullptr},
      {{{"status", "redirect"}}, 400, "invalid redirect_url"},
      {{{"status", "redirect"}, {"redirect_url", "https://www.example.org/"}}, 400, "invalid redirect_type"},
  };
  for (const auto& s : steps) {
    agent->clearRequests();
    auto a = callAs(t.token, "PUT", path, json::serialize(s.body));
    EXPECT_EQ(a.status, s.status) << json::serialize(s.body) << a.raw;
    if (s.error) {
      EXPECT_EQ(a.error(), s.error) << json::serialize(s.body);
    }
    // Checked for the accepted step too. It looks only at the POST, as leaving the redirect may
    // cause other agent calls.
    EXPECT_TRUE(agentBodies("POST", "/api/v1/redirect-vhost").empty()) << json::serialize(s.body);
  }

  agent->clearRequests();
  // Target and type are replaced in the same request, the one way left to turn the redirect on for
  // this row.
  auto a = callAs(t.token, "PUT", path, R"({"status":"redirect","redirect_url":"https://www.example.org/","redirect_type":302})");
  ASSERT_EQ(a.status, 200) << a.raw;
  auto sent = agentBodies("POST", "/api/v1/redirect-vhost");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("redirect_url"), "https://www.example.org/");
  EXPECT_EQ(sent[0].at("redirect_type"), 302);
}

}  // namespace
}  // namespace hd::test::sites
