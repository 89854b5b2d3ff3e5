// Orphaned Linux users: the scan over every active server with its own names in use, and the
// clean-up's order of refusals before any agent is asked.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "handlers/system/system.hpp"
#include "integration/handlers/system/sysadmin_fixture.hpp"

namespace hd::test::sysadmin {
namespace {

using boost::json::parse;
using boost::json::serialize;

class OrphansAPI : public SysadminTest {};

TEST_F(OrphansAPI, ListSendsTheNamesInUseAndSortsBytewise) {
  auto a = startAgent(), c = startAgent();
  addServer(*a, 1);
  addDeadServer(2);
  addServer(*c, 3);
  auto used = addSite(1);
  auto inactive = addSite(1);
  inactive.Active = false;
  ASSERT_TRUE(db().save(inactive));
  addSite(3);
  auto unplaced = addSite(0);  // served by the default agent, the first active server's
  ASSERT_TRUE(db().exec("UPDATE sites SET server_id = 0 WHERE id = $1", {unplaced.ID}));
  c->script("POST", "/api/v1/system/orphans", fake::Reply::data(parse(R"([
      {"username":"zeta","has_dir":true},{"username":"beta","has_dir":false},{"username":"Alpha","has_user":true}])")));

  auto r = adm("GET", "/api/v1/admin/system/orphans");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& list = r.data().as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("server_id"), 1);
  EXPECT_EQ(list[0].at("hostname"), "s1.example.net");
  EXPECT_EQ(list[0].at("orphans").as_array().at(0).at("username"), "olduser1");
  EXPECT_FALSE(list[0].as_object().contains("error"));
  // The unreachable agent's entry has the call's error and no orphans.
  EXPECT_TRUE(list[1].at("orphans").is_null());
  EXPECT_TRUE(std::string(list[1].at("error").as_string()).starts_with("agent: ")) << list[1];
  std::vector<std::string> names;
  for (const auto& o : list[2].at("orphans").as_array()) names.emplace_back(o.at("username").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));

  // The server's own names travel, inactive sites' names included, and to the first active
  // server those of sites without one; another server's do not.
  auto sent = a->requests("POST", "/api/v1/system/orphans").at(0).json().at("known_usernames").as_array();
  std::vector<std::string> known;
  for (const auto& n : sent) known.emplace_back(n.as_string());
  EXPECT_NE(std::find(known.begin(), known.end(), used.LinuxUsername), known.end());
  EXPECT_NE(std::find(known.begin(), known.end(), inactive.LinuxUsername), known.end());
  EXPECT_NE(std::find(known.begin(), known.end(), unplaced.LinuxUsername), known.end());
  EXPECT_EQ(known.size(), 3u);
  EXPECT_EQ(c->requests("POST", "/api/v1/system/orphans").at(0).json().at("known_usernames").as_array().size(), 1u);
}

// A server's names are read in batches into one request: past two batches they arrive whole,
// once each and in the database's order. A name that does not fit a Linux user is refused
// for its own server before its agent is asked; the other servers' scans go on.
TEST_F(OrphansAPI, NamesInBatchesArriveWholeAndAnUnfitNameStopsOnlyItsServer) {
  auto a = startAgent(), b = startAgent();
  addServer(*a, 1);
  addServer(*b, 2);
  auto site = addSite(1);
  // A hundred rows a statement: each row of a statement updates its customer's usage row again.
  const std::string insert =
      "INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at) "
      "SELECT $1::bigint, $2::bigint, $3::text || g, 'orphans' || $2::bigint || '-' || g || '.example', "
      "'public_html', now(), now() FROM generate_series($4::int, $5::int) g";
  const auto n = static_cast<std::int64_t>(2 * handlers::kOrphanNameBatch + 1);
  for (std::int64_t from = 1; from <= n; from += 100)
    ASSERT_TRUE(db().exec(insert, {site.CustomerID, std::int64_t{1}, std::string("u"), from, std::min(n, from + 99)}));
  ASSERT_TRUE(db().exec(insert, {site.CustomerID, std::int64_t{2}, std::string("bad name "), std::int64_t{1}, std::int64_t{1}}));

  auto r = adm("GET", "/api/v1/admin/system/orphans");
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 500);
  const auto& list = r.data().as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].at("orphans").is_array());
  EXPECT_FALSE(list[0].as_object().contains("error"));
  EXPECT_TRUE(list[1].at("orphans").is_null());
  EXPECT_TRUE(jtext(list[1].at("error")).starts_with(R"(agent: value of "known_usernames[0]" refused: )"))
      << list[1];
  EXPECT_TRUE(b->requests().empty());

  auto want = db().query("SELECT linux_username FROM sites WHERE server_id = 1 ORDER BY linux_username");
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), static_cast<std::size_t>(n) + 1);
  auto calls = a->requests("POST", "/api/v1/system/orphans");
  ASSERT_EQ(calls.size(), 1u);
  const auto body = calls[0].json();
  const auto& sent = body.at("known_usernames").as_array();
  ASSERT_EQ(sent.size(), want->size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    ASSERT_EQ(jtext(sent[i]), (*want)[i][0].as<std::string>()) << "entry " << i;
}

TEST_F(OrphansAPI, NoActiveServerGivesAnEmptyList) {
  EXPECT_EQ(adm("GET", "/api/v1/admin/system/orphans").raw, R"({"data":[],"error":null,"message":"OK"})");
}

TEST_F(OrphansAPI, CleanupChecksInOrder) {
  auto a = startAgent();
  addServer(*a, 1);
  auto off = startAgent();
  addServer(*off, 2, false);
  auto inactive = addSite(1);
  inactive.Active = false;
  ASSERT_TRUE(db().save(inactive));
  a->script("POST", "/api/v1/system/orphans/cleanup", fake::Reply::error(500, "userdel failed"));

  struct Row {
    std::string body;
    int status;
    const char* error;  // exact, or "*" for the binding's or agent's own text
    const char* message;
    std::size_t agentCalls;
  };
  const Row rows[] = {
      {R"({"server_id":0,"username":"olduser1"})", 400, "*", "Invalid request body", 0},
      {R"({"server_id":1})", 400, "*", "Invalid request body", 0},
      {"{", 400, "*", "Invalid request body", 0},
      // An inactive site's name is still in use, and that is checked before the agent.
      {R"({"server_id":2,"username":")" + inactive.LinuxUsername + "\"}", 409, "still_in_use",
       "Username ist noch einer aktiven Site zugeordnet — nicht entfernen.", 0},
      {R"({"server_id":2,"username":"olduser1"})", 502, "agent_unreachable", "Agent nicht erreichbar", 0},
      {R"({"server_id":99,"username":"olduser1"})", 502, "agent_unreachable", "Agent nicht erreichbar", 0},
      {R"({"server_id":1,"username":"olduser1"})", 502, "*", "Cleanup fehlgeschlagen", 1},
      {R"({"server_id":1,"username":"olduser1"})", 200, "<null>", "Entfernt", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    clearAll({a.get(), off.get()});
    auto ans = adm("POST", "/api/v1/admin/system/orphans/cleanup", r.body);
    EXPECT_EQ(ans.status, r.status) << ans.raw;
    if (std::string_view(r.error) != "*") {
      EXPECT_EQ(ans.error(), r.error);
    }
    EXPECT_EQ(ans.message(), r.message);
    EXPECT_EQ(a->requests("POST", "/api/v1/system/orphans/cleanup").size(), r.agentCalls);
    EXPECT_TRUE(off->requests().empty());
    if (ans.status == 200) {
      EXPECT_EQ(serialize(ans.data()), R"({"username":"olduser1","server_id":1})");
    }
  }
}

TEST_F(OrphansAPI, UnreadableNamesStopBeforeAnyAgent) {
  auto a = startAgent();
  addServer(*a, 1);
  // The names in use cannot be read: neither an empty list to the agents nor a clean-up.
  ASSERT_TRUE(db().exec("ALTER TABLE sites RENAME TO sites_away"));
  auto list = adm("GET", "/api/v1/admin/system/orphans");
  auto clean = adm("POST", "/api/v1/admin/system/orphans/cleanup", std::string(R"({"server_id":1,"username":"olduser1"})"));
  ASSERT_TRUE(db().exec("ALTER TABLE sites_away RENAME TO sites"));
  for (const auto* ans : {&list, &clean}) {
    EXPECT_EQ(ans->status, 500);
    EXPECT_EQ(ans->raw, R"({"data":null,"error":"internal server error","message":"An unexpected error occurred"})");
  }
  EXPECT_TRUE(a->requests().empty());
}

}  // namespace
}  // namespace hd::test::sysadmin
