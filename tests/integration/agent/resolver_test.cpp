// The resolver against the test database, and a fake agent registered as a server end to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/resolver.hpp"
#include "support/db_fixture.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "services/dns_client.hpp"
#include "support/dns_server.hpp"

namespace hd::agent {
namespace {

// Checks how server ids, roles and domains are turned into agent clients, against rows in a real
// test database. SetUp empties both tables and builds a new resolver on an empty pool, the helpers
// insert rows with chosen ids, and urlOf folds a result into one string so that tables can list
// addresses and errors side by side. The lookups need no agent to run; the last two tests start a
// fake one and send it a request. A pooled client outlives a change of its row, so a test that
// changes a token or URL calls InvalidateServer before it expects the new value.
class AgentResolver : public test::DBTest {
 protected:
  // Runs before each test, so ids such as 2 or 5 can be used again in each of them without meeting
  // an earlier test's rows.
  void SetUp() override {
    DBTest::SetUp();
    // A skip in the base SetUp returns from that function only; without this check the lines below
    // would go on to use the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db().removeWhere<models::Domain>(db::where("id > 0")));
    ASSERT_TRUE(db().removeWhere<models::Server>(db::where("id > 0")));
    // The new pool matters as much as the empty tables: a client pooled for id 3 by another test
    // would carry that test's URL and token.
    resolver = NewResolver(db(), NewPool(), key);
  }

  // A server row without a live agent; the resolver does no network work.
  models::Server addServer(std::uint64_t id, std::string roles, bool active = true, std::string token = "tok") {
    models::Server s;
    s.ID = id;
    s.Name = "srv" + std::to_string(id);
    s.Hostname = s.Name + ".example";
    s.AgentURL = "https://" + s.Hostname + ":50000";
    // Sealed under the same key the resolver is built with, so that ForServer can give back the
    // plain token.
    s.AgentToken = *crypto::Encrypt(key, token);
    s.Roles = std::move(roles);
    s.Active = active;
    EXPECT_TRUE(db().insert(s));
    return s;
  }

  // The returned record carries the id the insert gave it, which the tests pass on to
  // ForDomainMail. An absent mail server and a stored 0 are kept apart here because both are
  // tested.
  models::Domain addDomain(std::string name, std::optional<std::uint64_t> mailServer) {
    models::Domain d;
    d.Name = std::move(name);
    d.MailServerID = mailServer;
    EXPECT_TRUE(db().insert(d));
    return d;
  }

  // An error becomes "error: " and its message, so a wrong lookup shows its reason in the failed
  // comparison instead of dereferencing an empty result.
  static std::string urlOf(const Result<ClientPtr>& c) { return c ? (*c)->BaseURL() : "error: " + c.error().msg; }

  // Initialised with the fixture object, before SetUp hands it to the resolver and before
  // addServer seals tokens with it.
  crypto::Key key = crypto::DeriveKey("resolver-test-secret");
  ResolverPtr resolver;
};

// Follows one id through its error cases, the first lookup, the pooled second lookup and the
// lookup after the pooled client is dropped.
TEST_F(AgentResolver, ForServerReadsTheRowAndPoolsItsClient) {
  addServer(3, "web", true, "s3cret");
  addServer(4, "web", false);

  auto missing = resolver->ForServer(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "server 99 not found: record not found");
  auto inactive = resolver->ForServer(4);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().msg, "server 4 (srv4) is inactive");

  auto c = resolver->ForServer(3);
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ((*c)->BaseURL(), "https://srv3.example:50000");
  EXPECT_EQ((*c)->Token(), "s3cret");  // opened from its sealed form
  // Compares addresses, not contents: two clients with equal URL and token would still fail here.
  EXPECT_EQ(resolver->ForServer(3)->get(), c->get());

  // A new token in the row is used only after the pooled client was dropped.
  ASSERT_TRUE(db().updateFields<models::Server>(3, {{"agent_token", "plain-legacy"}}));
  EXPECT_EQ((*resolver->ForServer(3))->Token(), "s3cret");
  resolver->InvalidateServer(3);
  EXPECT_EQ((*resolver->ForServer(3))->Token(), "plain-legacy");  // not sealed: used as stored
}

// The threads race for the first client of an id that is not pooled yet, which is when two clients
// could be made.
TEST_F(AgentResolver, ConcurrentLookupsShareOneClient) {
  addServer(6, "web");
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move under them. A failed lookup leaves a null pointer, which the loop below catches.
  std::vector<ClientPtr> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = resolver->ForServer(6).value_or(nullptr); });
  // The joins must come before the reads: they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& c : got) {
    ASSERT_TRUE(c);
    EXPECT_EQ(c.get(), got[0].get());
  }
}

// The rows are chosen so that matching by substring, by pattern or by insertion of inactive
// servers would each pick a different id from the expected one.
TEST_F(AgentResolver, ForRoleMatchesAWholeRoleOrStandaloneLowestIDFirst) {
  auto none = resolver->ForRole("dns");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "no active server with role \"dns\": record not found");

  addServer(2, "web");
  addServer(3, "mail_gateway");
  addServer(4, "dns", false);
  addServer(5, "standalone");
  addServer(6, "web,mail");
  // Blanks surround both names, so splitting at the comma without trimming would find neither
  // role.
  addServer(7, " backup , mail ");
  // Standalone server 5 competes by id with servers that list the role: "web" goes to 2 because 2
  // is below 5, while "mail" goes to 5 although 6 and 7 list it. "mail_" would match more than
  // itself if its underscore reached an SQL LIKE as a wildcard. No row lists "panel", so only the
  // standalone server can serve it.
  struct Case {
    const char* role;
    const char* url;
  } cases[] = {
      {"dns", "https://srv5.example:50000"},  // the inactive dns server is skipped
      {"web", "https://srv2.example:50000"},
      {"mail", "https://srv5.example:50000"},  // never the lower-id "mail_gateway"
      {"mail_gateway", "https://srv3.example:50000"},
      {"mail_", "https://srv5.example:50000"},  // no pattern characters
      {"panel", "https://srv5.example:50000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(urlOf(resolver->ForRole(c.role)), c.url);
  }

  // Without the standalone server the listed roles decide, blanks trimmed, lowest id first.
  ASSERT_TRUE(db().updateFields<models::Server>(5, {{"active", false}}));
  // Server 5 is now inactive. "mail" falls to 6, "backup" to 7, and "gateway" finds nothing
  // because it is only a part of "mail_gateway". Server 4 lists "dns" but is inactive.
  struct Case listed[] = {
      {"mail", "https://srv6.example:50000"},
      {"backup", "https://srv7.example:50000"},
      {"web", "https://srv2.example:50000"},
      {"gateway", "error: no active server with role \"gateway\": record not found"},
      {"dns", "error: no active server with role \"dns\": record not found"},
  };
  for (const auto& c : listed) EXPECT_EQ(urlOf(resolver->ForRole(c.role)), c.url) << c.role;
  // With 6 gone too, "mail" must be found as the second, padded entry of server 7.
  ASSERT_TRUE(db().updateFields<models::Server>(6, {{"active", false}}));
  EXPECT_EQ(urlOf(resolver->ForRole("mail")), "https://srv7.example:50000");

  addServer(1, "standalone");  // the panel host serves every role
  for (const auto& c : cases) EXPECT_EQ(urlOf(resolver->ForRole(c.role)), "https://srv1.example:50000") << c.role;
}

// Server 2 is the lowest active id but has no mail role, so a fallback that ignored roles would
// show up as srv2.
TEST_F(AgentResolver, ForDomainMailPrefersTheDomainsServer) {
  addServer(2, "web");
  addServer(3, "mail_gateway");
  addServer(7, "mail_storage");
  addServer(8, "mail_storage", false);
  auto own = addDomain("own.example", 7);
  auto unset = addDomain("unset.example", std::nullopt);
  auto zero = addDomain("zero.example", 0);
  auto down = addDomain("down.example", 8);

  EXPECT_EQ(urlOf(resolver->ForDomainMail(own.ID)), "https://srv7.example:50000");
  EXPECT_EQ(urlOf(resolver->ForDomainMail(unset.ID)), "https://srv3.example:50000");
  // A stored 0 counts as no server set, not as a lookup of server 0.
  EXPECT_EQ(urlOf(resolver->ForDomainMail(zero.ID)), "https://srv3.example:50000");
  // An inactive server set on the domain is an error; the lookup does not fall back to gateway 3
  // or to the active storage server 7.
  EXPECT_EQ(urlOf(resolver->ForDomainMail(down.ID)), "error: server 8 (srv8) is inactive");
  EXPECT_EQ(urlOf(resolver->ForDomainMail(424242)), "error: domain 424242 not found: record not found");
}

// Roles play no part here. Server 4 wins over 9 although it was inserted later, and over 2 because
// 2 is inactive.
TEST_F(AgentResolver, DefaultClientIsTheLowestActiveServer) {
  EXPECT_EQ(resolver->DefaultClient(), nullptr);
  addServer(9, "web");
  addServer(4, "dns");
  addServer(2, "web", false);
  auto c = resolver->DefaultClient();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BaseURL(), "https://srv4.example:50000");
}

// The server new domains' zones go to counts as serving other servers' customers from the
// first use of any server's bound after a start, as the panel is set then, so its own
// customers' calls leave those customers their places before the first of them comes.
TEST_F(AgentResolver, TheSharedDNSServerServesOthersFromTheStart) {
  // The three ways a server's bound can first be reached; each must set the mark without another
  // lookup before it.
  enum class Lookup { ForServer, BoundOf, DNSRole };
  struct Row {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::string>> servers;  // id, roles
    Lookup lookup;
    std::uint64_t looked;  // the server looked up first
    std::uint64_t dns;     // the DNS server
    bool servesOthers;
  } rows[] = {
      {"the DNS server's own first call, another server beside it", {{2, "dns"}, {3, "web"}}, Lookup::ForServer, 2, 2,
       true},
      {"the DNS role looked up, the standalone server beside another", {{2, "standalone"}, {5, "web"}},
       Lookup::DNSRole, 2, 2, true},
      {"another server's first use: its customers' zones go to the DNS server", {{2, "dns"}, {3, "web"}},
       Lookup::BoundOf, 3, 2, true},
      {"control: the DNS server alone serves no one", {{2, "standalone"}}, Lookup::ForServer, 2, 2, false},
      {"control: no server has the DNS role", {{2, "web"}, {3, "mail"}}, Lookup::ForServer, 2, 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with its own servers, resolver and pool, since a mark left in a shared pool
    // would make the later control rows fail.
    ASSERT_TRUE(db().removeWhere<models::Server>(db::where("id > 0")));
    for (const auto& [id, roles] : row.servers) addServer(id, roles);
    resolver = NewResolver(db(), NewPool(), key);
    switch (row.lookup) {
      case Lookup::ForServer: ASSERT_TRUE(resolver->ForServer(row.looked)); break;
      case Lookup::BoundOf: ASSERT_TRUE(resolver->BoundOf(row.looked)); break;
      case Lookup::DNSRole: ASSERT_TRUE(resolver->ForRoleServer("dns")); break;
    }
    // Reads the bound of the DNS server, which in the third row is not the server looked up:
    // looking up 3 must already have marked 2.
    EXPECT_EQ(resolver->pool()->Bound(row.dns)->load().servesOthers, row.servesOthers);
    // The server looked up is not marked for being another's origin.
    if (row.looked != row.dns) {
      EXPECT_FALSE(resolver->pool()->Bound(row.looked)->load().servesOthers);
    }
  }
}

// Covers the whole path from a registered row to a received request: sealed token, pinned TLS,
// bearer header and JSON body.
TEST_F(AgentResolver, RegisteredFakeAgentAnswersThroughTheResolver) {
  auto agent = fake::FakeAgent::start({.host = "127.0.0.2", .token = "agent-secret"});
  ASSERT_TRUE(agent) << agent.error().msg;
  models::Server row;
  row.ID = 1;
  auto server = fake::registerServer(db(), **agent, key, row);
  ASSERT_TRUE(server) << server.error().msg;
  EXPECT_NE(server->AgentToken, "agent-secret");  // stored sealed

  auto client = resolver->ForServer(1);
  ASSERT_TRUE(client) << client.error().msg;
  EXPECT_EQ((*client)->tlsConfig().mode, TLSConfig::Mode::Pinned);
  (*agent)->script("PUT", "/api/v1/system/mysql-remote", fake::Reply::data(nullptr));
  std::map<std::string, bool> body{{"enabled", true}};
  ASSERT_TRUE((*client)->DoJSON(CancelToken::none(), "PUT", "/api/v1/system/mysql-remote", body, nullptr));
  auto calls = (*agent)->requests("PUT", "/api/v1/system/mysql-remote");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer agent-secret");
  EXPECT_EQ(calls[0].body, R"({"enabled":true})");

  // The id sequence moved past the preset id.
  models::Server next;
  // No id is set here, so the database assigns it; a sequence still standing at 1 would collide
  // with the row registered above.
  next.Name = "next";
  next.Hostname = "next.example";
  next.AgentURL = "https://next.example:50000";
  next.AgentToken = "x";
  ASSERT_TRUE(db().insert(next));
  EXPECT_GT(next.ID, 1u);
}

// An agent addressed by name is dialled at the address the server's host lookup gives
// (DNS_HOST_RESOLVER here), never through a resolver of libcurl's own.
TEST_F(AgentResolver, AgentNamesGoThroughTheHostLookup) {
  // Only agent.test has an address. The server answers for the whole test zone itself, so
  // gone.test gets a definite "no such host" instead of being forwarded elsewhere.
  test::TestDNSServer dns({"--host-record=agent.test,127.0.0.2", "--auth-server=ns.test,127.0.0.1", "--auth-zone=test"});
  if (!dns.running()) GTEST_SKIP() << "dnsmasq not available";
  ::setenv("DNS_HOST_RESOLVER", dns.address().c_str(), 1);
  // This hook is process-wide state, so it is taken out again at the end of the test.
  SetHostResolveEntry(services::curlResolveEntry);
  auto agent = fake::FakeAgent::start({.host = "127.0.0.2", .token = "named"});
  ASSERT_TRUE(agent) << agent.error().msg;
  models::Server row;
  row.ID = 1;
  ASSERT_TRUE(fake::registerServer(db(), **agent, key, row));
  (*agent)->script("PUT", "/api/v1/system/mysql-remote", fake::Reply::data(nullptr));
  std::map<std::string, bool> body{{"enabled", true}};
  struct Case {
    std::string host;
    std::string outcome;
  } cases[] = {{"agent.test", "ok"}, {"gone.test", "agent: execute request PUT /api/v1/system/mysql-remote: lookup gone.test: no such host"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(db().updateFields<models::Server>(
        1, {{"agent_url", fmt::format("https://{}:{}", c.host, (*agent)->port())}}));
    // The pooled client still holds the previous host; without this the second case would reach
    // the agent under the first name.
    resolver->InvalidateServer(1);
    auto client = resolver->ForServer(1);
    ASSERT_TRUE(client) << client.error().msg;
    auto st = (*client)->DoJSON(CancelToken::none(), "PUT", "/api/v1/system/mysql-remote", body, nullptr);
    EXPECT_EQ(st ? std::string("ok") : st.error().msg, c.outcome);
  }
  // One request for two cases: the failed lookup ended the second call before anything was sent.
  EXPECT_EQ((*agent)->requests("PUT", "/api/v1/system/mysql-remote").size(), 1u);
  SetHostResolveEntry(nullptr);
  ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);
}

}  // namespace
}  // namespace hd::agent
