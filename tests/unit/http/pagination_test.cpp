// Path ids and pagination.
#include <gtest/gtest.h>

#include <limits>

#include <boost/json/serialize.hpp>

#include "http/envelope.hpp"
#include "recorder.hpp"

namespace hd::http {
namespace {

using testing::makeRequest;
using testing::serve;

// Feeds tables of path ids and query strings to the parsers and checks the results. Ids go through
// an Engine, because parseIDParam reads a routed parameter and answers a bad one with 400 itself;
// the handlers write only when they get an id. ParsePagination is called on a Context directly and
// refuses nothing: unusable values fall back to their defaults. The last test covers the page
// arithmetic and the JSON of a page.
TEST(ParseIDParam, Table) {
  Engine e;
  e.GET("/x/:id", [](Context& c) {
    if (auto id = parseIDParam(c, "id")) c.String(200, std::to_string(*id));
  });
  e.GET("/y", [](Context& c) {
    if (auto id = parseIDParam(c, "id")) c.String(200, std::to_string(*id));
  });
  // Digits alone are accepted, leading zeros included. 18446744073709551615 is the largest 64-bit
  // value, and one more is refused instead of wrapping round to 0.
  struct Case {
    std::string target;
    std::string id;  // empty: refused
  } cases[] = {
      {"/x/0", "0"},
      {"/x/42", "42"},
      {"/x/007", "7"},
      {"/x/18446744073709551615", "18446744073709551615"},
      {"/x/18446744073709551616", ""},
      {"/x/-1", ""},
      {"/x/+1", ""},
      {"/x/%201", ""},
      {"/x/1a", ""},
      {"/x/0x10", ""},
      {"/x/1_000", ""},
      {"/x/%D9%A1", ""},  // a non-ASCII digit
      {"/y", ""},         // no such parameter
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = serve(e, makeRequest("GET", tc.target));
    if (!tc.id.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, tc.id);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, R"({"data":null,"error":"invalid id","message":"ID must be a positive integer"})");
    }
  }
}

TEST(ParsePagination, Table) {
  // A per_page above 200 is cut to 200, but 0 or less gives the default 25. %2B decodes to '+', so
  // "+2" is read as 2. Of a repeated key the first counts, and order must be exactly "desc" to
  // have an effect.
  struct Case {
    std::string query;
    std::int64_t page, perPage;
    std::string order, search, sort;
  } cases[] = {
      {"", 1, 25, "asc", "", ""},
      {"page=3&per_page=50&order=desc&search=%C3%A4b+c&sort=name", 3, 50, "desc", "\xc3\xa4" "b c", "name"},
      {"per_page=500", 1, 200, "asc", "", ""},
      {"per_page=200", 1, 200, "asc", "", ""},
      {"per_page=0", 1, 25, "asc", "", ""},
      {"per_page=-5", 1, 25, "asc", "", ""},
      {"per_page=abc", 1, 25, "asc", "", ""},
      {"page=0", 1, 25, "asc", "", ""},
      {"page=-3", 1, 25, "asc", "", ""},
      {"page=abc", 1, 25, "asc", "", ""},
      {"page=%2B2", 2, 25, "asc", "", ""},
      {"page=+2", 1, 25, "asc", "", ""},  // '+' is a blank in a query string
      {"page=2.5", 1, 25, "asc", "", ""},
      {"page=99999999999999999999", 1, 25, "asc", "", ""},
      {"page=2&page=5", 2, 25, "asc", "", ""},
      {"order=DESC", 1, 25, "asc", "", ""},
      {"order=descending", 1, 25, "asc", "", ""},
      {"order=", 1, 25, "asc", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto req = makeRequest("GET", "/list?" + tc.query);
    testing::Recorder w;
    Context c(req, w);
    auto p = ParsePagination(c);
    EXPECT_EQ(p.Page, tc.page);
    EXPECT_EQ(p.PerPage, tc.perPage);
    EXPECT_EQ(p.Order, tc.order);
    EXPECT_EQ(p.Search, tc.search);
    EXPECT_EQ(p.Sort, tc.sort);
  }
}

TEST(PaginatedResponse, PagesAndOffsets) {
  // Pages are rounded up, 26 / 25 giving 2, and a page size of 0 or less gives 0 instead of
  // dividing. In the last row, adding perPage - 1 before dividing would overflow.
  struct Case {
    std::int64_t total, perPage, pages;
  } cases[] = {{0, 25, 0}, {1, 25, 1}, {25, 25, 1}, {26, 25, 2}, {10, 0, 0}, {10, -1, 0},
               {std::numeric_limits<std::int64_t>::max(), 200, std::numeric_limits<std::int64_t>::max() / 200 + 1}};
  for (const auto& tc : cases) EXPECT_EQ(TotalPages(tc.total, tc.perPage), tc.pages) << tc.total << "/" << tc.perPage;

  PaginationParams p;
  p.Page = 3;
  p.PerPage = 25;
  // Pages count from 1: (3 - 1) * 25 = 50.
  EXPECT_EQ(p.Offset(), 50);
  p.Page = std::numeric_limits<std::int64_t>::max();
  // The product would overflow here, so the offset stops at the largest value instead of turning
  // negative.
  EXPECT_EQ(p.Offset(), std::numeric_limits<std::int64_t>::max());

  // PerPage is still 25 from above, so 26 rows make 2 pages. An empty list must appear as [] and
  // not as null.
  p.Page = 2;
  auto page = MakePaginatedResponse(boost::json::array{}, 26, p);
  EXPECT_EQ(boost::json::serialize(page.ToJSON()),
            R"({"data":[],"total":26,"page":2,"per_page":25,"total_pages":2})");
}

}  // namespace
}  // namespace hd::http
