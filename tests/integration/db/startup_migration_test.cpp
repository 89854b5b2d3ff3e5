// The database steps of the server's start-up, black-box: first and second start on one
// database, and a migration failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

std::vector<std::string> msgs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines) {
    auto p = l.find("\"msg\":\"");
    if (p == std::string::npos) continue;
    auto e = l.find('"', p + 7);
    out.push_back(l.substr(p + 7, e - p - 7));
  }
  return out;
}

class StartupMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTestDB()) GTEST_SKIP() << "no test database";
    db_ = createScratchDB("startmig");
  }
  void TearDown() override {
    if (!db_.empty()) dropDB(db_);
  }
  // Starts the server, waits until it serves, stops it; returns its messages.
  std::vector<std::string> runOnce(const std::vector<std::string>& extraEnv = {}) {
    auto port = freePort();
    ChildProcess p({test::serverBinary()}, serverEnv(db_, port, extraEnv));
    EXPECT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
    EXPECT_TRUE(eventually([&] { return httpRequest(port, "GET", "/health").status != 0; }));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    // Nothing but JSON lines, apart from the data layer's own slow-statement note, which
    // development builds print when a loaded machine takes long over the catalogue.
    for (auto& l : p.lines()) {
      if (l.find(" [db] SLOW SQL >= ") != std::string::npos) continue;
      EXPECT_EQ(l.front(), '{') << l;
    }
    return msgs(p.lines());
  }
  std::string db_;
};

TEST_F(StartupMigration, FirstStartMigratesAndSeedsTheSecondChangesNothing) {
  auto first = runOnce({"APP_ENV=production", "DB_SSLMODE=disable"});
  auto at = [&](const std::vector<std::string>& m, const char* s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  ASSERT_LT(at(first, "database migrations applied"), static_cast<long>(first.size()))
      << ::testing::PrintToString(first);
  EXPECT_LT(at(first, "database connected"), at(first, "default DNS template seeded"));
  EXPECT_LT(at(first, "default DNS template seeded"), at(first, "database migrations applied"));
  EXPECT_LT(at(first, "database migrations applied"), at(first, "HTTP server listening"));

  pqxx::connection c(db::conninfo(testDBConfig(db_)));
  pqxx::nontransaction q(c);
  // The records' tables (agent creates under way among them), the installations' and
  // subscriptions' listed counts, the narrow search tables of the administrators' lists, the
  // resellers' usage rows and their sums, the dashboard's row counts, the marks of import runs
  // and the customers' moves whose rows follow.
  EXPECT_EQ(q.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0].as<int>(), 70);

  auto second = runOnce();
  EXPECT_EQ(at(second, "default DNS template seeded"), static_cast<long>(second.size()));
  EXPECT_LT(at(second, "database migrations applied"), at(second, "HTTP server listening"));
  EXPECT_EQ(q.exec("SELECT count(*) FROM dns_templates")[0][0].as<int>(), 1);
}

TEST_F(StartupMigration, AFailedMigrationEndsTheProcess) {
  {
    pqxx::connection c(db::conninfo(testDBConfig(db_)));
    pqxx::nontransaction q(c);
    q.exec("CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL)");
    q.exec("INSERT INTO users (email) VALUES ('a@example.com'), ('a@example.com')");
  }
  ChildProcess p({test::serverBinary()}, serverEnv(db_, freePort()));
  EXPECT_EQ(p.wait(), 1);
  auto line = p.waitForLine("database migration failed");
  ASSERT_TRUE(line) << ::testing::PrintToString(p.lines());
  EXPECT_NE(line->find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_NE(line->find("automigrate failed for *models.User: "), std::string::npos) << *line;
  auto m = msgs(p.lines());
  EXPECT_EQ(std::find(m.begin(), m.end(), "HTTP server listening"), m.end());
}

}  // namespace
}  // namespace hd::test
