// The agent client against the fake agent over real loopback HTTPS.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "agent/server_bound.hpp"
#include "agent/string_member.hpp"
#include "core/clock.hpp"
#include "core/request_scope.hpp"
#include "fake-agent/fake_agent.hpp"
#include "support/eventually.hpp"

namespace hd::agent {
namespace {

using test::eventually;

using namespace std::chrono_literals;

constexpr const char* kToken = "agent-token-1";

std::unique_ptr<fake::FakeAgent> startAgent(std::string host = "127.0.0.1", bool tls = true) {
  fake::Options o;
  o.host = std::move(host);
  o.tls = tls;
  o.token = kToken;
  auto a = fake::FakeAgent::start(o);
  EXPECT_TRUE(a) << (a ? "" : a.error().msg);
  return a ? std::move(*a) : nullptr;
}

std::string url(const std::string& scheme, const std::string& host, unsigned short port) {
  return fmt::format("{}://{}:{}", scheme, host, port);
}

struct Version {
  std::string version;
  static constexpr auto wireFields() { return wire::fields(wire::field("version", &Version::version)); }
};

Status health(const Client& c) {
  wire::Envelope<Version> env;
  return c.DoJSON(CancelToken::none(), "GET", "/health", nullptr, &env);
}

std::string upperWithColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return out;
}

TEST(AgentClient, TLSRulesByHostAndPin) {
  auto v4 = startAgent("127.0.0.1");
  auto other = startAgent("127.0.0.2");  // loopback, but not a name that skips the checks
  auto v6 = startAgent("::1");
  ASSERT_TRUE(v4 && other && v6);
  const std::string wrongPin(64, 'a');
  const std::string fp = other->fingerprint();
  const std::string mismatch =
      "agent: execute request GET /health: agent TLS: certificate fingerprint mismatch (expected " + wrongPin + ")";

  struct Case {
    std::string name;
    std::string base;
    std::string fingerprint;
    std::string error;  // "" = success; "*" = any sending error (untrusted certificate)
  } cases[] = {
      {"localhost, self-signed, no pin", url("https", "localhost", v4->port()), "", ""},
      {"localhost ignores a wrong pin", url("https", "localhost", v4->port()), wrongPin, ""},
      {"127.0.0.1 ignores a wrong pin", url("https", "127.0.0.1", v4->port()), wrongPin, ""},
      {"[::1] ignores a wrong pin", url("https", "[::1]", v6->port()), wrongPin, ""},
      {"LOCALHOST is not exempt", url("https", "LOCALHOST", v4->port()), "", "*"},
      {"127.0.0.2 without pin: untrusted", url("https", "127.0.0.2", other->port()), "", "*"},
      {"pin as probed", url("https", "127.0.0.2", other->port()), fp, ""},
      {"pin upper case with colons", url("https", "127.0.0.2", other->port()), upperWithColons(fp), ""},
      {"wrong pin", url("https", "127.0.0.2", other->port()), wrongPin, mismatch},
      {"LOCALHOST pinned", url("https", "LOCALHOST", v4->port()), v4->fingerprint(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(c.base, kToken, c.fingerprint);
    auto st = health(*client);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
    } else if (c.error == "*") {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().msg.starts_with("agent: execute request GET /health: ")) << st.error().msg;
      EXPECT_EQ(st.error().msg.find("fingerprint"), std::string::npos) << st.error().msg;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.error);
    }
  }
}

TEST(AgentClient, PlainHTTPAgentIsReachedWithoutTLS) {
  auto agent = startAgent("127.0.0.2", false);
  ASSERT_TRUE(agent);
  auto client = NewClient(agent->baseURL(), kToken, std::string(64, 'a'));
  EXPECT_TRUE(health(*client));
  EXPECT_EQ(agent->handshakes(), 0u);
  EXPECT_EQ(*FetchFingerprint(agent->baseURL()), "");
}

TEST(AgentClient, FetchFingerprint) {
  auto agent = startAgent("127.0.0.2");
  ASSERT_TRUE(agent);
  EXPECT_EQ(*FetchFingerprint(agent->baseURL()), agent->fingerprint());
  EXPECT_EQ(*FetchFingerprint(url("https", "localhost", agent->port())), "");
  EXPECT_EQ(*FetchFingerprint(url("https", "[::1]", agent->port())), "");

  auto noPort = FetchFingerprint("https://127.0.0.2");  // dials 443, where nothing listens
  ASSERT_FALSE(noPort);
  EXPECT_TRUE(noPort.error().msg.starts_with("TLS dial 127.0.0.2:443: ")) << noPort.error().msg;

  auto bad = FetchFingerprint("https://a b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().msg.starts_with("parse agent URL: ")) << bad.error().msg;
}

TEST(AgentClient, PinnedAgentThatRotatesIsRefused) {
  auto agent = startAgent("127.0.0.2");
  ASSERT_TRUE(agent);
  const std::string oldPin = agent->fingerprint();
  auto client = NewClient(agent->baseURL(), kToken, oldPin);
  ASSERT_TRUE(health(*client));
  ASSERT_TRUE(agent->rotateCertificate());
  for (int i = 0; i < 2; ++i) {
    auto st = health(*client);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg,
              "agent: execute request GET /health: agent TLS: certificate fingerprint mismatch (expected " + oldPin +
                  ")");
  }
  EXPECT_TRUE(health(*NewClient(agent->baseURL(), kToken, *FetchFingerprint(agent->baseURL()))));
}

class AgentCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    agent = startAgent();
    ASSERT_TRUE(agent);
    client = NewClient(agent->baseURL(), kToken, "");
  }
  std::unique_ptr<fake::FakeAgent> agent;
  ClientPtr client;
};

TEST_F(AgentCalls, StatusAndEnvelopeEdges) {
  enum Kind { Json, JsonNoResult, Raw };
  struct Case {
    std::string name;
    Kind kind;
    int status;
    std::string body;
    std::string error;  // "" = success
    std::string version = "";
  } cases[] = {
      {"299 is success", Json, 299, R"({"data":{"version":"9"}})", "", "9"},
      {"300 is an error", Json, 300, "moved", "agent: request GET /api/v1/t returned HTTP 300: moved"},
      {"error body kept whole", Json, 500, "{\"error\":\"boom\"}\n",
       "agent: request GET /api/v1/t returned HTTP 500: {\"error\":\"boom\"}\n"},
      {"data missing", Json, 200, R"({"message":"hi","error":"ignored"})", "", ""},
      {"data null", Json, 200, R"({"data":null})", "", ""},
      {"empty body with result", Json, 200, "", "agent: decode response: EOF"},
      {"empty body without result", JsonNoResult, 200, "", ""},
      {"malformed body without result", JsonNoResult, 200, "{{{", ""},
      {"truncated JSON", Json, 200, R"({"data":{"vers)", "agent: decode response: unexpected EOF"},
      {"wrong type", Json, 200, R"({"data":{"version":7}})",
       "agent: decode response: json: cannot unmarshal number 7 into data.version of type string"},
      {"trailing content not read", Json, 200, R"({"data":{"version":"a"}} trailing garbage)", "", "a"},
      {"raw 399 is success", Raw, 399, "", ""},
      {"raw 302 is success", Raw, 302, "", ""},
      {"raw 400 is an error", Raw, 400, "bad\n", "agent: request POST /api/v1/t returned HTTP 400: bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->script(c.kind == Raw ? "POST" : "GET", "/api/v1/t", fake::Reply::raw(c.status, c.body));
    Status st;
    wire::Envelope<Version> env;
    env.data.version = "";
    if (c.kind == Json)
      st = client->DoJSON(CancelToken::none(), "GET", "/api/v1/t", nullptr, &env);
    else if (c.kind == JsonNoResult)
      st = client->DoJSON(CancelToken::none(), "GET", "/api/v1/t", nullptr, nullptr);
    else
      st = client->doRaw(CancelToken::none(), "POST", "/api/v1/t", "bytes");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
      EXPECT_EQ(env.data.version, c.version);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.error);
    }
  }
}

TEST_F(AgentCalls, WireTrafficOfEachCallKind) {
  agent->script("POST", "/api/v1/sites", fake::Reply::data(nullptr));
  std::map<std::string, std::string> body{{"domain", "example.com"}};
  ASSERT_TRUE(client->DoJSON(CancelToken::none(), "POST", "/api/v1/sites", body, nullptr));

  agent->script("DELETE", "/api/v1/sites/web1", fake::Reply::data(nullptr));
  ASSERT_TRUE(client->DoJSON(CancelToken::none(), "DELETE", "/api/v1/sites/web1", nullptr, nullptr));

  agent->script("POST", "/api/v1/sites/web1/enable", fake::Reply::data(nullptr));
  ASSERT_TRUE(client->DoJSON(CancelToken::none(), "POST", "/api/v1/sites/web1/enable", nullptr, nullptr));

  agent->script("POST", "/api/v1/agent/update", fake::Reply::raw(200, ""));
  ASSERT_TRUE(client->doRaw(CancelToken::none(), "POST", "/api/v1/agent/update", std::string("\x7f" "ELF\0\1", 6)));

  agent->script("GET", "/api/v1/recovery/state", fake::Reply::raw(200, R"({"data":{"state":{"phase":"done"}},"x":1})"));
  auto raw = client->DoRaw(CancelToken::none(), "GET", "/api/v1/recovery/state", std::nullopt);
  ASSERT_TRUE(raw) << raw.error().msg;
  EXPECT_EQ(boost::json::serialize(*raw), R"({"data":{"state":{"phase":"done"}},"x":1})");

  auto reqs = agent->requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_FALSE(r.header("Accept"));
    EXPECT_FALSE(r.header("User-Agent"));
  }
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"domain":"example.com"})");
  EXPECT_FALSE(reqs[1].header("Content-Type"));
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[2].header("Content-Type"));
  EXPECT_EQ(reqs[2].header("Content-Length"), "0");
  EXPECT_EQ(reqs[3].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[3].body, std::string("\x7f" "ELF\0\1", 6));
  EXPECT_FALSE(reqs[4].header("Content-Type"));
}

TEST_F(AgentCalls, EmptyMapBodyIsSentAsObject) {
  agent->script("POST", "/api/v1/x", fake::Reply::data(nullptr));
  ASSERT_TRUE(client->DoJSON(CancelToken::none(), "POST", "/api/v1/x", std::map<std::string, std::string>{}, nullptr));
  EXPECT_EQ(agent->requests("POST", "/api/v1/x").at(0).body, "{}");
}

TEST_F(AgentCalls, WrongTokenIsRefusedByTheAgent) {
  auto bad = NewClient(agent->baseURL(), "other", "");
  auto st = bad->DoJSON(CancelToken::none(), "GET", "/api/v1/x", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "agent: request GET /api/v1/x returned HTTP 401: {\"error\":\"unauthorized\"}");
}

TEST_F(AgentCalls, BaseAddressIsConcatenatedUnchanged) {
  auto slash = NewClient(agent->baseURL() + "/", kToken, "");
  agent->script("GET", "//api/v1/x", fake::Reply::data(nullptr));
  ASSERT_TRUE(slash->DoJSON(CancelToken::none(), "GET", "/api/v1/x", nullptr, nullptr));
  ASSERT_EQ(agent->requests().size(), 1u);
  EXPECT_EQ(agent->requests()[0].path, "//api/v1/x");

  auto broken = NewClient("https://a b", kToken, "");
  auto st = broken->DoJSON(CancelToken::none(), "GET", "/x", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("agent: build request: ")) << st.error().msg;
  auto raw = broken->doRaw(CancelToken::none(), "POST", "/x", "b");
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().msg.starts_with("agent: create request: ")) << raw.error().msg;

  // An address without an HTTP scheme (an empty one, too) builds a request that cannot be sent.
  const std::pair<std::string, std::string> noScheme[] = {{"", ""}, {"localhost:50000", "localhost"}};
  for (const auto& [base, scheme] : noScheme) {
    auto c = NewClient(base, kToken, "");
    auto json = c->DoJSON(CancelToken::none(), "GET", "/x", nullptr, nullptr);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().msg, "agent: execute request GET /x: unsupported protocol scheme \"" + scheme + "\"");
    auto bytes = c->doRaw(CancelToken::none(), "POST", "/x", "b");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().msg, "agent: request POST /x: unsupported protocol scheme \"" + scheme + "\"");
  }
}

TEST_F(AgentCalls, CancellationEndsAStalledCallAtOnce) {
  auto never = std::make_shared<fake::ReplyGate>();  // the stalled answers never come
  agent->script("GET", "/api/v1/slow", fake::Reply::data("late").heldBy(never));
  CancelToken token;
  auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] {
    return client->DoJSON(token, "GET", "/api/v1/slow", nullptr, nullptr);
  });
  EXPECT_TRUE(eventually([&] { return never->reached() == 1; }));
  token.cancel();
  auto st = call.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "agent: execute request GET /api/v1/slow: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the stalled answer

  // The deadline leaves a loaded machine time to send the request.
  agent->script("GET", "/api/v1/slow", fake::Reply::data("late").heldBy(never));
  auto timed = client->DoJSONLong(CancelToken::none().withTimeout(2s), "GET", "/api/v1/slow", nullptr, nullptr);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().msg, "agent: execute request GET /api/v1/slow: context deadline exceeded");

  EXPECT_TRUE(health(*client));  // the client stays usable
  EXPECT_EQ(agent->requests("GET", "/api/v1/slow").size(), 2u);
}

TEST_F(AgentCalls, DroppedConnectionFailsWithoutRepeating) {
  ASSERT_TRUE(health(*client));  // the next call reuses this connection
  agent->script("POST", "/api/v1/system/reboot", fake::Reply::dropConnection());
  auto st = client->DoJSON(CancelToken::none(), "POST", "/api/v1/system/reboot", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("agent: execute request POST /api/v1/system/reboot: ")) << st.error().msg;
  EXPECT_EQ(agent->requests("POST", "/api/v1/system/reboot").size(), 1u);
}

TEST_F(AgentCalls, ConnectionsAreReusedAcrossCallsAndClasses) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(health(*client));
    ASSERT_TRUE(client->DoJSONLong(CancelToken::none(), "GET", "/health", nullptr, nullptr));
  }
  EXPECT_EQ(agent->handshakes(), 1u);
  EXPECT_EQ(agent->connections(), 1u);
}

TEST_F(AgentCalls, StreamsLargeAnswersAndBodies) {
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  agent->script("GET", "/api/v1/filemanager/download", fake::Reply::raw(200, big, "application/octet-stream"));
  Request get;
  get.path = "/api/v1/filemanager/download";
  auto res = client->send(CancelToken::none(), get);
  ASSERT_TRUE(res) << res.error().msg;
  EXPECT_EQ((*res)->status(), 200);
  EXPECT_EQ((*res)->header("content-type"), "application/octet-stream");
  auto all = (*res)->readAll();
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all == big);
  res->reset();

  // A streamed upload of unknown length, and an upload whose source fails midway.
  agent->script("POST", "/api/v1/filemanager/upload", fake::Reply::data(nullptr));
  int chunks = 0;
  Request up;
  up.method = "POST";
  up.path = "/api/v1/filemanager/upload";
  up.bodyReader = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
    if (chunks == 3) return std::size_t{0};
    ++chunks;
    std::size_t n = std::min<std::size_t>(cap, 1000);
    std::memset(buf, 'u', n);
    return n;
  };
  auto sent = client->send(CancelToken::none(), up);
  ASSERT_TRUE(sent) << sent.error().msg;
  EXPECT_EQ((*sent)->status(), 200);
  sent->reset();
  auto got = agent->requests("POST", "/api/v1/filemanager/upload");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, std::string(3000, 'u'));
  EXPECT_EQ(got[0].header("Transfer-Encoding"), "chunked");

  up.bodyReader = [](char*, std::size_t) -> Result<std::size_t> { return fail("source broke"); };
  auto broken = client->send(CancelToken::none(), up);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().msg, "source broke");
}

// A short call counts as answered once its answer arrived whole, not when its headers did: a
// server that sends headers at once and its body slowly, or never whole, counts as slow past
// slowAfter and stays slow after the call ends unanswered; one that answers whole, an error
// answer too, stays healthy. The clock moves only while the answer is open.
TEST_F(AgentCalls, AServerCountsAsAnsweringOnlyOnceItsAnswerIsWhole) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  struct Row {
    std::string name;
    fake::Reply reply;
    bool read;     // the caller reads the answer to its end (else it abandons it)
    bool healthy;  // after the call ended
  } rows[] = {
      {"control: an answer read whole", fake::Reply::generated(1 << 20, 64 * 1024, 0ms), true, true},
      {"an error answer read whole", fake::Reply::error(500, "broken"), true, true},
      {"a body cut off after the headers", fake::Reply::generated(1 << 20, 1024, 0ms).cutAfter(1000), true, false},
      {"a body abandoned midway", fake::Reply::generated(64u << 20, 64 * 1024, 0ms), false, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bound = std::make_shared<ServerBound>("web" + row.name);
    auto c = NewClient(agent->baseURL(), kToken, "", bound);
    ASSERT_TRUE(health(*c));  // answered once: healthy
    clock->advance(1ms);
    EXPECT_FALSE(bound->load().slow);
    agent->script("GET", "/api/v1/drip", std::move(row.reply));
    Request get;
    get.path = "/api/v1/drip";
    auto res = c->send(CancelToken::none(), get);
    ASSERT_TRUE(res) << res.error().msg;
    clock->advance(6s);  // past slowAfter with the answer open
    if (row.read) {
      char buf[4096];
      for (;;) {
        auto n = (*res)->read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
    } else {
      char buf[4096];
      ASSERT_TRUE((*res)->read(buf, sizeof buf));
    }
    res->reset();
    EXPECT_EQ(bound->load().slow, !row.healthy);
  }
  setClock(nullptr);
}

// Calls a server took while it looked healthy and holds once it hangs are cut, the newest
// first, when a healthy server's request call finds the budget spent and slow servers hold
// more than their part: the cut call fails as one timed out, its request's token untouched;
// the call within the part stays.
TEST_F(AgentCalls, ACallOfAServerThatHungIsCutForAHealthyServersCall) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  const ServerLimits saved = serverLimits();
  // A budget of 8 (its last place a first call's), a server's share 4, the slow part 1.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 8, .wait = 30s, .requestCalls = 4,
                   .requestBudget = 8, .slowCalls = 1, .slowAfter = 5s});
  // A healthy server's long calls (installs) hold half the budget.
  auto busyBound = std::make_shared<ServerBound>("busy-web");
  {
    auto p = busyBound->enter(CancelToken::none(), ServerBound::Kind::Read);
    ASSERT_TRUE(p) << p.error().msg;
    p->answered();
  }
  std::vector<ServerBound::Place> held;
  {
    RequestScope scope;
    for (int i = 0; i < 4; ++i) {
      auto p = busyBound->enter(CancelToken::none(), ServerBound::Kind::Long);
      ASSERT_TRUE(p) << p.error().msg;
      held.push_back(std::move(*p));
    }
  }
  // A server that answered, then holds two request calls: one in the healthy rest, one in
  // the slow part.
  auto hungBound = std::make_shared<ServerBound>("hung-web");
  auto hung = NewClient(agent->baseURL(), kToken, "", hungBound);
  ASSERT_TRUE(health(*hung));
  auto never = std::make_shared<fake::ReplyGate>();
  CancelToken first, second;
  auto callOn = [&](const CancelToken& token) {
    agent->script("GET", "/api/v1/slow", fake::Reply::data("late").heldBy(never));
    return std::async(std::launch::async, [&hung, token] {
      RequestScope scope;
      return hung->DoJSON(token, "GET", "/api/v1/slow", nullptr, nullptr);
    });
  };
  clock->advance(1ms);
  auto firstCall = callOn(first);
  ASSERT_TRUE(eventually([&] { return never->reached() == 1; }));
  clock->advance(1ms);
  auto secondCall = callOn(second);
  ASSERT_TRUE(eventually([&] { return never->reached() == 2; }));
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 6u);
  clock->advance(6s);  // it hangs: slow, its calls past the slow part
  EXPECT_TRUE(hungBound->load().slow);

  auto okBound = std::make_shared<ServerBound>("ok-web");
  auto ok = NewClient(agent->baseURL(), kToken, "", okBound);
  ASSERT_TRUE(health(*ok));
  {
    RequestScope scope;
    // Its first call takes the budget's last place free; its second finds it spent.
    auto p = okBound->enter(CancelToken::none(), ServerBound::Kind::Read);
    ASSERT_TRUE(p) << p.error().msg;
    p->answered();
    held.push_back(std::move(*p));
    EXPECT_TRUE(health(*ok)) << "placed at once, the hung server's newest call cut";
  }
  auto cut = secondCall.get();
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().msg.find("server hung-web answers too slowly"), std::string::npos) << cut.error().msg;
  EXPECT_FALSE(second.cancelled()) << "the request's own token is untouched";
  // Control: the call within the slow part stays.
  EXPECT_EQ(firstCall.wait_for(0s), std::future_status::timeout);
  first.cancel();
  auto ended = firstCall.get();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().msg.find("context canceled"), std::string::npos) << ended.error().msg;
  held.clear();
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u) << "every place given back, the cut one once";
  setServerLimits(saved);
  setClock(nullptr);
}

// Servers that send most of a 16 MiB answer and then stall hold their parses' memory of the
// answers' budget: a healthy server's 8 MiB answer takes it back from the newest, which fails
// as a call that timed out while the older one stays (the first frees enough), and every byte
// comes back once the last caller hangs up.
TEST_F(AgentCalls, AStalledAnswerGivesItsMemoryToOneThatArrives) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  ASSERT_EQ(parseMemoryShared(), 0u);
  auto stalledBound = std::make_shared<ServerBound>("stalled-web");
  auto stalled = NewClient(agent->baseURL(), kToken, "", stalledBound);
  ASSERT_TRUE(health(*stalled));
  // A file read of 16 MiB sent to its last MiB, then nothing until the caller gives up.
  auto stalls = [] {
    auto r = fake::Reply::generatedJSON(16u << 20);
    r.streamChunk = 15u << 20;
    r.streamPause = std::chrono::hours(1);
    return r;
  };
  CancelToken older, newer;
  auto readOn = [&](const CancelToken& token) {
    agent->script("GET", "/api/v1/filemanager/read", stalls());
    return std::async(std::launch::async, [&stalled, token] {
      return stalled->DoRaw(token, "GET", "/api/v1/filemanager/read?path=/big.txt", std::nullopt);
    });
  };
  auto olderRead = readOn(older);
  // Both parses hold most of their text before the next one starts: the newest is known.
  ASSERT_TRUE(eventually([] { return parseMemoryShared() >= (20u << 20); }));
  clock->advance(1ms);
  auto newerRead = readOn(newer);
  ASSERT_TRUE(eventually([] { return parseMemoryShared() >= (40u << 20); }));
  clock->advance(6s);  // no byte since: stalled, their server slow
  // Values handlers keep take the rest of the budget.
  AnswerMemory held;
  ASSERT_TRUE(held.take(parseMemoryLimit(kSmallAnswer) + parseMemoryBudget() - parseMemoryShared()));

  auto okBound = std::make_shared<ServerBound>("ok-web");
  auto ok = NewClient(agent->baseURL(), kToken, "", okBound);
  ASSERT_TRUE(health(*ok));
  agent->script("GET", "/api/v1/logs/site", fake::Reply::generatedJSON(8u << 20));
  auto got = ok->DoRaw(CancelToken::none(), "GET", "/api/v1/logs/site", std::nullopt);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->at("data").at("content").as_string().size(), 8u << 20);

  auto cut = newerRead.get();
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().msg.find("server stalled-web answers too slowly"), std::string::npos) << cut.error().msg;
  EXPECT_FALSE(newer.cancelled()) << "the request's own token is untouched";
  EXPECT_EQ(olderRead.wait_for(0s), std::future_status::timeout) << "control: the older read was not needed";
  older.cancel();  // its caller hangs up
  auto ended = olderRead.get();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().msg.find("context canceled"), std::string::npos) << ended.error().msg;
  got = boost::json::object();
  held.release(held.held());
  EXPECT_EQ(parseMemoryShared(), 0u) << "every part given back";
  setClock(nullptr);
}

// A customer whose server sends 16 MiB file reads steadily holds the answers' budget while it
// keeps them going: another customer's 8 MiB answer of a healthy server takes it back from
// that customer's newest read, which fails told as cut for another caller, while its oldest
// stays. The caller is the request's (RequestScope), as CallerLimit notes it.
TEST_F(AgentCalls, ASteadySenderGivesWayToAnotherCustomer) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);  // standing: the reads keep arriving, never stalled
  ASSERT_EQ(parseMemoryShared(), 0u);
  auto steadyBound = std::make_shared<ServerBound>("steady-web");
  auto steady = NewClient(agent->baseURL(), kToken, "", steadyBound);
  ASSERT_TRUE(health(*steady));
  auto sends = [] {
    auto r = fake::Reply::generatedJSON(16u << 20);
    r.streamChunk = 15u << 20;
    r.streamPause = std::chrono::hours(1);
    return r;
  };
  CancelToken older, newer;
  auto readOn = [&](const CancelToken& token) {
    agent->script("GET", "/api/v1/filemanager/read", sends());
    return std::async(std::launch::async, [&steady, token] {
      RequestScope scope;
      RequestScope::noteCaller("u1");
      return steady->DoRaw(token, "GET", "/api/v1/filemanager/read?path=/big.txt", std::nullopt);
    });
  };
  auto olderRead = readOn(older);
  ASSERT_TRUE(eventually([] { return parseMemoryShared() >= (20u << 20); }));
  clock->advance(1ms);
  auto newerRead = readOn(newer);
  ASSERT_TRUE(eventually([] { return parseMemoryShared() >= (40u << 20); }));
  AnswerMemory held;
  ASSERT_TRUE(held.take(parseMemoryLimit(kSmallAnswer) + parseMemoryBudget() - parseMemoryShared()));

  auto okBound = std::make_shared<ServerBound>("ok-web");
  auto ok = NewClient(agent->baseURL(), kToken, "", okBound);
  ASSERT_TRUE(health(*ok));
  agent->script("GET", "/api/v1/logs/site", fake::Reply::generatedJSON(8u << 20));
  auto got = std::async(std::launch::async, [&ok] {
               RequestScope scope;
               RequestScope::noteCaller("u2");
               return ok->DoRaw(CancelToken::none(), "GET", "/api/v1/logs/site", std::nullopt);
             }).get();
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->at("data").at("content").as_string().size(), 8u << 20);

  auto cut = newerRead.get();
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().msg.find("answer of server steady-web ended to give its memory to another caller's"),
            std::string::npos)
      << cut.error().msg;
  EXPECT_EQ(olderRead.wait_for(0s), std::future_status::timeout) << "control: its oldest read stays";
  older.cancel();
  ASSERT_FALSE(olderRead.get());
  got = boost::json::object();
  held.release(held.held());
  EXPECT_EQ(parseMemoryShared(), 0u) << "every part given back";
  setClock(nullptr);
}

// A file's text passed on as the answer arrives, a few bytes at a time: pieces of whole
// characters (a character split between two reads is joined), escapes undone, the rest of
// the answer dropped; what a decode into a record refuses is refused, and the parses' budget
// is never touched.
TEST_F(AgentCalls, AFileIsReadAsItsTextArrives) {
  const std::string tooLarge(kAnswerTooLarge);
  struct Row {
    std::string name;
    fake::Reply reply;
    std::string text;       // what the pieces make
    std::string errorText;  // "" = success
    std::string errorKind;
  } rows[] = {
      {"characters split between reads, escapes, members around it",
       fake::Reply::throttled(R"({"success":true,"data":{"size":3,"content":"a\u00e4\n\"\u20ac\ud83d\ude00 )"
                              "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\",\"x\":[{\"content\":1}]},\"z\":null}",
                              3, 0ms, "application/json"),
       "a\xc3\xa4\n\"\xe2\x82\xac\xf0\x9f\x98\x80 \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "", ""},
      {"a large text in chunks", fake::Reply::generatedJSON(5u << 20), std::string(5u << 20, 'x'), "", ""},
      {"an empty file", fake::Reply::data(boost::json::object{{"content", ""}}), "", "", ""},
      {"no content member", fake::Reply::data(boost::json::object{{"size", 0}}), "", "", ""},
      {"a null data", fake::Reply::raw(200, R"({"data":null})"), "", "", ""},
      {"a content of another kind", fake::Reply::data(boost::json::object{{"content", 12}}), "",
       "data.content: expected string, got number", ""},
      {"a data of another kind", fake::Reply::raw(200, R"({"data":"text"})"), "", "data: expected object, got string",
       ""},
      {"a content given twice", fake::Reply::raw(200, R"({"data":{"content":"a","content":"b"}})"), "a",
       "data.content: given twice", ""},
      {"not an object", fake::Reply::raw(200, R"(["content"])"), "", "not an object", ""},
      {"cut short", fake::Reply::raw(200, R"({"data":{"content":"abc)"), "", "agent: decode response", ""},
      {"past the contents' bound", fake::Reply::generatedJSON(20u << 20), "", "agent: decode response", tooLarge},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    agent->script("GET", "/api/v1/filemanager/read", row.reply);
    std::string got;
    auto st = readFileParts(*client, CancelToken::none(), "u1", "/a.txt", [&](std::string_view part) -> Status {
      EXPECT_EQ(parseMemoryShared(), 0u);
      got += part;
      // Whole characters: the piece ends on a character's last byte.
      if (!part.empty() && (static_cast<unsigned char>(part.back()) & 0x80)) {
        std::size_t p = part.size();
        while (p > 0 && (static_cast<unsigned char>(part[p - 1]) & 0xC0) == 0x80) --p;
        EXPECT_GT(p, 0u);
        if (p > 0) {
          const auto lead = static_cast<unsigned char>(part[p - 1]);
          EXPECT_EQ(part.size() - (p - 1), lead >= 0xF0 ? 4u : lead >= 0xE0 ? 3u : 2u) << "a character split";
        }
      }
      return ok();
    });
    if (row.errorText.empty()) {
      ASSERT_TRUE(st) << st.error().msg;
      EXPECT_EQ(got, row.text);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().msg.find(row.errorText), std::string::npos) << st.error().msg;
      if (!row.errorKind.empty()) {
        EXPECT_TRUE(st.error().is(row.errorKind)) << st.error().msg;
      }
      if (!row.text.empty()) {
        EXPECT_EQ(got, row.text);
      }
    }
  }
  // The receiver's failure ends the read, its kind kept.
  agent->script("GET", "/api/v1/filemanager/read", fake::Reply::generatedJSON(1u << 20));
  auto st = readFileParts(*client, CancelToken::none(), "u1", "/a.txt", [](std::string_view) -> Status {
    return std::unexpected(Error("disk full", "spool"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is("spool")) << st.error().msg;
  // An error answer is the agent's refusal, as a JSON call's.
  agent->script("GET", "/api/v1/filemanager/read", fake::Reply::error(404, "no such file"));
  st = readFileParts(*client, CancelToken::none(), "u1", "/a.txt", [](std::string_view) { return ok(); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("returned HTTP 404"), std::string::npos) << st.error().msg;
  EXPECT_TRUE(health(*client)) << "the connection of a read given up is not reused half-read";
}

// An agent's answer is read up to its bound: an error answer's first 64 KiB, of which 1 KiB
// reaches the error text (cut at a character), and a success answer up to its operation's
// bound; past it the call fails without reading the rest.
TEST_F(AgentCalls, AnswersAreReadUpToTheirBound) {
  struct Text {
    std::string value;
    static constexpr auto wireFields() { return wire::fields(wire::field("content", &Text::value)); }
  };
  auto errorOf = [](int status, std::uint64_t bytes) {
    auto r = fake::Reply::generated(bytes, 64 * 1024, 0ms);
    r.status = status;
    return r;
  };
  const std::string umlauts = [] {
    std::string s = "x";  // the 1 KiB mark falls inside a character
    for (int i = 0; i < 700; ++i) s += "\xc3\xa4";
    return s;
  }();
  const std::string tooLarge(kAnswerTooLarge);
  struct Row {
    std::string name;
    std::string method;
    std::string path;
    fake::Reply reply;
    std::string errorKind;  // "" = success
    std::size_t maxErrorText;
  } rows[] = {
      {"control: a small error answer is kept whole", "GET", "/api/v1/t", fake::Reply::raw(500, "disk full"), "", 100},
      {"a huge error answer", "GET", "/api/v1/t", errorOf(500, 256ull << 20), "", 1200},
      {"an error answer cut at a character", "GET", "/api/v1/t", fake::Reply::raw(502, umlauts), "", 1200},
      {"control: a content answer below its bound", "GET", "/api/v1/filemanager/read",
       fake::Reply::generatedJSON(12u << 20), "", 0},
      {"a record answer of the same size", "GET", "/api/v1/t", fake::Reply::generatedJSON(12u << 20), tooLarge, 200},
      {"a content answer at twice its bound", "GET", "/api/v1/filemanager/read", fake::Reply::generatedJSON(32u << 20),
       tooLarge, 200},
      {"a huge content answer", "GET", "/api/v1/filemanager/read", fake::Reply::generatedJSON(256ull << 20), tooLarge,
       200},
      // Of a site's routes only the screenshot carries contents.
      {"control: a site's screenshot below its bound", "GET", "/api/v1/sites/u1/screenshot",
       fake::Reply::generatedJSON(12u << 20), "", 0},
      {"another site route of the same size", "GET", "/api/v1/sites/u1/info", fake::Reply::generatedJSON(12u << 20),
       tooLarge, 200},
      // The contents' bound is a read's: a POST to a content path answers a record.
      {"a POST to a content path of the same size", "POST", "/api/v1/filemanager/read",
       fake::Reply::generatedJSON(12u << 20), tooLarge, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    agent->script(row.method, row.path, row.reply);
    const auto before = agent->streamedBytes();
    wire::Envelope<Text> env;
    auto st = client->DoJSON(CancelToken::none(), row.method, row.path, nullptr, &env);
    EXPECT_LT(agent->streamedBytes() - before, std::uint64_t{48} << 20);
    if (row.maxErrorText == 0) {
      ASSERT_TRUE(st) << st.error().msg.substr(0, 300);
      EXPECT_EQ(env.data.value.size(), 12u << 20);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_LE(st.error().msg.size(), row.maxErrorText) << st.error().msg.substr(0, 300);
    if (!row.errorKind.empty()) {
      EXPECT_TRUE(st.error().is(row.errorKind)) << st.error().msg;
    }
    if (row.reply.body == umlauts) {
      EXPECT_TRUE(st.error().msg.ends_with("\xc3\xa4 \xe2\x80\xa6")) << st.error().msg.substr(st.error().msg.size() - 20);
    }
  }
  // The connection of a call that stopped reading is not reused half-read: the next call works.
  EXPECT_TRUE(health(*client));
}

}  // namespace
}  // namespace hd::agent
