// LogAction: the audit-log row of a request, cut to the column widths, and a failed write.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "db/connect.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "http/claims.hpp"
#include "http/router.hpp"
#include "models/accounts.hpp"
#include "support/db_fixture.hpp"
#include "support/test_env.hpp"

namespace hd::handlers {
namespace {

// Runs LogAction against a real database and checks what it leaves behind. The fixture's cases
// build a context from a proxied request and a writer that discards all output, call LogAction,
// then read the newest row back and compare its columns. The last case stands outside the fixture:
// it works on its own scratch database, where the insert must fail, and reads the outcome from
// captured log lines instead.
struct NullWriter : http::ResponseWriter {
  void send(int, http::Headers, std::string) override {}
  bool begin(int, http::Headers) override { return true; }
  bool write(std::string_view) override { return true; }
  bool end() override { return true; }
  bool answered() const override { return false; }
};

class LogActionTest : public test::DBTest {
 protected:
  http::Request request() {
    http::Request r;
    r.method = "POST";
    r.path = "/api/v1/sites";
    r.remoteAddr = "127.0.0.1";  // the local reverse proxy
    r.headers = {{"X-Forwarded-For", "203.0.113.7"}};
    return r;
  }
  // The highest id is the row just written, so call this right after LogAction. A failed read is
  // recorded without ending the test, and the empty row returned lets the caller's comparisons run
  // on.
  models::AuditLog lastRow() {
    auto row = db().first<models::AuditLog>(db::all().orderBy("id DESC"));
    EXPECT_TRUE(row) << row.error().msg;
    return row ? *row : models::AuditLog{};
  }
  http::Engine engine;  // trusts the loopback proxy
  NullWriter w;
};

TEST_F(LogActionTest, RowOfAnAuthenticatedRequest) {
  auto req = request();
  http::Context c(req, w, &engine);
  http::Claims claims;
  claims.UserID = 12;
  claims.Email = "admin@example.com";
  claims.Role = "admin";
  http::SetAuth(c, claims);

  LogAction(db(), c, "create", "site", 44, "shop.example.com", "");
  auto row = lastRow();
  EXPECT_NE(row.ID, 0u);
  EXPECT_EQ(row.UserID, 12u);
  EXPECT_EQ(row.UserEmail, "admin@example.com");
  EXPECT_EQ(row.UserRole, "admin");
  EXPECT_EQ(row.Action, "create");
  EXPECT_EQ(row.ResourceType, "site");
  EXPECT_EQ(row.ResourceID, 44u);
  EXPECT_EQ(row.ResourceName, "shop.example.com");
  EXPECT_EQ(row.Details, "");
  EXPECT_EQ(row.IPAddress, "203.0.113.7");
  EXPECT_LT(std::chrono::abs(row.CreatedAt - std::chrono::system_clock::now()), std::chrono::minutes(1));
}

TEST_F(LogActionTest, LongTextsAreCutInsteadOfLosingTheRow) {
  auto req = request();
  http::Context c(req, w, &engine);  // no claims: a login route
  std::string longName;
  for (int i = 0; i < 300; ++i) longName += "\xc3\xa4";  // 300 characters, 600 bytes
  std::string details(5000, 'd');

  LogAction(db(), c, std::string(60, 'a'), "user", 3, longName + "\xff", details);
  auto row = lastRow();
  EXPECT_EQ(row.UserID, 0u);
  EXPECT_EQ(row.UserEmail, "");
  EXPECT_EQ(row.UserRole, "");
  EXPECT_EQ(row.Action, std::string(50, 'a'));
  // The limit counts characters, not bytes: 255 two-byte characters are 510 bytes. The stray \xff
  // comes after character 300, so the cut removes it.
  EXPECT_EQ(row.ResourceName, longName.substr(0, 255 * 2));
  EXPECT_EQ(row.Details, details);  // unlimited column

  // The explicit length 12 (4 + 2 + 5 + 1) keeps the trailing NUL in the string. Each invalid byte
  // becomes one U+FFFD, three bytes long, and the NUL is dropped.
  LogAction(db(), c, "login", "user", 3, std::string("bad \xff\xfe name\0", 12), "");
  EXPECT_EQ(lastRow().ResourceName, "bad \xEF\xBF\xBD\xEF\xBF\xBD name");
}

TEST(LogActionFailure, IsLoggedAndNotReported) {
  if (!test::haveTestDB()) GTEST_SKIP() << "no test database";
  auto name = test::createScratchDB("auditfail");  // no audit_logs table
  {
    // The inner block destroys the pool and its connections before dropDB runs.
    auto pool = db::connectDB(test::testDBConfig(name));
    ASSERT_TRUE(pool);
    db::DB database(*pool, db::Options{true, {}, {}});
    std::vector<std::string> lines;
    log::setSink([&](std::string_view l) { lines.emplace_back(l); });
    http::Request req;
    req.remoteAddr = "198.51.100.1";
    NullWriter w;
    http::Context c(req, w);
    EXPECT_NO_THROW(LogAction(database, c, "delete", "customer", 5, "", ""));
    // The sink refers to the local lines, so it is removed before they go out of scope, and before
    // the ASSERT below can return early.
    log::setSink({});
    ASSERT_EQ(lines.size(), 1u);
    auto o = boost::json::parse(lines[0]).as_object();
    EXPECT_EQ(o.at("level"), "ERROR");
    EXPECT_EQ(o.at("msg"), "failed to write audit log");
    EXPECT_EQ(o.at("action"), "delete");
    EXPECT_EQ(o.at("resource_type"), "customer");
    EXPECT_FALSE(o.at("error").as_string().empty());
  }
  test::dropDB(name);
}

}  // namespace
}  // namespace hd::handlers
