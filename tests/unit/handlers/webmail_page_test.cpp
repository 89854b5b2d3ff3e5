/*
 * Checks the HTML page that hands webmail credentials to a script, first as rendered text and then
 * as a complete HTTP answer. The first test passes hostile values to the renderer and cuts the
 * script's literals out of the page to examine their escaping. The second sends the page through a
 * recorder and matches the nonce in the policy header with the one in the body.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "handlers/common/webmail_page.hpp"
#include "http/context.hpp"
#include "unit/http/recorder.hpp"

namespace hd::handlers {
namespace {

// The text between `prefix` and the next `end` in `page`.
std::string between(const std::string& page, std::string_view prefix, std::string_view end) {
  auto a = page.find(prefix);
  // EXPECT is used because gtest's ASSERT macros need a function returning void; the early return
  // below then keeps npos out of the arithmetic.
  EXPECT_NE(a, std::string::npos) << prefix;
  if (a == std::string::npos) return {};
  a += prefix.size();
  // If `end` is missing, the count becomes very large and substr returns the rest of the page.
  return page.substr(a, page.find(end, a) - a);
}

std::size_t count(const std::string& s, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

TEST(WebmailLoaderPage, ValuesCannotLeaveTheScript) {
  const std::string password = "p\"a'ss</script><script>alert(1)</script>\\\n&<!--\u2028\u2029`";
  const std::string user = "o'brien</script>@example.com";
  auto page = renderWebmailLoaderPage("https://panel.example.com/roundcube//", user, password, "N0nce");

  // Both values carry a closing tag and the password an opening one as well, so a count of one
  // means that only the page's own tags remain.
  EXPECT_EQ(count(page, "</script>"), 1u);
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  EXPECT_EQ(page.find("\u2028"), std::string::npos);
  EXPECT_EQ(page.find("\u2029"), std::string::npos);

  // The password literal is valid JSON and decodes to the password.
  auto literal = between(page, "var pass = ", ";\n");
  auto decoded = boost::json::parse(literal);
  ASSERT_TRUE(decoded.is_string());
  EXPECT_EQ(std::string(decoded.as_string()), password);

  // The single-quoted strings: no raw quote, and the trailing "/" of the base is gone.
  EXPECT_EQ(between(page, "var rcBase = '", "';"), "https:\\/\\/panel.example.com\\/roundcube");
  auto userLit = between(page, "var user = '", "';");
  EXPECT_EQ(userLit.find('\''), std::string::npos);
  EXPECT_EQ(userLit, "o\\u0027brien\\u003c\\/script\\u003e@example.com");

  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Webmail wird geladen\u2026</title>"), std::string::npos);
  EXPECT_NE(page.find("<script nonce=\"N0nce\">"), std::string::npos);
}

TEST(WebmailLoaderPage, AnswerIsNotCachedAndAllowsOnlyItsOwnScript) {
  http::testing::Recorder rec;
  auto req = http::testing::makeRequest("GET", "/api/v1/email/webmail-redirect?token=x");
  http::Context c(req, rec);
  ASSERT_TRUE(answerWebmailLoaderPage(c, "/roundcube", "a@b.de", "secret"));
  c.finish();
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.header("Cache-Control"), "no-store");
  auto csp = rec.header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  auto nonce = between(*csp, "script-src 'nonce-", "'");
  // Also stops the test when the policy has no nonce, because between() then returns an empty
  // string.
  ASSERT_FALSE(nonce.empty());
  EXPECT_NE(rec.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(csp->find("unsafe-inline"), std::string::npos);
}

}  // namespace
}  // namespace hd::handlers
