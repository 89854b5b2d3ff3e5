// A read that fails under a list or a dashboard: before anything was sent the caller gets
// the error envelope; once a streamed list began, the connection ends without the list's
// end, so a client never takes a short list for the whole one.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/guard_chains.hpp"
#include "app/route_table.hpp"
#include "app/wiring.hpp"
#include "integration/dns/dns_fixture.hpp"
#include "support/answer_log.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::dns {
namespace {

namespace json = boost::json;

// Builds a second engine over a database handle that can be told to throw on chosen statements.
// The handle that db() returns stays unaffected, so seeding rows and the guards' own reads keep
// working while a handler's read fails.
class BrokenLists : public DNSTest {
 protected:
  void SetUp() override {
    DNSTest::SetUp();
    // An ASSERT or skip inside the base SetUp leaves only that function, so it has to be checked
    // here before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The routes over a handle whose statements fail once `needle` has passed `passes` times.
    db::DB flaky(db().pool(), db::Options{.quiet = true, .onStatement = [this](std::string_view sql) {
                                            // Looks at the members at the time of each statement,
                                            // so get() can arm it long after SetUp. An empty
                                            // needle lets everything through, which buildWiring
                                            // below relies on.
                                            if (needle_.empty() || sql.find(needle_) == std::string_view::npos) return;
                                            // With passes 0 the first matching statement throws.
                                            // With passes 1 the first one runs (0 >= 1 is false)
                                            // and the second throws, as does every match after it.
                                            if (seen_++ >= passes_) throw std::runtime_error("injected read failure");
                                          }});
    Config cfg;
    cfg.JWTSecret = std::string(access::kSecret);
    auto built = app::buildWiring(cfg, flaky);
    ASSERT_TRUE(built) << built.error().msg;
    flakyWiring_ = *built;
    flakyEngine_ = std::make_unique<http::Engine>();
    // The guards get the plain handle, so an injected failure hits the handler's read and not the
    // check of the token.
    app::RouteTable table(flakyEngine_->Group("/api/v1"), app::guardChains(cfg.JWTSecret, db()));
    app::registerRouteTable(table, *flakyWiring_);
  }

  // Arms the failure, serves one request in process as the administrator and disarms it again. The
  // count restarts at each call, so passes is counted per request.
  http::testing::Recorder get(const std::string& path, std::string needle, int passes) {
    needle_ = std::move(needle);
    passes_ = passes;
    seen_ = 0;
    auto req = http::testing::makeRequest("GET", path, {{"Authorization", "Bearer " + admin}}, {},
                                          std::string(access::kPeer));
    http::testing::Recorder rec;
    flakyEngine_->Serve(req, rec);
    // A cut answer is no answer the description could hold.
    if (!rec.began || rec.ended) test::recordAnswer(*flakyEngine_, req, rec.status, rec.headers, rec.body);
    needle_.clear();
    return rec;
  }

  std::string needle_;
  int passes_ = 0;
  std::atomic<int> seen_{0};
  std::shared_ptr<app::Wiring> flakyWiring_;
  std::unique_ptr<http::Engine> flakyEngine_;
};

TEST_F(BrokenLists, AFailedReadIsAnErrorBeforeTheAnswerBeganAndACutAnswerAfter) {
  // More rows than one batch, the first batch larger than one written chunk.
  std::uint64_t resellerID = 0;
  addResellerTenant(resellerID);
  // The 1500 rows get user ids 900001 to 901500. The reseller's id is bound as $1, so the list
  // under that reseller finds all of them.
  auto seeded = db().exec(
      "INSERT INTO customers (user_id, reseller_id, first_name, last_name, company, email, active, created_at, "
      "updated_at) SELECT 900000 + g, $1, 'Vorname' || g, 'Nachname' || g, 'Firma ' || g, 'kunde' || g || "
      "'@broken.example', true, now(), now() FROM generate_series(1, 1500) g",
      {resellerID});
  ASSERT_TRUE(seeded) << seeded.error().msg;
  seeded = db().exec(
      "INSERT INTO dns_zones (subscription_id, customer_id, zone_name, kind, created_at, updated_at) "
      "SELECT 0, 0, 'broken-zone-' || g || '.example', 'Native', now(), now() FROM generate_series(1, 1500) g");
  ASSERT_TRUE(seeded) << seeded.error().msg;
  const std::string customers = fmt::format("/api/v1/admin/resellers/{}/customers", resellerID);
  const std::string zones = "/api/v1/admin/dns/zones";

  // Whole is a complete 200, Error a 500 envelope with nothing streamed, Cut a 200 that began and
  // never ended.
  enum class Want { Whole, Error, Cut };
  struct Case {
    const char* name;
    // The needle must stay a literal part of the SQL the handler runs. If that query is reworded,
    // nothing fails any more and the Error and Cut cases report a complete answer.
    std::string path, needle;
    int passes;
    Want want;
  } cases[] = {
      {"stats, nothing fails", "/api/v1/admin/system/stats", "", 0, Want::Whole},
      {"stats, the counts' read fails", "/api/v1/admin/system/stats", "FROM table_row_counts", 0, Want::Error},
      {"customers, nothing fails", customers, "", 0, Want::Whole},
      {"customers, the first batch fails", customers, "FROM customers r WHERE", 0, Want::Error},
      {"customers, the second batch fails", customers, "FROM customers r WHERE", 1, Want::Cut},
      {"zones, nothing fails", zones, "", 0, Want::Whole},
      {"zones, the first batch fails", zones, "ORDER BY z.zone_name LIMIT", 0, Want::Error},
      {"zones, the second batch fails", zones, "ORDER BY z.zone_name LIMIT", 1, Want::Cut},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = get(tc.path, tc.needle, tc.passes);
    // Parsing into an error code instead of throwing lets each case decide whether a broken body
    // is right.
    boost::system::error_code ec;
    auto body = json::parse(rec.body, ec);
    switch (tc.want) {
      case Want::Whole:
        EXPECT_EQ(rec.status, 200);
        // An answer may be written in one piece or streamed, but a streamed one must have reached
        // its end.
        EXPECT_TRUE(!rec.began || rec.ended);
        // Stops here on a body that did not parse, since at() on the resulting null value would
        // throw.
        ASSERT_FALSE(ec) << rec.body.substr(0, 200);
        EXPECT_TRUE(body.at("error").is_null());
        break;
      case Want::Error:
        EXPECT_EQ(rec.status, 500);
        EXPECT_FALSE(rec.began);
        ASSERT_FALSE(ec) << rec.body;
        EXPECT_TRUE(body.at("data").is_null());
        EXPECT_TRUE(body.at("error").is_string());
        break;
      case Want::Cut:
        // The status went out with the first batch, so the later failure can no longer change it.
        EXPECT_EQ(rec.status, 200);
        EXPECT_TRUE(rec.began);
        EXPECT_FALSE(rec.ended);
        // An empty body would fail to parse as well, so the check on the parse error below says
        // something only if part of the list was sent.
        EXPECT_GT(rec.body.size(), 0u);
        EXPECT_TRUE(ec) << "a cut answer must not parse as a whole list";
        break;
    }
  }
}

}  // namespace
}  // namespace hd::test::dns
