// Customer deletion as a job: the routes, the steps while it runs, the rows it removes.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "integration/subscription/subscriptions_fixture.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"
#include "support/eventually.hpp"

namespace hd::test::subscriptions {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const char* const kCustomerTables[] = {
    "backup_jobs", "backup_schedules", "cron_jobs", "wordpress_installations", "protected_dirs", "error_documents",
    "ftp_accounts", "forwarders", "catch_alls", "mailboxes", "databases", "domain_aliases", "subdomains",
    "dns_zones", "domains", "sites", "subscriptions", "customers"};

class CustomerDeleteJob : public SubscriptionsTest {
 protected:
  void SetUp() override {
    SubscriptionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clock = std::make_shared<ManualClock>();
    setClock(clock);
    token = tokenFor(adminLogin.user);
  }
  void TearDown() override {
    setClock(nullptr);
    SubscriptionsTest::TearDown();
  }

  // A customer with one of everything the job removes; returns it.
  Login fullCustomer() {
    auto c = customer();
    auto s = sub(c.id, policyPackage("disabled"), "delsub");
    auto st = site(s, "delsite");
    models::Database d;
    d.SubscriptionID = s.ID;
    d.CustomerID = c.id;
    d.Name = "deldb";
    d.DBUser = "deldb_u";
    EXPECT_TRUE(db().insert(d));
    models::FTPAccount f;
    f.SubscriptionID = s.ID;
    f.CustomerID = c.id;
    f.Username = "delftp";
    f.HomeDir = "/var/www/x";
    EXPECT_TRUE(db().insert(f));
    models::CronJob cj;
    cj.SubscriptionID = s.ID;
    cj.CustomerID = c.id;
    cj.SiteID = st.ID;
    EXPECT_TRUE(db().insert(cj));
    models::Domain dom;
    dom.SubscriptionID = s.ID;
    dom.CustomerID = c.id;
    dom.Name = "delsite.example";
    EXPECT_TRUE(db().insert(dom));
    models::DNSZone z;
    z.SubscriptionID = s.ID;
    z.CustomerID = c.id;
    z.ZoneName = "delsite.example";
    EXPECT_TRUE(db().insert(z));
    models::Mailbox m;
    m.SubscriptionID = s.ID;
    m.CustomerID = c.id;
    m.Email = "info@delsite.example";
    m.Domain = "delsite.example";
    EXPECT_TRUE(db().insert(m));
    models::Forwarder fw;
    fw.SubscriptionID = s.ID;
    fw.CustomerID = c.id;
    fw.Source = "sales@delsite.example";
    fw.Destination = "x@elsewhere.example";
    EXPECT_TRUE(db().insert(fw));
    models::CatchAll ca;
    ca.SubscriptionID = s.ID;
    ca.CustomerID = c.id;
    ca.Domain = "delsite.example";
    ca.Destination = "x@elsewhere.example";
    EXPECT_TRUE(db().insert(ca));
    models::ResourceLimit rl;
    rl.SubscriptionID = s.ID;
    EXPECT_TRUE(db().insert(rl));
    return c;
  }

  std::string start(std::uint64_t customerID) {
    auto a = callAs(token, "DELETE", fmt::format("/api/v1/admin/customers/{}", customerID));
    EXPECT_EQ(a.status, 202) << a.raw;
    EXPECT_EQ(a.message(), "Deletion started");
    return a.status == 202 ? std::string(a.data().at("job_id").as_string()) : std::string();
  }
  access::Answer status(const std::string& id) {
    return callAs(token, "GET", "/api/v1/admin/customers/delete-status/" + id);
  }
  // Polls until the job left "running" (bounded); the last answer.
  access::Answer waitDone(const std::string& id) {
    access::Answer a;
    eventually([&] {
      a = status(id);
      return a.status != 200 || a.data().at("status") != "running";
    });
    return a;
  }
  static json::object step(const access::Answer& a, std::string_view key) {
    for (const auto& s : a.data().at("steps").as_array())
      if (s.at("key").as_string() == key) return s.as_object();
    return {};
  }

  std::shared_ptr<ManualClock> clock;
  std::string token;
};

TEST_F(CustomerDeleteJob, RunsVisiblyRemovesEverythingAndExpires) {
  auto c = fullCustomer();
  agents[1]->script("DELETE", "/api/v1/sites/delsite", fake::Reply::data(nullptr).after(600ms));
  agents[0]->script("DELETE", "/api/v1/dns/zones/delsite.example", fake::Reply::data(nullptr));
  auto id = start(c.id);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  auto early = status(id);
  ASSERT_EQ(early.status, 200) << early.raw;
  EXPECT_EQ(early.data().at("status"), "running");
  EXPECT_EQ(early.data().at("error"), "");
  EXPECT_EQ(early.data().at("steps").as_array().size(), 7u);
  EXPECT_EQ(step(early, "records").at("status"), "pending");
  EXPECT_EQ(start(c.id), id) << "a second delete while it runs joins the job";

  auto done = waitDone(id);
  ASSERT_EQ(done.data().at("status"), "done") << done.raw;
  for (const char* key : {"sites", "databases", "ftp_accounts", "cron_jobs", "dns_zones", "mailboxes"}) {
    EXPECT_EQ(step(done, key).at("status"), "done") << key;
    EXPECT_EQ(step(done, key).at("count"), std::string_view(key) == "mailboxes" ? 3 : 1) << key;  // + 2 mail rules
  }
  EXPECT_EQ(step(done, "records").at("status"), "done");
  EXPECT_EQ(step(done, "sites").at("label"), "Webseiten entfernen");
  for (const char* t : kCustomerTables) EXPECT_EQ(rows(t), 0) << t;
  EXPECT_EQ(rows("resource_limits"), 0);
  EXPECT_EQ(rows("users", fmt::format("id = {}", c.user.ID)), 0);
  EXPECT_EQ(agents[1]->requests("DELETE", "/api/v1/databases/deldb").size(), 1u);
  EXPECT_EQ(agents[1]->requests("DELETE", "/api/v1/ftp/accounts/delftp").size(), 1u);
  EXPECT_EQ(agents[0]->requests("DELETE", "/api/v1/dns/zones/delsite.example").size(), 1u);
  EXPECT_EQ(agents[0]->requests("DELETE", "/api/v1/email/mailboxes/info@delsite.example").size(), 1u);
  // The domain's forwarders and catch-all go with it: left on the agent they would catch the
  // mail of the domain's next owner.
  EXPECT_EQ(agents[0]->requests("DELETE", "/api/v1/email/forwarders/sales@delsite.example").size(), 1u);
  EXPECT_EQ(agents[0]->requests("DELETE", "/api/v1/email/catchalls/delsite.example").size(), 1u);

  clock->advance(5min - 1s);
  EXPECT_EQ(status(id).status, 200);
  clock->advance(1s);
  auto gone = status(id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "job not found");
}

// A writer holding the customer as a move's batch or an insert of its rows does (a SHARE row
// lock), then writing one of its rows, while the last transaction removes them: the delete
// waits for it and then removes everything; the writer is not refused either. Control: the
// same delete with no such writer. A failed database step keeps the rows for the last
// transaction.
TEST_F(CustomerDeleteJob, AWriterHoldingTheCustomerMeetsNoDeadlock) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a writer holds the customer" : "control: no writer");
    auto c = fullCustomer();
    agents[1]->script("DELETE", "/api/v1/databases/deldb", fake::Reply::error(500, "busy"));
    std::latch held(1);
    Status wrote = ok();
    std::thread holder;
    if (writer)
      holder = std::thread([&] {
        wrote = db().transaction([&](db::Tx& tx) -> Status {
          if (auto r = tx.exec("SELECT 1 FROM customers WHERE id = $1 FOR SHARE", {c.id}); !r) return std::unexpected(r.error());
          held.count_down();
          // Until the job's last transaction waits for this one.
          EXPECT_TRUE(eventually([&] {
            auto n = db().query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                "wait_event_type = 'Lock' AND query LIKE '%customers%'");
            return n && (*n)[0][0].as<std::int64_t>() > 0;
          }));
          if (auto r = tx.exec("UPDATE subscriptions SET reseller_id = NULL WHERE customer_id = $1", {c.id}); !r)
            return std::unexpected(r.error());
          return ok();
        });
      });
    else
      held.count_down();
    held.wait();
    auto id = start(c.id);
    if (holder.joinable()) holder.join();
    EXPECT_TRUE(wrote) << wrote.error().msg;
    auto done = waitDone(id);
    EXPECT_EQ(done.data().at("status"), "done") << done.raw;
    EXPECT_EQ(step(done, "records").at("status"), "done") << done.raw;
    EXPECT_EQ(rows("customers", fmt::format("id = {}", c.id)), 0);
    EXPECT_EQ(rows("subscriptions", fmt::format("customer_id = {}", c.id)), 0);
  }
}

// A step whose own rows cannot be read does not know what it left on the servers: it is
// failed, never done, and the job goes on as after any failed step.
TEST_F(CustomerDeleteJob, AStepThatCannotReadItsRowsIsNotDone) {
  struct Row {
    const char* name;
    const char* table;   // "" for the control
    const char* column;  // renamed for the job, so the step's read fails
    const char* step;
  } cases[] = {
      {"control", "", "", "databases"},
      {"databases unread", "databases", "db_user", "databases"},
      {"ftp accounts unread", "ftp_accounts", "username", "ftp_accounts"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto c = fullCustomer();
    const bool broken = *row.table != 0;
    if (broken) {
      ASSERT_TRUE(db().exec(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO gone", row.table, row.column)));
    }
    auto done = waitDone(start(c.id));
    if (broken) {
      ASSERT_TRUE(db().exec(fmt::format("ALTER TABLE {} RENAME COLUMN gone TO {}", row.table, row.column)));
    }
    ASSERT_EQ(done.status, 200) << done.raw;
    EXPECT_EQ(done.data().at("status"), "done") << done.raw;
    if (broken) {
      EXPECT_EQ(step(done, row.step).at("status"), "failed") << done.raw;
      EXPECT_EQ(step(done, row.step).at("error"), "Nicht vollständig entfernt: database error") << done.raw;
      EXPECT_EQ(step(done, row.step).at("count"), 0);
    } else {
      EXPECT_EQ(step(done, row.step).at("status"), "done") << done.raw;
    }
    EXPECT_EQ(rows("customers", fmt::format("id = {}", c.id)), 0);
  }
}

TEST_F(CustomerDeleteJob, FailuresAreReported) {
  auto c = fullCustomer();
  agents[1]->script("DELETE", "/api/v1/databases/deldb", fake::Reply::error(500, "busy"));
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));  // no zone or mail agent
  failOn("subscriptions");
  auto done = waitDone(start(c.id));
  ASSERT_EQ(done.data().at("status"), "error") << done.raw;
  // The stage, never the database's own text.
  EXPECT_EQ(done.data().at("error"), "delete subscriptions: database error") << done.raw;
  EXPECT_EQ(step(done, "records").at("status"), "error");
  EXPECT_EQ(step(done, "records").at("error"), "delete subscriptions: database error") << done.raw;
  EXPECT_EQ(step(done, "databases").at("status"), "failed");
  EXPECT_EQ(step(done, "databases").at("count"), 0);
  EXPECT_TRUE(std::string(step(done, "databases").at("error").as_string()).starts_with("Nicht vollständig entfernt: deldb"));
  EXPECT_EQ(step(done, "dns_zones").at("status"), "failed");
  EXPECT_EQ(step(done, "dns_zones").at("error"), "Nicht vollständig entfernt: delsite.example (kein Agent)");
  EXPECT_EQ(step(done, "mailboxes").at("status"), "failed");
  EXPECT_EQ(step(done, "sites").at("status"), "done");
  // The rows a retry finds the objects left on the servers through stay (the failed steps'
  // own, the domains mail is found by, the sites whose server the other steps fall back to);
  // the rest went in batches before the last transaction, which failed on the subscriptions.
  struct Kept {
    const char* table;
    int rows;
  } kept[] = {
      {"databases", 1}, {"dns_zones", 1},   {"mailboxes", 1},   {"forwarders", 1},      {"catch_alls", 1},
      {"domains", 1},   {"sites", 1},       {"customers", 1},   {"subscriptions", 1},   {"ftp_accounts", 0},
      {"cron_jobs", 0}, {"resource_limits", 0},
  };
  for (const auto& k : kept) EXPECT_EQ(rows(k.table), k.rows) << k.table;
  EXPECT_EQ(rows("users", fmt::format("id = {}", c.user.ID)), 1);

  // A retry finds what was left on the servers through the rows kept, and removes the rest.
  ASSERT_TRUE(db().exec("DROP TRIGGER sub_test_fail ON subscriptions"));
  ASSERT_TRUE(db().exec("UPDATE servers SET active = true WHERE id = 1"));
  agents[0]->script("DELETE", "/api/v1/dns/zones/delsite.example", fake::Reply::data(nullptr));
  auto again = waitDone(start(c.id));
  ASSERT_EQ(again.data().at("status"), "done") << again.raw;
  EXPECT_EQ(agents[1]->requests("DELETE", "/api/v1/databases/deldb").size(), 2u);
  EXPECT_EQ(agents[0]->requests("DELETE", "/api/v1/dns/zones/delsite.example").size(), 1u);
  EXPECT_EQ(agents[0]->requests("DELETE", "/api/v1/email/mailboxes/info@delsite.example").size(), 1u);
  for (const auto& k : kept) EXPECT_EQ(rows(k.table), 0) << k.table;

  EXPECT_EQ(callAs(token, "DELETE", "/api/v1/admin/customers/99999").status, 404);
  EXPECT_EQ(status("no-such-job").status, 404);
}

}  // namespace
}  // namespace hd::test::subscriptions
