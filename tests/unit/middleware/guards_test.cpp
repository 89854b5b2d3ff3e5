// The pure parts of the guards: whitelist entry kinds, the paths that stay open during
// maintenance, the role check, and the lock's text.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/request_scope.hpp"
#include "http/claims.hpp"
#include "middleware/auth.hpp"
#include "middleware/caller_limit.hpp"
#include "middleware/ip_whitelist.hpp"
#include "middleware/maintenance.hpp"
#include "services/login_protection.hpp"
#include "unit/http/recorder.hpp"

namespace hd::middleware {
namespace {

TEST(IPWhitelistEntries, Kinds) {
  struct Case {
    std::string list;
    std::string client;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/33", "10.1.2.3", false},   // not a network: matches nobody
      {"10.0.0.7/8", "10.200.0.1", true},   // host bits are masked off
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"10.0.0.0/8", "not-an-ip", false},   // a client that does not parse matches no block
      {"  192.0.2.7  ", "192.0.2.7", true},
      {"\u00a0192.0.2.7\u00a0,\u00a0", "192.0.2.7", true},  // no-break spaces of a pasted list
      {"192.0.2.7", "192.0.2.8", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},  // IPv4 equals its IPv4-mapped form
      {"2001:DB8::1", "2001:db8::1", true},     // compared as addresses, not text
      {"203.0.113.1,,192.0.2.7", "192.0.2.7", true},
      {"203.0.113.1\r\n\n192.0.2.7\n", "192.0.2.7", true},
      {"\t,\n ,", "192.0.2.7", false},
      {"", "192.0.2.7", false},
      {"office-gateway", "office-gateway", true},  // neither parses: exact text
      {"192.0.2.7", "192.0.2.07", false},          // a client that does not parse compares as text
      {"192.0.2.07", "192.0.2.07", true},
      {"192.0.2.7:80", "192.0.2.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(whitelistAllows(c.list, c.client), c.allowed) << c.list << " / " << c.client;
}

TEST(Maintenance, ExemptPaths) {
  struct Case {
    std::string path;
    bool exempt;
  };
  std::vector<Case> cases = {
      {"/api/v1/auth/login", true},       {"/api/v1/auth/webhooks", true}, {"/api/v1/setup/complete", true},
      {"/api/docs", true},                {"/api/docs/openapi.yaml", true}, {"/health", true},
      {"/api/v1/auth", false},            {"/api/v1/setup", false},         {"/api/v1/sites", false},
      {"/api/v1/agent-install/x", false}, {"/health/", false},              {"/api/v1/authx/login", false},
  };
  for (const auto& c : cases) EXPECT_EQ(maintenanceExempt(c.path), c.exempt) << c.path;
}

// RequireRole behind a stand-in for Auth that takes the claims from request headers.
TEST(RequireRole, RolesAndImpersonation) {
  http::Engine e;
  auto fakeAuth = [](http::Context& c) {
    if (auto role = c.GetHeader("X-Test-Role"); !role.empty()) {
      http::Claims claims;
      claims.UserID = 9;
      claims.Role = std::string(role);
      claims.OriginalRole = std::string(c.GetHeader("X-Test-Original-Role"));
      if (!claims.OriginalRole.empty()) claims.ImpersonatedBy = 1;
      http::SetAuth(c, claims);
    }
  };
  auto ok = [](http::Context& c) { c.String(200, "ok"); };
  e.GET("/admin", fakeAuth, RequireRole({"admin"}), ok);
  e.GET("/reseller", fakeAuth, RequireRole({"reseller"}), ok);
  e.GET("/webhooks", fakeAuth, RequireRole({"admin", "reseller"}), ok);

  struct Case {
    std::string path;
    std::string role, originalRole;
    int status;
    std::string body;
  };
  const std::string notAuth = R"({"data":null,"error":"not authenticated","message":"Authentication required"})";
  const std::string denied =
      R"({"data":null,"error":"insufficient permissions","message":"You do not have permission to access this resource"})";
  std::vector<Case> cases = {
      {"/admin", "", "", 401, notAuth},
      {"/admin", "admin", "", 200, "ok"},
      {"/admin", "Admin", "", 403, denied},  // exact comparison
      {"/reseller", "admin", "", 403, denied},
      {"/webhooks", "customer", "", 403, denied},
      {"/webhooks", "admin", "", 200, "ok"},
      {"/webhooks", "reseller", "", 200, "ok"},
      // An administrator acting as a reseller is a reseller here.
      {"/reseller", "reseller", "admin", 200, "ok"},
      {"/admin", "reseller", "admin", 403, denied},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (!c.role.empty()) h.push_back({"X-Test-Role", c.role});
    if (!c.originalRole.empty()) h.push_back({"X-Test-Original-Role", c.originalRole});
    auto rec = http::testing::serve(e, http::testing::makeRequest("GET", c.path, h));
    EXPECT_EQ(rec.status, c.status) << c.path << " as " << c.role;
    EXPECT_EQ(rec.body, c.body) << c.path << " as " << c.role;
  }
}

// CallerLimit names the request's caller in its scope, so what its agent answers hold of
// their shared memory is counted to it: the user, whoever it acts as, a reseller's customers
// their family together; without a sign-in its address.
TEST(CallerLimit, NamesTheRequestsCaller) {
  auto fakeAuth = [](http::Context& c) {
    if (auto user = c.GetHeader("X-Test-User"); !user.empty()) {
      http::Claims claims;
      claims.UserID = std::stoull(std::string(user));
      claims.Role = "customer";
      if (auto by = c.GetHeader("X-Test-Acting"); !by.empty()) claims.ImpersonatedBy = std::stoull(std::string(by));
      http::SetAuth(c, claims);
      if (auto family = c.GetHeader("X-Test-Family"); !family.empty())
        c.Set(std::string(kCallerFamilyKey), std::uint64_t{std::stoull(std::string(family))});
    }
  };
  http::Engine e;
  e.GET("/x", fakeAuth, CallerLimit(), [](http::Context& c) { c.String(200, std::string(RequestScope::currentCaller())); });
  struct Case {
    const char* what;
    http::Headers headers;
    std::string caller;
  } cases[] = {
      {"a signed-in user", {{"X-Test-User", "7"}}, "u7"},
      {"an administrator acting as a customer", {{"X-Test-User", "7"}, {"X-Test-Acting", "1"}}, "u1"},
      // Counted apart, each of a reseller's customers would keep one read the budget never
      // cuts, and a few of them would hold all of it.
      {"a reseller's customer", {{"X-Test-User", "8"}, {"X-Test-Family", "5"}}, "f5"},
      {"another customer of the reseller", {{"X-Test-User", "9"}, {"X-Test-Family", "5"}}, "f5"},
      {"without a sign-in", {}, "a192.0.2.40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = http::testing::serve(e, http::testing::makeRequest("GET", "/x", c.headers, {}, "192.0.2.40"));
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.body, c.caller);
  }
}

// CallerLimit's refusals count against the caller: past twice its request limit within a
// second, requests with the same credential, or any credential it used lately, are refused
// before authentication runs, from its address and from any other (a new address each time
// would otherwise reach authentication each time); another caller, a credential new to it,
// requests without one (the sign-ins of all addresses are no one caller's), and the next
// second, are let through to it.
TEST(RefusalLimit, AFloodPastTheBoundIsRefusedBeforeAuthentication) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  resetRefusalCounts();
  setCallerRequestLimit(1);
  struct Restore {
    ~Restore() {
      setClock(nullptr);
      setCallerRequestLimit(kDefaultCallerRequestLimit);
    }
  } restore;
  std::atomic<int> authRuns{0};
  auto fakeAuth = [&](http::Context& c) {
    ++authRuns;
    http::Claims claims;
    claims.UserID = std::stoull(std::string(c.GetHeader("X-Test-User")));
    claims.Role = "customer";
    http::SetAuth(c, claims);
  };
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  http::Engine e;
  e.GET("/x", RefusalLimit(), fakeAuth, CallerLimit(), [&](http::Context& c) {
    if (c.GetHeader("X-Hold") == "1") {
      inside.set_value();
      released.wait();
    }
    c.String(200, "ok");
  });
  auto as = [&](std::string user, std::string credential, std::string peer, http::Headers extra = {}) {
    extra.push_back({"X-Test-User", std::move(user)});
    extra.push_back({"Authorization", std::move(credential)});
    return http::testing::serve(e, http::testing::makeRequest("GET", "/x", extra, {}, std::move(peer)));
  };
  // User 1 holds its one place; its refusals up to twice its limit reach authentication.
  std::thread holder([&] { as("1", "Bearer one", "192.0.2.10", {{"X-Hold", "1"}}); });
  inside.get_future().wait();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(as("1", "Bearer one", "192.0.2.10").status, 429);
  EXPECT_EQ(authRuns.load(), 4);
  // Refused requests without a credential, each from an address of its own.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(as("1", "", fmt::format("192.0.2.{}", 50 + i)).status, 429);
  EXPECT_EQ(authRuns.load(), 7);

  struct Row {
    std::string name;
    std::string user, credential, peer;
    bool nextSecond;
    int status;
    bool authRan;
  } rows[] = {
      {"the same credential from the same address", "1", "Bearer one", "192.0.2.10", false, 429, false},
      {"control: another caller", "2", "Bearer two", "192.0.2.10", false, 200, true},
      {"control: another credential of the caller", "1", "Bearer other", "192.0.2.10", false, 429, true},
      {"the same credential from another address", "1", "Bearer one", "192.0.2.11", false, 429, false},
      {"the same credential from another network", "1", "Bearer one", "2001:db8:0:9::1", false, 429, false},
      // The caller is past its tally: a key it used before is refused at any address, a key
      // it never used reaches authentication once.
      {"a key the caller used before, from another address", "1", "Bearer other", "192.0.2.12", false, 429, false},
      {"control: a key the caller never used, from another address", "1", "Bearer newer", "192.0.2.13", false, 429, true},
      {"control: no credential, from yet another address", "1", "", "192.0.2.60", false, 429, true},
      {"control: the next second", "1", "Bearer one", "192.0.2.10", true, 429, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.nextSecond) clock->advance(std::chrono::seconds(1));
    const int before = authRuns.load();
    auto rec = as(row.user, row.credential, row.peer);
    EXPECT_EQ(rec.status, row.status);
    EXPECT_EQ(authRuns.load() - before, row.authRan ? 1 : 0);
    if (rec.status == 429) {
      EXPECT_EQ(rec.header("Retry-After"), "1");
      EXPECT_NE(rec.body.find(R"("error":"too_many_requests")"), std::string::npos) << rec.body;
    }
  }
  release.set_value();
  holder.join();
}

// A caller rotating its credentials (new API keys, junk Authorization headers) makes each
// refusal look like a new caller's: the address's refusals, whatever they carried, past
// addressRefusalLimit() in a second stop that address at the chain's start, but for the
// credentials it let through lately, which go on by their own caller's tally (users behind
// one NAT address keep their way in), also when another caller's credential was used at as
// many addresses as the credentials kept can hold. Controls: such a neighbour, another
// address, the next second, and a busy address of many users without refusals.
TEST(RefusalLimit, RotatingCredentialsAreCountedByTheirAddress) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  resetRefusalCounts();
  setCallerRequestLimit(1);
  struct Restore {
    ~Restore() {
      setClock(nullptr);
      setCallerRequestLimit(kDefaultCallerRequestLimit);
    }
  } restore;
  std::atomic<int> authRuns{0};
  auto fakeAuth = [&](http::Context& c) {
    ++authRuns;
    http::Claims claims;
    claims.UserID = std::stoull(std::string(c.GetHeader("X-Test-User")));
    claims.Role = "customer";
    http::SetAuth(c, claims);
  };
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  http::Engine e;
  e.GET("/x", RefusalLimit(), fakeAuth, CallerLimit(), [&](http::Context& c) {
    if (c.GetHeader("X-Hold") == "1") {
      inside.set_value();
      released.wait();
    }
    c.String(200, "ok");
  });
  auto as = [&](std::string user, std::string credential, std::string peer, http::Headers extra = {}) {
    extra.push_back({"X-Test-User", std::move(user)});
    extra.push_back({"Authorization", std::move(credential)});
    return http::testing::serve(e, http::testing::makeRequest("GET", "/x", extra, {}, std::move(peer)));
  };
  // An IPv6 client counts by its /64: the flood below takes a new address for every request.
  const std::string flooder = "2001:db8:0:7::20";
  // Another caller's key used at as many addresses as the credentials kept can hold: it does
  // not keep the neighbour below from being kept.
  for (std::size_t i = 0; i < kServedEntries; ++i)
    ASSERT_EQ(as("6", "Bearer six", fmt::format("10.{}.{}.1", i / 256, i % 256)).status, 200) << i;
  // A neighbour behind the same address, let through before the flood.
  ASSERT_EQ(as("4", "Bearer four", flooder).status, 200);
  std::thread holder([&] { as("1", "Bearer key-0", flooder, {{"X-Hold", "1"}}); });
  inside.get_future().wait();
  // Each with a new key: no credential is refused twice, the address past its bound.
  const std::size_t bound = addressRefusalLimit();
  ASSERT_GT(bound, 2 * callerRequestLimit());
  for (std::size_t i = 1; i <= bound + 1; ++i)
    ASSERT_EQ(as("1", fmt::format("Bearer key-{}", i), fmt::format("2001:db8:0:7::{:x}", 0x1000 + i)).status, 429) << i;
  EXPECT_EQ(authRuns.load(), static_cast<int>(kServedEntries + bound + 3));

  struct Row {
    std::string name;
    std::string user, credential, peer;
    bool nextSecond;
    int status;
    bool authRan;
  } rows[] = {
      {"yet another key of the caller", "1", "Bearer key-new", flooder, false, 429, false},
      {"a junk header from the address", "3", "junk", flooder, false, 429, false},
      {"the caller's key let through before its flood", "1", "Bearer key-0", flooder, false, 429, false},
      {"a neighbour not seen at the address before", "5", "Bearer five", flooder, false, 429, false},
      {"a new key from yet another address of the network", "1", "Bearer key-other", "2001:db8:0:7:ffff::1", false, 429, false},
      {"control: a neighbour let through before the flood", "4", "Bearer four", flooder, false, 200, true},
      {"control: the neighbour at another address of the network", "4", "Bearer four", "2001:db8:0:7::99", false, 200, true},
      {"control: another network", "2", "Bearer two", "2001:db8:0:8::20", false, 200, true},
      {"control: another address", "2", "Bearer two", "192.0.2.21", false, 200, true},
      {"control: the next second", "2", "Bearer two", flooder, true, 200, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.nextSecond) clock->advance(std::chrono::seconds(1));
    const int before = authRuns.load();
    auto rec = as(row.user, row.credential, row.peer);
    EXPECT_EQ(rec.status, row.status);
    EXPECT_EQ(authRuns.load() - before, row.authRan ? 1 : 0);
  }
  // Control: many users behind one address, none refused, are never limited however many
  // requests they send in a second.
  for (std::size_t i = 0; i < 4 * bound; ++i) {
    const auto user = std::to_string(100 + i % 64);
    ASSERT_EQ(as(user, "Bearer " + user, "192.0.2.30").status, 200) << i;
  }
  release.set_value();
  holder.join();
}

// A reseller's customers each signed in at one shared address: once the address is past its
// refusals, they go on by their family's tally at the address too, so the family costs at
// most familyRefusalLimit() authentications of refused requests a second there, not that of
// each customer. Controls: another family's user and a customer of the panel's own seen
// there lately, the family at another address, and the next second.
TEST(RefusalLimit, AResellersCustomersAtOneAddressShareTheirFamilysTally) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  resetRefusalCounts();
  setCallerRequestLimit(1);
  setCallerFamilyLimit(2);
  struct Restore {
    ~Restore() {
      setClock(nullptr);
      setCallerRequestLimit(kDefaultCallerRequestLimit);
      setCallerFamilyLimit(kDefaultCallerFamilyLimit);
      resetRefusalCounts();
    }
  } restore;
  std::atomic<int> authRuns{0};
  auto fakeAuth = [&](http::Context& c) {
    ++authRuns;
    http::Claims claims;
    claims.UserID = std::stoull(std::string(c.GetHeader("X-Test-User")));
    claims.Role = "customer";
    http::SetAuth(c, claims);
    if (auto family = c.GetHeader("X-Test-Family"); !family.empty())
      c.Set(std::string(kCallerFamilyKey), std::uint64_t{std::stoull(std::string(family))});
  };
  std::mutex mu;
  std::condition_variable arrived;
  int inside = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  http::Engine e;
  e.GET("/x", RefusalLimit(), fakeAuth, CallerLimit(), [&](http::Context& c) {
    if (c.GetHeader("X-Hold") == "1") {
      {
        std::lock_guard lk(mu);
        ++inside;
      }
      arrived.notify_all();
      released.wait();
    }
    c.String(200, "ok");
  });
  struct Caller {
    std::string user, family;
  };
  auto as = [&](const Caller& who, std::string peer, bool hold = false, std::string credential = {}) {
    if (credential.empty()) credential = "Bearer " + who.user;
    http::Headers h{{"X-Test-User", who.user}, {"Authorization", credential}};
    if (!who.family.empty()) h.push_back({"X-Test-Family", who.family});
    if (hold) h.push_back({"X-Hold", "1"});
    return http::testing::serve(e, http::testing::makeRequest("GET", "/x", h, {}, std::move(peer)));
  };
  std::vector<std::thread> holders;
  struct LetGo {  // also when an assertion ends the test early
    std::promise<void>& release;
    std::vector<std::thread>& holders;
    ~LetGo() {
      if (holders.empty()) return;
      release.set_value();
      for (auto& t : holders) t.join();
    }
  } letGo{release, holders};
  auto hold = [&](const Caller& who, std::string peer) {
    holders.emplace_back([&, who, peer] { as(who, peer, true); });
    std::unique_lock lk(mu);
    const int before = static_cast<int>(holders.size());
    arrived.wait(lk, [&] { return inside == before; });
  };
  const std::string shared = "192.0.2.40";
  const Caller reseller{"7", "7"}, otherFamily{"200", "9"}, ownCustomer{"300", ""}, flooder{"1", ""};
  std::vector<Caller> customers;
  for (int i = 0; i < 10; ++i) customers.push_back({std::to_string(100 + i), "7"});
  // Everyone signed in at the shared address before the flood.
  for (const auto& who : customers) ASSERT_EQ(as(who, shared).status, 200) << who.user;
  for (const auto& who : {reseller, otherFamily, ownCustomer}) ASSERT_EQ(as(who, shared).status, 200) << who.user;
  // Two customers hold the family's places; a neighbour of no family floods the address with
  // new keys past its bound.
  hold(customers[0], shared);
  hold(customers[1], shared);
  hold(flooder, shared);
  for (std::size_t i = 1; i <= addressRefusalLimit() + 1; ++i)
    ASSERT_EQ(as(flooder, shared, false, fmt::format("Bearer key-{}", i)).status, 429) << i;

  // The other customers, each refused once (within its own tally): the family's tally past,
  // the rest are refused before authentication.
  const int before = authRuns.load();
  for (std::size_t i = 2; i < customers.size(); ++i) EXPECT_EQ(as(customers[i], shared).status, 429) << i;
  ASSERT_LT(familyRefusalLimit() + 1, customers.size() - 2);
  EXPECT_EQ(authRuns.load() - before, static_cast<int>(familyRefusalLimit() + 1));

  struct Row {
    std::string name;
    Caller who;
    std::string peer;
    bool nextSecond;
    int status;
    bool authRan;
  } rows[] = {
      {"a customer of the family within its own tally", customers[2], shared, false, 429, false},
      {"the reseller itself", reseller, shared, false, 429, false},
      {"control: another family's user seen at the address", otherFamily, shared, false, 200, true},
      {"control: a lone customer (the panel's own) seen at the address", ownCustomer, shared, false, 200, true},
      {"control: the family at another address", customers[3], "192.0.2.41", false, 429, true},
      {"control: the next second", customers[4], shared, true, 429, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.nextSecond) clock->advance(std::chrono::seconds(1));
    const int runs = authRuns.load();
    EXPECT_EQ(as(row.who, row.peer).status, row.status);
    EXPECT_EQ(authRuns.load() - runs, row.authRan ? 1 : 0);
  }
}

TEST(BruteForceMessage, MinutesRoundedUp) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const std::string one = "Too many login attempts. Please wait 1 minute.";
  std::vector<Case> cases = {
      {-5, one},
      {0, one},
      {1, one},
      {60, one},
      {61, "Too many login attempts. Please wait 2 minutes."},
      {900, "Too many login attempts. Please wait 15 minutes."},
      {901, "Too many login attempts. Please wait 16 minutes."},
      {3600, "Too many login attempts. Please wait 60 minutes."},
  };
  for (const auto& c : cases) EXPECT_EQ(services::BruteForceMessage(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace hd::middleware
