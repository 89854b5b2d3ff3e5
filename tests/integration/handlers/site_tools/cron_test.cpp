// Cron jobs through the route table: the agent install and removal around the row, the
// "active" rules, refusals that leave no row, the command and schedule rules, the lists
// and the tenant boundary.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "integration/handlers/site_tools/site_tools_fixture.hpp"
#include "models/sites.hpp"

namespace hd::test::sitetools {
namespace {

// Sends requests to the cron routes as a tenant or administrator and compares three things: the
// answer, the row in the database and the requests a fake agent has recorded. A test first adds a
// tenant, whose token and site id go into the requests. The recorded requests pile up during a
// test, so a count covers everything since the last clearing. A scripted agent reply has to be
// queued before the request that is meant to receive it.
class CronJobs : public SiteToolsTest {
 protected:
  // The arguments are pasted into the JSON text without escaping. A test can therefore pass JSON
  // escapes: the C++ literal "\\n" arrives as \n in the body and is decoded to a real line feed.
  // "extra" follows the last member directly, so it must start with a comma.
  Answer create(const std::string& token, std::uint64_t siteID, const std::string& extra = "",
                const std::string& schedule = "*/5 * * * *", const std::string& command = "php artisan schedule:run") {
    return as(token, "POST", "/api/v1/cron",
              fmt::format(R"({{"site_id": {}, "label": "job", "schedule": "{}", "command": "{}"{}}})", siteID, schedule,
                          command, extra));
  }
  std::vector<fake::RecordedRequest> installs() { return agent->requests("POST", "/api/v1/cron/install"); }
  // Counts by job id, so removals of other jobs in the same test do not disturb the number.
  std::size_t removals(std::uint64_t id) { return agent->requests("DELETE", fmt::format("/api/v1/cron/{}", id)).size(); }
};

TEST_F(CronJobs, ActiveJobsAreInstalledInactiveOnesRemoved) {
  auto t = addTenant();
  // The body carries the escape \t, which decodes to a tab, followed later by two blanks. This one
  // schedule thus tests both the stored form and the form sent to the agent.
  auto a = create(t.token, t.siteID, "", "0\\t3  * * *");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "OK");
  auto id = a.data().at("id").to_number<std::uint64_t>();
  EXPECT_EQ(a.data().at("active"), true);
  EXPECT_EQ(text(a.data().at("schedule")), "0\t3  * * *");  // stored as received
  ASSERT_EQ(installs().size(), 1u);
  auto sent = installs()[0].json().as_object();
  EXPECT_EQ(sent.at("job_id").to_number<std::uint64_t>(), id);
  EXPECT_EQ(text(sent.at("schedule")), "0 3 * * *");  // the agent gets single blanks
  EXPECT_EQ(text(sent.at("command")), "php artisan schedule:run");
  EXPECT_EQ(text(sent.at("username")), db().find<models::Site>(t.siteID)->LinuxUsername);

  auto off = create(t.token, t.siteID, R"(, "active": false)");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.data().at("active"), false);
  // Creating an inactive job still sends one removal, although nothing was ever installed under
  // its id.
  EXPECT_EQ(removals(off.data().at("id").to_number<std::uint64_t>()), 1u);

  // An update without "active" switches the job off and removes it from the agent.
  auto upd = as(t.token, "PUT", fmt::format("/api/v1/cron/{}", id),
                R"({"label": "nightly", "schedule": "0 4 * * *", "command": "true"})");
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.data().at("active"), false);
  EXPECT_EQ(removals(id), 1u);
  // Same values as the update before, plus "active": true, so the flag alone accounts for the new
  // install.
  auto on = as(t.token, "PUT", fmt::format("/api/v1/cron/{}", id),
               R"({"label": "nightly", "schedule": "0 4 * * *", "command": "true", "active": true})");
  ASSERT_EQ(on.status, 200) << on.raw;
  // One install from the first creation and one from this update; neither the inactive creation
  // nor the update without "active" added any.
  EXPECT_EQ(installs().size(), 2u);
  EXPECT_EQ(installs()[1].json().at("job_id").to_number<std::uint64_t>(), id);
}

// Commands as users write them: stored as written, the agent gets them as the crontab must
// hold them (cron reads a bare "%" as a line break, "\%" as "%").
TEST_F(CronJobs, HonestCommandsReachTheCrontabEncoded) {
  auto t = addTenant();
  struct Case {
    std::string command, crontab;
  };
  const std::vector<Case> cases = {
      {"tar czf ~/backup-$(date +%F).tgz public_html", "tar czf ~/backup-$(date +\\%F).tgz public_html"},
      {"php -r 'echo 5 % 3;' >> ~/cron.log 2>&1", "php -r 'echo 5 \\% 3;' >> ~/cron.log 2>&1"},
      {"date +\\%s > ~/stamp", "date +\\%s > ~/stamp"},  // already in the crontab's form
      {"curl -s \"https://example.org/cron?token=a%20b\"", "curl -s \"https://example.org/cron?token=a\\%20b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Without this the installs of earlier cases would still be counted, and installs()[0] would
    // be the first case's command.
    agent->clearRequests();
    // Serialized by the JSON library instead of going through create(), because these commands
    // hold double quotes and backslashes that would break a body pasted together as text.
    boost::json::object body{{"site_id", t.siteID}, {"label", "job"}, {"schedule", "0 3 * * *"}, {"command", c.command}};
    auto a = as(t.token, "POST", "/api/v1/cron", boost::json::serialize(body));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(text(a.data().at("command")), c.command);
    ASSERT_EQ(installs().size(), 1u);
    // In the first case "+%F" must arrive as "+\%F". In the third, "+\%s" must arrive unchanged,
    // because a second backslash would alter the command.
    EXPECT_EQ(text(installs()[0].json().at("command")), c.crontab);
  }
}

TEST_F(CronJobs, RefusedCreationsLeaveNoRow) {
  auto t = addTenant();
  auto other = addTenant();
  // This agent runs, but its server row is inactive, so the 502 for the site placed there comes
  // from the server's state and not from a dead listener.
  auto down = startAgent();
  addServer(*down, 2, false);
  auto siteOnDown = addSite(t.customer.ID, t.subscriptionID, 2);
  struct Case {
    std::string name;
    // Run only inside the loop, so that each request, and the scripted failure of the last case,
    // happens in its turn and the row count after it belongs to that case.
    std::function<Answer()> run;
    int status;
    // Left empty where only the status is checked.
    std::string error;
  };
  // The long schedule is "1", 249 blanks and the seven characters "* * * *", 257 in all; it still
  // has five valid fields, so only its length can be at fault. The 600 percent signs are 600 bytes
  // as typed but 1,200 once each is written with a backslash, which is past the limit of 1,000.
  const std::vector<Case> cases = {
      {"bad schedule", [&] { return create(t.token, t.siteID, "", "0 3 * * MON"); }, 400, "invalid_schedule"},
      {"six fields", [&] { return create(t.token, t.siteID, "", "0 3 * * * *"); }, 400, "invalid_schedule"},
      {"minute out of range", [&] { return create(t.token, t.siteID, "", "99 99 99 99 99"); }, 400, "invalid_schedule"},
      {"257 characters", [&] { return create(t.token, t.siteID, "", "1" + std::string(249, ' ') + "* * * *"); }, 400,
       "invalid_schedule"},
      {"line feed in command", [&] { return create(t.token, t.siteID, "", "* * * * *", "true\\n* * * * * evil"); }, 400,
       "invalid_command"},
      {"carriage return in command", [&] { return create(t.token, t.siteID, "", "* * * * *", "true\\revil"); }, 400,
       "invalid_command"},
      {"NUL in command", [&] { return create(t.token, t.siteID, "", "* * * * *", "true\\u0000"); }, 400,
       "invalid_command"},
      // A crontab line is at most 1,000 bytes, each "%" written "\%".
      {"600 percent signs", [&] { return create(t.token, t.siteID, "", "* * * * *", std::string(600, '%')); }, 400,
       "invalid_command"},
      {"100 KB command", [&] { return create(t.token, t.siteID, "", "* * * * *", std::string(100 * 1024, 'a')); }, 400,
       "invalid_command"},
      {"escape in command", [&] { return create(t.token, t.siteID, "", "* * * * *", "true\\u001b[2J"); }, 400,
       "invalid_command"},
      {"reversed range", [&] { return create(t.token, t.siteID, "", "5-1 * * * *"); }, 400, "invalid_schedule"},
      {"names and question mark", [&] { return create(t.token, t.siteID, "", "99 jan ? * *"); }, 400,
       "invalid_schedule"},
      {"other customer's site", [&] { return create(t.token, other.siteID); }, 400, "site_not_found"},
      {"missing label", [&] { return as(t.token, "POST", "/api/v1/cron", R"({"site_id": 1, "schedule": "* * * * *", "command": "x"})"); },
       400, ""},
      {"inactive server", [&] { return create(t.token, siteOnDown); }, 502, ""},
      {"agent refuses",
       [&] {
         // Queued last and just before its request. The job passes every check and fails at the
         // agent, so the row must be gone again afterwards.
         agent->script("POST", "/api/v1/cron/install", fake::Reply::error(500, "crontab locked"));
         return create(t.token, t.siteID);
       },
       502, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = tc.run();
    EXPECT_EQ(a.status, tc.status) << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    // Checked after every case rather than once at the end, so a leftover row is reported under
    // the name of the case that caused it.
    EXPECT_EQ(rows("cron_jobs"), 0);
  }
  EXPECT_EQ(installs().size(), 1u);  // only the refused one reached the agent
  // The administrator names customer and site separately, so the two can disagree. Here both
  // exist, but the site belongs to the other tenant.
  auto admin = as(adminToken(), "POST", "/api/v1/admin/cron",
                  fmt::format(R"({{"customer_id": {}, "site_id": {}, "label": "x", "schedule": "* * * * *", "command": "x"}})",
                              t.customer.ID, other.siteID));
  EXPECT_EQ(admin.status, 400);
  EXPECT_EQ(admin.message(), "Site nicht gefunden oder gehört nicht diesem Kunden");
}

TEST_F(CronJobs, AFailedRemovalKeepsTheRow) {
  auto t = addTenant();
  auto id = create(t.token, t.siteID).data().at("id").to_number<std::uint64_t>();
  // Queued after the creation and used up by the first DELETE; the same request further down gets
  // the agent's normal answer and succeeds.
  agent->script("DELETE", fmt::format("/api/v1/cron/{}", id), fake::Reply::error(500, "crontab locked"));
  auto a = as(t.token, "DELETE", fmt::format("/api/v1/cron/{}", id));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent-Fehler beim Entfernen des Cronjobs");
  EXPECT_NE(a.error().find("crontab locked"), std::string::npos);
  // The row has to survive, since the job may still be in the crontab and the row is what lets the
  // user try the removal again.
  EXPECT_EQ(rows("cron_jobs"), 1);
  EXPECT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/cron/{}", id)).status, 200);
  EXPECT_EQ(rows("cron_jobs"), 0);

  // An unresolvable server, or no site at all, does not keep the row.
  auto id2 = create(t.token, t.siteID).data().at("id").to_number<std::uint64_t>();
  // Switched off only after the job was created, because a creation on an inactive server is
  // refused.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  EXPECT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/cron/{}", id2)).status, 200);
  EXPECT_EQ(rows("cron_jobs"), 0);
}

TEST_F(CronJobs, AnUpdateWhoseInstallFailsKeepsTheNewValues) {
  auto t = addTenant();
  auto id = create(t.token, t.siteID).data().at("id").to_number<std::uint64_t>();
  // The creation above has already had its install answered, so this failure meets the one sent by
  // the update.
  agent->script("POST", "/api/v1/cron/install", fake::Reply::error(500, "busy"));
  auto a = as(t.token, "PUT", fmt::format("/api/v1/cron/{}", id),
              R"({"label": "l", "schedule": "1 2 3 4 5", "command": "new", "active": true})");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent-Fehler beim Installieren des Cronjobs");
  // The update is saved although the caller sees 502. This differs from a creation, where a failed
  // install leaves no row.
  EXPECT_EQ(db().find<models::CronJob>(id)->Command, "new");
}

TEST_F(CronJobs, ListsCarryTheSiteDomainAndSwallowDatabaseErrors) {
  auto t = addTenant();
  auto other = addTenant();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(create(t.token, t.siteID).status, 200);
  ASSERT_EQ(create(other.token, other.siteID).status, 200);
  // "sort" names no column of this list, and the request must still succeed. Three jobs at two per
  // page make two pages, while "total" counts all three.
  auto own = as(t.token, "GET", "/api/v1/cron?per_page=2&sort=password");
  ASSERT_EQ(own.status, 200) << own.raw;
  EXPECT_EQ(own.data().at("total").to_number<int>(), 3);
  EXPECT_EQ(own.data().at("total_pages").to_number<int>(), 2);
  const auto& first = own.data().at("data").as_array().at(0);
  EXPECT_EQ(text(first.at("site_domain")), db().find<models::Site>(t.siteID)->Domain);
  EXPECT_FALSE(first.as_object().contains("updated_at"));
  // "abc" is no number, yet the list answers 200 with a total of 0 instead of an error.
  auto bad = as(t.token, "GET", "/api/v1/cron?subscription_id=abc");
  ASSERT_EQ(bad.status, 200) << bad.raw;
  EXPECT_EQ(bad.data().at("total").to_number<int>(), 0);
  auto all = as(adminToken(), "GET", "/api/v1/admin/cron");
  // Three jobs of the first tenant and one of the other: the administrator's list crosses the
  // tenant boundary.
  EXPECT_EQ(all.data().at("total").to_number<int>(), 4);

  // Deletes the site behind the routes' back. Its job must stay in the list with an empty domain,
  // not drop out of it.
  ASSERT_TRUE(db().exec("DELETE FROM sites WHERE id = $1", {db::toValue(other.siteID)}));
  auto orphan = as(other.token, "GET", "/api/v1/cron");
  EXPECT_EQ(text(orphan.data().at("data").as_array().at(0).at("site_domain")), "");
}

TEST_F(CronJobs, CustomersReachOnlyTheirOwnJobs) {
  auto t = addTenant();
  auto other = addTenant();
  auto id = create(other.token, other.siteID).data().at("id").to_number<std::uint64_t>();
  // The creation above has already sent an install, which would spoil the check for zero agent
  // calls.
  agent->clearRequests();
  auto upd = as(t.token, "PUT", fmt::format("/api/v1/cron/{}", id),
                R"({"label": "l", "schedule": "* * * * *", "command": "x", "active": true})");
  EXPECT_EQ(upd.status, 404);
  EXPECT_EQ(upd.error(), "not_found");
  EXPECT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/cron/{}", id)).status, 404);
  EXPECT_EQ(agentCalls(), 0u);
  EXPECT_EQ(rows("cron_jobs"), 1);
  // A login with the customer role but no customer record, so there is no owner to list jobs for
  // and the answer is 404, not an empty list.
  auto stranger = addUser("customer");
  auto a = as(tokenFor(stranger), "GET", "/api/v1/cron");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "customer_not_found");
}

}  // namespace
}  // namespace hd::test::sitetools
