// A new user's first steps: every route that needs a sign-in called without one, and every
// route of the signed-in chain with what a first try sends (an empty body, ids of nothing, or
// of the caller's own site and database), as a customer whose package grants nothing and as
// an administrator, who has no customer profile. Each refusal is the JSON envelope with its
// error; APIConformance then holds every answer, body and all, against the served description.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "app/guard_chains.hpp"
#include "app/route_table.hpp"
#include "integration/handlers/database/database_fixture.hpp"

namespace hd::test::databases {
namespace {

class FirstSteps : public DatabaseTest {};

// `pattern` with every parameter filled with `id` (a catch-all with a file name).
std::string firstStepsTarget(const std::string& pattern, std::uint64_t id) {
  std::string out = "/api/v1";
  for (std::size_t at = 1; at <= pattern.size();) {
    auto end = pattern.find('/', at);
    if (end == std::string::npos) end = pattern.size();
    auto seg = pattern.substr(at, end - at);
    out += "/";
    out += seg.starts_with(':') ? std::to_string(id) : seg.starts_with('*') ? "index.html" : seg;
    at = end + 1;
  }
  return out;
}

TEST_F(FirstSteps, EveryRefusalOfASignedInRouteIsTheEnvelope) {
  auto nothing = [](models::Package& p) {
    p.PermCreateDomains = p.PermCreateSubdomains = p.PermCreateDatabases = p.PermCreateMailboxes = false;
    p.PermCreateForwarders = p.PermCreateFTP = p.PermCreateCronjobs = p.PermManageDNS = p.PermManageBackup = false;
    p.PermManageSSL = p.PermManagePHPSettings = p.PermManagePHPVersion = p.PermAccessFilemanager = false;
    p.PermAccessPhpMyAdmin = p.PermAccessWebmail = p.PermAccessLogs = p.PermCreateDomainAliases = false;
    p.PermManageHtpasswd = p.PermPreviewURL = false;
  };
  const auto t = addTenant(1, nothing);
  const auto admin = adminToken();
  // The first row of both tables: one id reaches the customer's site and its database.
  const auto database = addDatabaseRow(t.customer.ID, fmt::format("c{}_shop", t.customer.ID), 1, t.subscriptionID);
  ASSERT_EQ(database, t.siteID);

  http::Engine scratch;
  app::RouteTable table(scratch.Group("/api/v1"), app::guardChains(std::string(kSecret), db()));
  app::registerRouteTable(table, *w);

  // Deletes last, so that the other routes still find the site.
  auto rows = table.rows();
  std::stable_partition(rows.begin(), rows.end(), [](const app::TableRow& r) { return r.method != "DELETE"; });
  std::map<int, int> statuses;
  for (const auto& row : rows) {
    const std::string body = row.method == "GET" ? "" : "{}";
    if (row.chain != app::Chain::Public && row.chain != app::Chain::Setup && row.method != "ANY") {
      const auto target = firstStepsTarget(row.pattern, 4242);
      auto a = call(row.method, target, body);
      EXPECT_EQ(a.status, 401) << row.method << " " << target << " without a sign-in: " << a.raw;
      ++statuses[a.status];
    }
    // The caller's own account (sign-out, password, two factors) would end the walk; the
    // extension proxy passes any method on.
    if (row.chain != app::Chain::SignedIn || row.pattern.starts_with("/auth/") || row.method == "ANY") continue;
    struct Step {
      const std::string& token;
      std::uint64_t id;
    };
    for (const Step& s : {Step{t.token, 4242}, Step{t.token, t.siteID}, Step{admin, 4242}}) {
      const auto target = firstStepsTarget(row.pattern, s.id);
      SCOPED_TRACE(row.method + " " + target + (&s.token == &admin ? " (administrator)" : ""));
      auto a = as(s.token, row.method, target, body);
      ++statuses[a.status];
      if (a.status < 400) continue;
      ASSERT_TRUE(a.body.is_object()) << a.status << " " << a.raw;
      EXPECT_TRUE(a.obj().contains("error") && a.obj().at("error").is_string() && a.obj().contains("message")) << a.raw;
    }
  }
  std::string seen;
  for (const auto& [status, n] : statuses) seen += fmt::format(" {}x{}", n, status);
  RecordProperty("statuses", seen);
  EXPECT_FALSE(statuses.empty());
}

}  // namespace
}  // namespace hd::test::databases
