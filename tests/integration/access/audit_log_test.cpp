// The administrators' audit-log listing: paging, sorting, filters, and its bare page body.
#include <gtest/gtest.h>

#include "core/rfc3339.hpp"
#include "handlers/audit_log/audit_log.hpp"
#include "integration/access/access_fixture.hpp"

namespace hd::test::access {
namespace {

using namespace std::chrono_literals;

// Writes audit rows straight into the database and reads them back through the administrators'
// listing route, so that query parsing, filtering, ordering and JSON output are checked together.
// The fixture's SetUp stores one administrator token, which list() sends with its request;
// actions() then reduces an answer to its action names in page order, ready to compare with a
// plain list. Timestamps come from at(), which dereferences the parse result and so must be given
// valid RFC 3339 text. The last test calls parseDate directly and uses no fixture.
TimePoint at(std::string_view text) { return *parseRFC3339(text); }

class AccessAuditLog : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the code
    // below would go on to add a user.
    if (IsSkipped()) return;
    token = tokenFor(addUser("admin"));
  }
  void add(std::string_view action, std::string_view type, std::string_view email, std::string_view name,
           TimePoint created, std::uint64_t userID = 7) {
    models::AuditLog row;
    row.UserID = userID;
    row.UserEmail = email;
    row.Action = action;
    row.ResourceType = type;
    row.ResourceName = name;
    row.CreatedAt = created;
    ASSERT_TRUE(db().insert(row));
  }
  Answer list(const std::string& query) { return callAs(token, "GET", "/api/v1/admin/audit-logs" + query); }
  std::vector<std::string> actions(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& it : a.obj().at("data").as_array()) out.emplace_back(it.at("action").as_string());
    return out;
  }
  std::int64_t num(const Answer& a, const char* key) { return a.obj().at(key).to_number<std::int64_t>(); }

  std::string token;
};

// Row i is created 30 - i minutes after midnight, so time runs against insertion order: a00 lies
// at 00:30 and a29 at 00:01. A listing ordered by insertion would therefore start with a00 and
// fail.
TEST_F(AccessAuditLog, PagesAndTheirShape) {
  for (int i = 0; i < 30; ++i)
    add(fmt::format("a{:02}", i), "site", "x@example.com", "n", at("2026-03-01T00:00:00Z") + std::chrono::minutes(30 - i));

  auto a = list("");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& o = a.obj();
  // Five keys in total and the five names below together rule out an additional envelope around
  // the page.
  ASSERT_EQ(o.size(), 5u);
  for (auto k : {"data", "total", "page", "per_page", "total_pages"}) EXPECT_TRUE(o.contains(k)) << k;
  EXPECT_EQ(num(a, "total"), 30);
  EXPECT_EQ(num(a, "page"), 1);
  EXPECT_EQ(num(a, "per_page"), 25);
  EXPECT_EQ(num(a, "total_pages"), 2);
  auto got = actions(a);
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got.front(), "a29");  // the oldest first
  const auto& item = o.at("data").as_array()[0].as_object();
  for (auto k : {"id", "user_id", "user_email", "user_role", "action", "resource_type", "resource_id", "resource_name",
                 "details", "ip_address", "created_at"})
    EXPECT_TRUE(item.contains(k)) << k;
  EXPECT_EQ(item.at("created_at"), "2026-03-01T00:01:00Z");

  EXPECT_EQ(actions(list("?page=2")).size(), 5u);
  // A page past the end is an empty array with status 200 behind it, not null, since actions()
  // reads data as an array.
  EXPECT_TRUE(actions(list("?page=9")).empty());
  EXPECT_EQ(num(list("?page=0"), "page"), 1);
  EXPECT_EQ(num(list("?page=-4"), "page"), 1);
  // Page numbers below 1 become 1, and a page size above 200 is cut to 200, which still holds all
  // 30 rows.
  auto big = list("?per_page=500");
  EXPECT_EQ(num(big, "per_page"), 200);
  EXPECT_EQ(actions(big).size(), 30u);

  // Paging by a column with equal values still visits every row exactly once.
  std::set<std::string> seen;
  // All 30 rows share one resource_type, so the sort needs a unique tie-break. Without it a row
  // could turn up on two pages and another on none, and the set would stay below 30. The pages
  // hold 11, 11 and 8 rows.
  for (int page = 1; page <= 3; ++page)
    for (auto& s : actions(list(fmt::format("?sort=resource_type&per_page=11&page={}", page)))) seen.insert(s);
  EXPECT_EQ(seen.size(), 30u);
}

TEST_F(AccessAuditLog, FiltersAndSorting) {
  // Rows go in by ascending time, so the default order equals the order here. The times sit on the
  // edges of a day and of noon to show which bounds are inclusive.
  add("login", "user", "anna@example.com", "anna", at("2026-04-10T08:00:00Z"), 1);
  add("create", "site", "bert@example.com", "shop_1", at("2026-04-10T23:59:59Z"), 2);
  add("delete", "site", "carl@example.com", "shopx1", at("2026-04-11T00:00:00Z"), 2);
  add("create", "domain", "dora@example.com", "a%b", at("2026-04-11T11:59:59Z"), 3);
  add("update", "domain", "emil@example.com", "plain", at("2026-04-11T12:00:00Z"), 3);

  // Unusable numbers and dates drop their filter instead of failing. The lower bound is inclusive,
  // while the upper one reaches 24 hours past the given time and excludes its end:
  // to=2026-04-10T12:00:00Z still lists 11:59:59 on the 11th but not 12:00:00. The offset's plus
  // sign is written %2B because a bare plus decodes to a space. Sorting by resource_name leaves
  // the default order.
  struct Case {
    std::string query;
    std::vector<std::string> actions;
  } cases[] = {
      {"?user_id=2", {"create", "delete"}},
      {"?user_id=abc", {"login", "create", "delete", "create", "update"}},
      {"?user_id=-2", {"login", "create", "delete", "create", "update"}},
      {"?user_id=18446744073709551615", {}},
      {"?action=create", {"create", "create"}},
      {"?resource_type=domain", {"create", "update"}},
      {"?action=create&resource_type=site", {"create"}},
      {"?from=2026-04-10&to=2026-04-10", {"login", "create"}},
      {"?from=2026-04-11", {"delete", "create", "update"}},
      {"?to=2026-04-10T12:00:00Z", {"login", "create", "delete", "create"}},
      {"?from=2026-04-11T02:00:00%2B02:00", {"delete", "create", "update"}},
      {"?from=yesterday&to=2026-13-01", {"login", "create", "delete", "create", "update"}},
      {"?search=LOGIN", {"login"}},
      {"?search=shop_1", {"create", "delete"}},  // "_" matches any one character
      {"?search=a%25b", {"create"}},
      {"?search=BERT", {"create"}},
      {"?search=nothing", {}},
      // Invalid UTF-8 is decoded with U+FFFD, so it matches nothing instead of failing the statement.
      {"?action=%FF", {}},
      {"?search=%C3%28", {}},
      {"?sort=user_email&order=desc", {"update", "create", "delete", "create", "login"}},
      {"?sort=details&order=desc", {"update", "create", "delete", "create", "login"}},
      {"?sort=resource_name", {"login", "create", "delete", "create", "update"}},
      {"?sort=action", {"create", "create", "delete", "login", "update"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto a = list(tc.query);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(actions(a), tc.actions);
    // The total must follow the filters too, not count the whole table; here each result fits on
    // one page.
    EXPECT_EQ(num(a, "total"), static_cast<std::int64_t>(tc.actions.size()));
  }
}

TEST_F(AccessAuditLog, OnlyAdministratorsAndTheFailureAnswer) {
  EXPECT_EQ(callAs(tokenFor(addUser("customer")), "GET", "/api/v1/admin/audit-logs").status, 403);

  ASSERT_TRUE(db().exec("ALTER TABLE audit_logs RENAME TO audit_logs_away"));
  auto a = list("");
  // The table gets its name back before any expectation on the answer, so a failed check cannot
  // leave it missing for later tests.
  ASSERT_TRUE(db().exec("ALTER TABLE audit_logs_away RENAME TO audit_logs"));
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.data().is_null());
  EXPECT_EQ(a.error(), "Audit-Logs konnten nicht gezählt werden");
  EXPECT_EQ(a.message(), "");
}

TEST(AccessParseDate, DatesAndTimes) {
  using handlers::parseDate;
  EXPECT_EQ(parseDate("2026-04-10"), at("2026-04-10T00:00:00Z"));
  EXPECT_EQ(parseDate("2026-04-10T10:00:00+02:00"), at("2026-04-10T08:00:00Z"));
  EXPECT_EQ(parseDate("2026-04-10T10:00:00.25Z"), at("2026-04-10T10:00:00.25Z"));
  // The rejected texts include a day that does not exist, a time without a zone, a trailing space,
  // and a sign that keeps the usual length of ten characters.
  for (std::string_view bad : {"", "2026-4-10", "2026-02-30", "20260410", "2026-04-10T10:00:00", "2026-04-10 ",
                               "+026-04-10", "9999-01-01"})
    EXPECT_FALSE(parseDate(bad)) << bad;
}

}  // namespace
}  // namespace hd::test::access
