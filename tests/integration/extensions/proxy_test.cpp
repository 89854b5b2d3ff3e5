// The proxy route to running extensions, against the echoing test extension.
#include <sys/socket.h>

#include "core/crypto.hpp"

#include "integration/extensions/api_fixture.hpp"

namespace hd::test {
namespace {

// Sends requests through the panel's extension route and compares them with what the test
// extension reports back. Most tests install an extension, start it through the registry and then
// use call, whose JSON answer echoes the method, path, body and headers that arrived. The tests on
// leaving callers use bare sockets instead, so that they can close a connection halfway, and then
// poll the extension's own counters until the upstream request has ended. The upload test writes
// its requests by hand to choose between a declared length and chunks.
class ExtensionProxyTest : public ExtensionAPITest {
 protected:
  // The header lines the extension received, by lower-case name.
  static std::multimap<std::string, std::string> seenHeaders(const boost::json::value& echo) {
    // A multimap, because a header may arrive on several lines and the tests must notice that.
    std::multimap<std::string, std::string> out;
    for (const auto& l : echo.at("headers").as_array()) {
      std::string line(l.as_string());
      // Splits at the first colon only, so a value with colons of its own stays whole.
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because tolower is undefined for negative char values.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      // For an empty or blank value the search gives npos, and erase then clears the whole string.
      value.erase(0, value.find_first_not_of(' '));
      out.emplace(name, value);
    }
    return out;
  }
  // Joins repeated headers with " | ", so a header sent twice as "a" and "b" gives "a | b" and
  // fails a comparison with a single value. The marker for a missing header keeps it apart from an
  // empty one.
  static std::string one(const std::multimap<std::string, std::string>& h, const std::string& name) {
    auto [a, b] = h.equal_range(name);
    if (a == b) return "<absent>";
    std::string v = a->second;
    for (++a; a != b; ++a) v += " | " + a->second;
    return v;
  }
};

TEST_F(ExtensionProxyTest, RequestsReachTheExtensionAsSentMinusHopByHop) {
  install("live", "http");
  ASSERT_TRUE(registry_->StartExtension("live"));
  struct Row {
    std::string method, target, body;
    std::vector<std::string> headers;
    std::string path;  // what the extension saw as its request target
  };
  // The route prefix is cut off and the query kept. Escaped line breaks, "?" and "#" stay escaped,
  // while %2F arrives as a slash. The last three rows come close to the panel's own status route
  // but differ in method, trailing slash or case, so they belong to the extension.
  const Row rows[] = {
      {"GET", "/api/v1/ext/live/items/3?x=1&y=%20", "", {}, "/items/3?x=1&y=%20"},
      {"DELETE", "/api/v1/ext/live/items/3", "", {}, "/items/3"},
      {"POST", "/api/v1/ext/live/form", "a=1&b=2", {"Content-Type: application/x-www-form-urlencoded"}, "/form"},
      {"PUT", "/api/v1/ext/live/", "{}", {}, "/"},
      {"GET", "/api/v1/ext/live/a%0D%0AX-Evil:%201", "", {}, "/a%0D%0AX-Evil:%201"},
      {"GET", "/api/v1/ext/live/a%3Fb%23c", "", {}, "/a%3Fb%23c"},
      {"GET", "/api/v1/ext/live/a%2Fb/%C3%A4", "", {}, "/a/b/%C3%A4"},
      {"PATCH", "/api/v1/ext/live/status", "x", {}, "/status"},
      {"GET", "/api/v1/ext/live/status/", "", {}, "/status/"},
      {"GET", "/api/v1/ext/live/Status", "", {}, "/Status"},
  };
  for (const auto& r : rows) {
    auto a = call(customer_, r.method, r.target, r.body, r.headers);
    // Stops here on failure, because the lines below read fields that only an echo answer has.
    ASSERT_EQ(a.status, 200) << r.method << ' ' << r.target << ' ' << a.raw;
    EXPECT_EQ(a.body.at("method").as_string(), r.method) << r.target;
    EXPECT_EQ(a.body.at("path").as_string(), r.path) << r.target;
    EXPECT_EQ(a.body.at("body").as_string(), r.body) << r.target;
    auto h = seenHeaders(a.body);
    // This header would appear if the escaped line break in the path were decoded into the
    // request.
    EXPECT_EQ(one(h, "x-evil"), "<absent>") << r.target;
    EXPECT_EQ(one(h, "x-extension-id"), "live");
  }
}

TEST_F(ExtensionProxyTest, HeadersPassExceptHopByHopAndThePanelsOwn) {
  install("live", "http");
  ASSERT_TRUE(registry_->StartExtension("live"));
  // Connection names X-Drop, which makes that header hop-by-hop for this request as well. The
  // caller also sends its own X-Extension-ID and two X-Forwarded-For lines.
  auto a = call(customer_, "GET", "/api/v1/ext/live/h", "",
                {"Connection: close, X-Drop", "X-Drop: 1", "Keep-Alive: 5", "Proxy-Authorization: Basic eA==",
                 "TE: trailers", "X-Extension-ID: evil", "X-Forwarded-For: 10.0.0.1", "X-Forwarded-For: 10.0.0.2",
                 "Cookie: sid=1", "X-Keep: yes"});
  ASSERT_EQ(a.status, 200) << a.raw;
  auto h = seenHeaders(a.body);
  for (const char* gone : {"connection", "x-drop", "keep-alive", "proxy-authorization", "te"})
    EXPECT_EQ(one(h, gone), "<absent>") << gone;
  // Nothing of the outgoing client's own either.
  for (const char* own : {"accept", "user-agent", "content-type"}) EXPECT_EQ(one(h, own), "<absent>") << own;
  EXPECT_EQ(one(h, "host"), "127.0.0.1");
  // Must be the panel's value alone; had the caller's header been kept beside it, both values
  // would show here.
  EXPECT_EQ(one(h, "x-extension-id"), "live");
  // The caller's two lines are folded into one, in order, and the caller's own address is added
  // last. It is loopback because the test connects locally.
  EXPECT_EQ(one(h, "x-forwarded-for"), "10.0.0.1, 10.0.0.2, 127.0.0.1");
  EXPECT_EQ(one(h, "authorization"), "Bearer " + customer_);
  EXPECT_EQ(one(h, "cookie"), "sid=1");
  EXPECT_EQ(one(h, "x-keep"), "yes");
}

TEST_F(ExtensionProxyTest, StatusIsThePanelsOnlyForGetOfExactlyStatus) {
  install("idle", "http", {}, "null", true);  // enabled, not running
  auto status = call(customer_, "GET", "/api/v1/ext/idle/status");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_TRUE(status.data().at("enabled").as_bool());
  // None of these matches the status route exactly, so they go to the proxy, which finds nothing
  // running and answers 404.
  for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "/status/"}, {"GET", "/Status"}, {"POST", "/status"}, {"GET", "/x"}}) {
    auto a = call(customer_, method, std::string("/api/v1/ext/idle") + path);
    EXPECT_EQ(a.status, 404) << method << ' ' << path;
    EXPECT_EQ(a.error(), "extension_not_running") << method << ' ' << path;
    EXPECT_EQ(a.message(), "Extension ist nicht aktiv");
  }
  // Without a login the answer is 401 and not 404, so a stranger does not learn whether the
  // extension runs.
  EXPECT_EQ(call("", "GET", "/api/v1/ext/idle/x").status, 401);
}

TEST_F(ExtensionProxyTest, AnExtensionThatEndedGives502Empty) {
  install("live", "http");
  ASSERT_TRUE(registry_->StartExtension("live"));
  LogCapture logs;
  // The process ends while it handles this request, so the proxy gets no answer to pass on.
  EXPECT_EQ(call(customer_, "GET", "/api/v1/ext/live/exit").status, 502);
  // The second request comes after the process is gone. The registry still lists it, which is why
  // this is a 502 and not the 404 for an extension that is not running.
  auto after = call(customer_, "GET", "/api/v1/ext/live/x");
  EXPECT_EQ(after.status, 502);
  EXPECT_EQ(after.raw, "");
  auto warned = logs.withMsg("extensions: proxy failed");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].at("ext").as_string(), "live");
}

TEST_F(ExtensionProxyTest, NativeExtensionsAreReachedOverTheirSocket) {
  install("sock", "native");
  ASSERT_TRUE(registry_->StartExtension("sock"));
  auto a = call(customer_, "POST", "/api/v1/ext/sock/do?q=1", "payload");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Over the socket the prefix is cut and the query kept just as over a port.
  EXPECT_EQ(a.body.at("path").as_string(), "/do?q=1");
  EXPECT_EQ(a.body.at("body").as_string(), "payload");
}

TEST_F(ExtensionProxyTest, DownloadsStreamAndACallerLeavingEndsTheUpstreamRequest) {
  install("live", "http");
  ASSERT_TRUE(registry_->StartExtension("live"));
  auto whole = call(customer_, "GET", "/api/v1/ext/live/download?size=3000000");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.raw.size(), 3000000u);
  // A response header set by the extension has to reach the caller too.
  EXPECT_NE(whole.headers.find("X-Upstream: 1"), std::string::npos) << whole.headers;

  // A slow download: the caller reads the head and a little, then leaves.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The size and the pause keep the extension writing long after the caller has left; a small body
  // could fit into socket buffers and finish before the close is noticed.
  std::string req = "GET /api/v1/ext/live/download?size=100000000&pause_ms=20 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    customer_ + "\r\n\r\n";
  // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would end the whole
  // test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  // Receiving something proves that the response is under way before the socket is closed.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  boost::json::value state;
  // The lambda stores each answer in state, so the checks below can show the last one seen if the
  // wait runs out.
  eventually([&] { return (state = get("live", "/downloads")).is_object() && state.at("cut").as_int64() == 1; });
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.at("cut").as_int64(), 1);
  // The one finished download is the 3000000-byte request above; the abandoned one counts only as
  // cut.
  EXPECT_EQ(state.at("done").as_int64(), 1);
}

// Encodes a body in HTTP chunks of at most step bytes, sizes in hex. With "abcde" and step 2 the
// chunks have sizes 2, 2 and 1, followed by the closing zero chunk. An empty body gives only the
// zero chunk; step must be above zero or the loop never advances.
std::string chunkedBody(std::string_view body, std::size_t step) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += step) {
    auto bit = body.substr(i, step);
    out += fmt::format("{:x}\r\n", bit.size());
    out.append(bit);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ExtensionProxyTest, UploadsPastTenMiBReachTheExtensionWhole) {
  install("live", "http");
  install("sock", "native");
  ASSERT_TRUE(registry_->StartExtension("live"));
  ASSERT_TRUE(registry_->StartExtension("sock"));
  // 12 MiB is 12582912 bytes, above the 10485760 of the limit in the test's name.
  std::string body(12u << 20, '\0');
  // Fills the body with a repeatable but varied pattern, so that a lost, doubled or swapped piece
  // changes the hash. A body of equal bytes would hide swaps.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string want = crypto::sha256Hex(body);
  struct Row {
    std::string name, ext, method;
    bool chunked;
  } rows[] = {
      {"declared length", "live", "POST", false},
      {"chunked", "live", "PUT", true},
      {"over the socket", "sock", "POST", true},
  };
  for (const auto& r : rows) {
    std::string head = fmt::format("{} /api/v1/ext/{}/upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   "Authorization: Bearer {}\r\n",
                                   r.method, r.ext, customer_);
    // The chunked form never states the total size, so the proxy cannot know it in advance. 1 MiB
    // steps give twelve chunks.
    std::string raw = r.chunked ? head + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(body, 1u << 20)
                                : head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
    auto a = parseResponse(rawExchange(port(), raw, std::chrono::seconds(30)));
    ASSERT_EQ(a.status, 200) << r.name << ' ' << a.body;
    auto seen = boost::json::parse(a.body);
    // Size and hash are checked apart: a wrong size points to a cut body, a wrong hash alone to
    // changed bytes.
    EXPECT_EQ(seen.at("size").as_int64(), static_cast<std::int64_t>(body.size())) << r.name;
    EXPECT_EQ(seen.at("sha256").as_string(), want) << r.name;
  }
}

TEST_F(ExtensionProxyTest, ACallerLeavingMidUploadEndsTheUpstreamRequest) {
  install("live", "http");
  ASSERT_TRUE(registry_->StartExtension("live"));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Declares 100000000 bytes but sends only 1 MiB, so the request cannot complete and the
  // extension is still waiting for more when the caller leaves.
  std::string req = "POST /api/v1/ext/live/upload?pause_ms=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n"
                    "Authorization: Bearer " + customer_ + "\r\n\r\n" + std::string(1u << 20, 'u');
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Wait until the extension has begun reading, then leave.
  auto uploads = [&](const char* key) {
    // A failed query gives no object; -1 equals none of the awaited counts, so the wait goes on.
    auto state = get("live", "/uploads");
    return state.is_object() ? state.at(key).as_int64() : -1;
  };
  // Closing earlier could end the request before it reached the extension, and then there would be
  // no upload to be cut.
  EXPECT_TRUE(eventually([&] { return uploads("reading") == 1; }));
  ::close(fd);
  boost::json::value state;
  eventually([&] { return (state = get("live", "/uploads")).is_object() && state.at("cut").as_int64() == 1; });
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.at("cut").as_int64(), 1);
  // A shortened body must not look complete to the extension: the upload counts as cut, never as
  // done, and the size it saw stays below the declared one.
  EXPECT_EQ(state.at("done").as_int64(), 0);
  EXPECT_LT(state.at("last").at("size").as_int64(), 100000000);
}

}  // namespace
}  // namespace hd::test
