// Escaping of agent paths and queries, the lenient boolean of Joomla templates, and the
// pieces of the streamed multipart bodies.
#include <gtest/gtest.h>

#include "agent/client.hpp"
#include "fake-agent/routes_util.hpp"
#include "agent/ops_escape.hpp"
#include "agent/ops_multipart.hpp"

namespace hd::agent {
namespace {

TEST(AgentEscaping, PathSegmentsAndQueryValues) {
  struct Case {
    std::string in;
    std::string segment;
    std::string query;
  } cases[] = {
      {"example.com", "example.com", "example.com"},
      {"info@example.com", "info@example.com", "info%40example.com"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c", "a%3Fb%23c"},
      {"100%", "100%25", "100%25"},
      {"a b", "a%20b", "a+b"},
      {"a+b", "a+b", "a%2Bb"},
      {"müller", "m%C3%BCller", "m%C3%BCller"},
      {"2001:db8::1", "2001:db8::1", "2001%3Adb8%3A%3A1"},
      {"a&b=c;d,e", "a&b=c%3Bd%2Ce", "a%26b%3Dc%3Bd%2Ce"},
      {"..", "..", ".."},
      {"~user_1-x", "~user_1-x", "~user_1-x"},
      {std::string("nul\0x", 5), "nul%00x", "nul%00x"},
      {"\r\n", "%0D%0A", "%0D%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegment(c.in), c.segment);
    EXPECT_EQ(escapeQueryValue(c.in), c.query);
  }
}

TEST(AgentEscaping, PathTemplates) {
  EXPECT_EQ(*expandPath("/api/v1/sites"), "/api/v1/sites");
  EXPECT_EQ(*expandPath("/api/v1/sites/{user}/vhost/{domain}", {"web1", "a/b c"}),
            "/api/v1/sites/web1/vhost/a%2Fb%20c");
  EXPECT_EQ(*expandPath("/api/v1/fail2ban/jails/{jail}/bans/{ip}", {"ssh?d", "::1"}),
            "/api/v1/fail2ban/jails/ssh%3Fd/bans/::1");

  struct Bad {
    std::string tmpl;
    std::vector<std::string> values;
    std::string error;
  } bad[] = {
      {"/api/v1/sites/{user}", {""}, R"({user} "" cannot stand as one path segment)"},
      {"/api/v1/sites/{user}", {"."}, R"({user} "." cannot stand as one path segment)"},
      {"/api/v1/sites/{user}", {".."}, R"({user} ".." cannot stand as one path segment)"},
      {"/api/v1/sites/{user}", {}, R"(path template "/api/v1/sites/{user}": too few values)"},
      {"/api/v1/sites", {"x"}, R"(path template "/api/v1/sites": too many values)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.tmpl);
    Result<std::string> r = b.values.empty()   ? expandPath(b.tmpl)
                            : b.values.size() == 1 ? expandPath(b.tmpl, {b.values[0]})
                                                   : expandPath(b.tmpl, {b.values[0], b.values[1]});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, b.error);
  }
}

TEST(AgentEscaping, QueryOrder) {
  Query q;
  q.add("username", "web1").add("path", "/a b").addIf(false, "limit", "0").add("domain", "x&y=z");
  EXPECT_EQ(q.form(), "domain=x%26y%3Dz&path=%2Fa+b&username=web1");
  EXPECT_EQ(q.ordered(), "username=web1&path=%2Fa+b&domain=x%26y%3Dz");
  EXPECT_EQ(Query().form(), "");
}

TEST(AgentEscaping, FlexBoolReadsTheFourTrueForms) {
  for (const char* t : {"1", R"("1")", "true", R"("true")"}) EXPECT_TRUE(FlexBool(boost::json::parse(t))) << t;
  for (const char* f : {"0", R"("0")", "false", "null", R"("TRUE")", R"("yes")", "2", "1.0", R"("")", "{}", "[1]"})
    EXPECT_FALSE(FlexBool(boost::json::parse(f))) << f;
}

std::string drain(const DataSource& src, std::size_t piece, Status* end = nullptr) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = src(buf.data(), buf.size());
    if (!n) {
      if (end) *end = std::unexpected(n.error());
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string gunzip(std::string_view gz) {
  auto out = fake::util::gunzip(gz);
  EXPECT_TRUE(out) << "not a complete gzip stream";
  return out.value_or("");
}

TEST(AgentMultipart, GzipStreamRoundTripsInSmallPieces) {
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
  for (std::string_view data : {std::string_view(), std::string_view("x"), std::string_view(big)}) {
    SCOPED_TRACE(data.size());
    EXPECT_EQ(gunzip(drain(multipart::gzipOf(data), 7)), data);
    EXPECT_EQ(gunzip(drain(multipart::gzipOf(data), 1 << 16)), data);
  }
}

TEST(AgentMultipart, ChainStopsAtAFailingMiddleWithoutTheClosingBoundary) {
  int calls = 0;
  DataSource middle = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
    if (++calls > 2) return fail("disk read error");
    std::size_t n = std::min<std::size_t>(cap, 3);
    std::memset(buf, 'x', n);
    return n;
  };
  Status end;
  auto body = drain(multipart::chain("HEAD", middle, "TAIL"), 2, &end);
  EXPECT_EQ(body, "HEADxxxx");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().msg, "disk read error");

  DataSource empty = [](char*, std::size_t) -> Result<std::size_t> { return std::size_t{0}; };
  EXPECT_EQ(drain(multipart::chain("A", empty, "Z"), 1), "AZ");
  EXPECT_EQ(drain(multipart::chain("A", nullptr, "Z"), 1), "AZ");
}

TEST(AgentMultipart, PartHeadersQuoteTheFileName) {
  EXPECT_EQ(multipart::fileHeader("B", "files", "a\"b\\c\r\nX-Evil: 1.txt", true),
            "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\\\"b\\\\c%0D%0AX-Evil: 1.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(multipart::fieldHeader("B", "db_name", false), "\r\n--B\r\nContent-Disposition: form-data; name=\"db_name\"\r\n\r\n");
  EXPECT_EQ(multipart::closing("B"), "\r\n--B--\r\n");
  auto b1 = multipart::newBoundary(), b2 = multipart::newBoundary();
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(b1->size(), 60u);
  EXPECT_NE(*b1, *b2);
}

}  // namespace
}  // namespace hd::agent
