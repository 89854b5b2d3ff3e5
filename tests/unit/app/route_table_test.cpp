/*
 * Checks how routes are registered behind their guard chains, and that customer routes come with
 * administrator twins. The guards and the fake handler do no real work: each appends its name to a
 * shared trace, so a request's trace shows which guards ran, in which order, and which handler
 * answered. The fixture registers a small set of routes on a real engine, and its tests send
 * requests or try registrations that must be refused. The last test needs no engine: it applies
 * the twin rule to a reference table read from the source tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/test_env.hpp"
#include "app/route_table.hpp"
#include "unit/http/recorder.hpp"

namespace hd::app {
namespace {

using http::Context;
using http::testing::makeRequest;
using http::testing::serve;

// What ran for the last request, in order.
thread_local std::vector<std::string> trace;

// The name is captured by value because the returned function outlives this call. It records and
// returns without answering, so the rest of the chain still runs.
http::HandlerFunc guard(std::string name) {
  return [name](Context&) { trace.push_back(name); };
}

// Each chain has its own sequence of names, so a route registered behind the wrong chain gives a
// different trace.
GuardChains recordingChains() {
  GuardChains g;
  g.Public = {guard("maintenance")};
  g.Setup = {guard("maintenance"), guard("setup")};
  g.SignedIn = {guard("auth"), guard("maintenance")};
  g.Reseller = {guard("auth"), guard("maintenance"), guard("role:reseller")};
  g.Webhook = {guard("auth"), guard("maintenance"), guard("role:admin,reseller")};
  g.Admin = {guard("whitelist"), guard("auth"), guard("maintenance"), guard("role:admin")};
  return g;
}

// The Customer and Admin pairs serve the twin registrations, where each audience has its own
// method; Thumbnail is one method shared by both.
struct FakeSiteHandler {
  void answer(Context& c, const char* name) {
    trace.push_back(name);
    c.String(200, name);
  }
  void CustomerList(Context& c) { answer(c, "CustomerList"); }
  void AdminList(Context& c) { answer(c, "AdminList"); }
  // Also shows that ":id" reached the handler: with any value but 5 the trace would end in "?" and
  // the comparison fail.
  void CustomerGet(Context& c) { answer(c, std::string(c.Param("id")) == "5" ? "CustomerGet" : "?"); }
  void AdminGet(Context& c) { answer(c, "AdminGet"); }
  void Thumbnail(Context& c) { answer(c, "Thumbnail"); }
  void AdminEnable(Context& c) { answer(c, "AdminEnable"); }
  void PhpMyAdminRedirect(Context& c) { answer(c, "PhpMyAdminRedirect"); }
  void Proxy(Context& c) { answer(c, "Proxy"); }
};

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace.clear();
    RouteTable t(engine_.Group("/api/v1"), recordingChains());
    auto h = std::make_shared<FakeSiteHandler>();
    auto sites = t.customerGroup("/sites");
    sites.GET("", HD_TWIN(h, FakeSiteHandler, List));
    sites.GET("/:id", HD_TWIN(h, FakeSiteHandler, Get));
    // The limit is set once on the shared registration; the twins test reads it back from the
    // administrator path.
    sites.GET("/:id/thumbnail", HD_SHARED(h, FakeSiteHandler, Thumbnail)).MaxBody(1024);
    t.group("/admin/sites", Chain::Admin).POST("/:id/enable", HD_ROUTE(h, FakeSiteHandler, AdminEnable));
    t.group("", Chain::Public).GET("/databases/phpmyadmin-redirect", HD_ROUTE(h, FakeSiteHandler, PhpMyAdminRedirect));
    t.group("", Chain::SignedIn).ANY("/ext/:extensionId/*path", HD_ROUTE(h, FakeSiteHandler, Proxy));
    // Kept beyond SetUp so that tests can try further registrations on the same table.
    table_ = std::make_unique<RouteTable>(std::move(t));
  }

  // Answers the trace of one request, cleared first so nothing of an earlier one remains. The
  // trace is thread_local, so this relies on serve running the handlers on the calling thread.
  std::vector<std::string> run(const std::string& method, const std::string& target) {
    trace.clear();
    auto rec = serve(engine_, makeRequest(method, target));
    if (rec.status == 404) trace.push_back("404");
    return trace;
  }

  http::Engine engine_;
  std::unique_ptr<RouteTable> table_;
};

using Trace = std::vector<std::string>;

TEST_F(RouteTableTest, TwinsShareMethodAndPathBehindTheirOwnChains) {
  std::set<std::pair<std::string, std::string>> routes;
  for (auto& r : engine_.Routes()) routes.insert(r);
  for (std::string path : {"/sites", "/sites/:id", "/sites/:id/thumbnail"}) {
    EXPECT_TRUE(routes.count({"GET", "/api/v1" + path})) << path;
    EXPECT_TRUE(routes.count({"GET", "/api/v1/admin" + path})) << path;
  }
  // Whole traces are compared where the order of guards matters; further down, back() looks at the
  // handler alone.
  EXPECT_EQ(run("GET", "/api/v1/sites"), (Trace{"auth", "maintenance", "CustomerList"}));
  EXPECT_EQ(run("GET", "/api/v1/admin/sites"), (Trace{"whitelist", "auth", "maintenance", "role:admin", "AdminList"}));
  EXPECT_EQ(run("GET", "/api/v1/sites/5"), (Trace{"auth", "maintenance", "CustomerGet"}));
  EXPECT_EQ(run("GET", "/api/v1/admin/sites/5"), (Trace{"whitelist", "auth", "maintenance", "role:admin", "AdminGet"}));
  EXPECT_EQ(run("GET", "/api/v1/sites/5/thumbnail").back(), "Thumbnail");
  EXPECT_EQ(run("GET", "/api/v1/admin/sites/5/thumbnail").back(), "Thumbnail");
  EXPECT_EQ(engine_.BodyLimitFor("GET", "/api/v1/admin/sites/5/thumbnail"), 1024u);
  // Administrator-only routes have no customer counterpart.
  EXPECT_EQ(run("POST", "/api/v1/admin/sites/5/enable").back(), "AdminEnable");
  // The trace holds nothing but "404", so no guard ran for a path that is not registered.
  EXPECT_EQ(run("POST", "/api/v1/sites/5/enable"), (Trace{"404"}));
  EXPECT_EQ(run("GET", "/api/v1/databases/phpmyadmin-redirect"), (Trace{"maintenance", "PhpMyAdminRedirect"}));
}

TEST_F(RouteTableTest, AnyRegistersTheNineMethods) {
  // The wildcard takes the rest of the path: "shop" is the extensionId and "items/3" falls to
  // *path.
  for (std::string m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    EXPECT_EQ(run(m, "/api/v1/ext/shop/items/3"), (Trace{"auth", "maintenance", "Proxy"})) << m;
  }
}

TEST_F(RouteTableTest, ACustomerRouteCannotLackItsTwin) {
  auto h = std::make_shared<FakeSiteHandler>();
  EXPECT_THROW(table_->group("/sites", Chain::SignedIn).GET("/:id/other", HD_ROUTE(h, FakeSiteHandler, Thumbnail)),
               std::logic_error);
  // The group's prefix is empty here, so the refusal has to come from the full path of the route.
  EXPECT_THROW(table_->group("", Chain::SignedIn).GET("/email/x", HD_ROUTE(h, FakeSiteHandler, Thumbnail)),
               std::logic_error);
  // The opposite mistake: a group that has no twins cannot be opened as a customer group.
  EXPECT_THROW(table_->customerGroup("/web-stats"), std::logic_error);
  EXPECT_THROW(table_->customerGroup("/sites").handle("ANY", "/x", HD_SHARED(h, FakeSiteHandler, Thumbnail)),
               std::logic_error);
  // Groups without twins, and prefixes that only look alike, register as they are.
  EXPECT_NO_THROW(table_->group("/web-stats", Chain::SignedIn).GET("/config", HD_ROUTE(h, FakeSiteHandler, Thumbnail)));
  // "/sites-overview" starts with the letters of "/sites" but is another segment, so no twin is
  // asked for.
  EXPECT_NO_THROW(table_->group("", Chain::SignedIn).GET("/sites-overview", HD_ROUTE(h, FakeSiteHandler, Thumbnail)));
}

// The reference route table: every signed-in route of a twin group has its administrator
// twin named by the rule, and those are the table's 189 twins. (Two signed-in routes outside
// the twin groups happen to have an administrator counterpart of the same shape,
// "/subscriptions" and "/php-versions"; they are registered on their own.)
TEST(RouteTableReference, TwinGroupsMatchTheReferenceTable) {
  std::ifstream in(std::string(test::sourceDir()) + "/tools/route-coverage/routes.tsv");
  ASSERT_TRUE(in) << "reference table missing";
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string method, path, chain, handler;
    std::getline(f, method, '\t');
    std::getline(f, path, '\t');
    std::getline(f, chain, '\t');
    std::getline(f, handler, '\t');
    // Keyed by method and path, so a repeated row would replace the earlier one and the count
    // below would come out short.
    rows[{method, path}] = {chain, handler};
  }
  ASSERT_EQ(rows.size(), 662u);
  int twins = 0;
  for (const auto& [key, value] : rows) {
    const auto& [method, path] = key;
    const auto& [chain, handler] = value;
    if (chain != "signed-in") continue;
    // "/api/v1/sites/:id" becomes "/sites/:id", and its twin is looked up as
    // "/api/v1/admin/sites/:id" with the same method.
    std::string rel = path.substr(std::string("/api/v1").size());
    auto twin = rows.find({method, "/api/v1/admin" + rel});
    auto dot = handler.find('.');
    std::string type = handler.substr(0, dot), name = handler.substr(dot + 1);
    // "Customer" has 8 letters, so "CustomerList" becomes "AdminList"; a name without that prefix
    // is shared and must be the same on both sides.
    std::string adminName = name.starts_with("Customer") ? "Admin" + name.substr(8) : name;
    // A route at the right path is not enough: it must also be on the administrator chain and name
    // the expected method of the same type.
    bool hasTwin = twin != rows.end() && twin->second == std::pair<std::string, std::string>("administrator",
                                                                                            type + "." + adminName);
    if (!inTwinGroup(rel)) continue;
    EXPECT_TRUE(hasTwin) << method << ' ' << path;
    twins += hasTwin;
  }
  EXPECT_EQ(twins, 189);
}

}  // namespace
}  // namespace hd::app
