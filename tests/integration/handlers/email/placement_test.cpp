// Where a new mailbox goes (single server or storage behind the gateway), what each agent
// holds after a failure at every step, and what deletion leaves behind.
#include <gtest/gtest.h>

#include "integration/handlers/email/email_fixture.hpp"

namespace hd::test::email {
namespace {

// The mail calls an agent received, as "METHOD path", in order.
std::vector<std::string> mailCalls(const fake::FakeAgent& a) {
  std::vector<std::string> out;
  // Prefix matching lets one helper serve both kinds of agent, since "/api/v1/mail-" covers the
  // mail-gateway and the mail-storage paths. Usage queries are dropped because the tests compare
  // the whole vector, so one extra entry would break equality. Requests outside these prefixes do
  // not show up at all.
  for (const auto& r : a.requests())
    if (r.path.starts_with("/api/v1/email/") || r.path.starts_with("/api/v1/mail-"))
      if (r.path != "/api/v1/email/mailboxes/usage") out.push_back(r.method + " " + r.path);
  return out;
}

// Fixture with one active storage server (id 2) and one inactive one (id 3) beside the agent from
// MailTest, which acts as server 1. Tests choose a placement by giving a domain one of these ids.
class Placement : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the setup
    // below would still run.
    if (IsSkipped()) return;
    storage = addAgentServer(2, "mail_storage", "storage.example.net");
    // The trailing false makes the server inactive. Domains that point at id 3 depend on that.
    inactive = addAgentServer(3, "mail_storage", "old.example.net", false);
    t = addTenant();
  }
  // Forgets the recorded requests only. What the agents hold survives, which is why tests can
  // clear before every case and still inspect the accumulated holdings at the end.
  void clearAll() {
    agent->clearRequests();
    storage->clearRequests();
    inactive->clearRequests();
  }
  std::unique_ptr<fake::FakeAgent> storage, inactive;
  Tenant t;
};

// Full gateway sequence for one split mailbox, in the order the calls must arrive, because it is
// compared as a whole with mailCalls().
const std::vector<std::string> kGatewaySteps = {
    "POST /api/v1/mail-gateway/virtual-users", "POST /api/v1/mail-gateway/transport-map",
    "POST /api/v1/mail-gateway/dovecot-proxy-map", "POST /api/v1/mail-gateway/reload"};

TEST_F(Placement, DomainDecidesTheServers) {
  addDomain(t.customer.ID, "plain.example");
  // The third argument is the server id of the domain. Leaving it out, as above, and passing 0, as
  // below, both lead to a single mailbox on the gateway agent.
  addDomain(t.customer.ID, "gw.example", 1);
  addDomain(t.customer.ID, "split.example", 2);
  addDomain(t.customer.ID, "zero.example", 0);
  struct Case {
    std::string email;
    std::vector<std::string> onGateway;
    std::vector<std::string> onStorage;
  };
  // The rowless domain is deliberately not added above, so its case covers an address without a
  // domain row. Only the split case should reach the storage agent.
  std::vector<Case> cases = {
      {"a@plain.example", {"POST /api/v1/email/mailboxes"}, {}},
      {"a@gw.example", {"POST /api/v1/email/mailboxes"}, {}},
      {"a@zero.example", {"POST /api/v1/email/mailboxes"}, {}},
      {"a@rowless.example", {"POST /api/v1/email/mailboxes"}, {}},  // administrators only
      {"a@split.example", kGatewaySteps, {"POST /api/v1/mail-storage/mailbox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    clearAll();
    LogCapture logs;
    auto a = adminCreate(t.customer.ID, c.email);
    ASSERT_EQ(a.status, 201) << a.raw;
    EXPECT_EQ(mailCalls(*agent), c.onGateway);
    EXPECT_EQ(mailCalls(*storage), c.onStorage);
    EXPECT_TRUE(mailCalls(*inactive).empty());
    EXPECT_TRUE(logs.contains("\"mail provisioning decision\"")) << c.email;
  }

  // Read after all five cases, so the holdings are cumulative: four single mailboxes plus the
  // gateway entries of the split one.
  auto gw = fake::mailHoldings(*agent);
  auto st = fake::mailHoldings(*storage);
  EXPECT_TRUE(st.storageMailboxes.contains("a@split.example"));
  EXPECT_FALSE(gw.mailboxes.contains("a@split.example"));
  EXPECT_TRUE(gw.virtualUsers.contains("a@split.example"));
  // Transports are keyed by domain and proxy maps by full address. Both name the storage host, but
  // with different ports.
  EXPECT_EQ(gw.transports["split.example"], "storage.example.net:24");
  EXPECT_EQ(gw.proxyMaps["a@split.example"], "storage.example.net:993");
  // Four of the five cases create a single mailbox and need no reload, so exactly one is expected.
  EXPECT_EQ(gw.gatewayReloads, 1u);
}

TEST_F(Placement, InactiveMailServerAnswers500AndWritesNothing) {
  addDomain(t.customer.ID, "dead.example", 3);
  clearAll();
  auto a = adminCreate(t.customer.ID, "x@dead.example");
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.error(), "server 3 (server-3) is inactive");
  EXPECT_EQ(a.message(), "Server nicht erreichbar");
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes"), 0);
  // An inactive server must not cause a fallback to the active gateway agent.
  EXPECT_TRUE(mailCalls(*agent).empty());
}

TEST_F(Placement, LowestGatewayCandidateWinsWhateverItsRole) {
  // Turning server 1 into a web server takes it out of the choice, which leaves ids 4 and 5 as
  // candidates. The lower id wins although its role is standalone and the other is a dedicated
  // gateway.
  setServer(1, "web");
  auto gwA = addAgentServer(4, "standalone", "a.example.net");
  auto gwB = addAgentServer(5, "mail_gateway", "b.example.net");
  auto a = adminCreate(t.customer.ID, "x@nowhere.example");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(mailCalls(*gwA), std::vector<std::string>{"POST /api/v1/email/mailboxes"});
  EXPECT_TRUE(mailCalls(*gwB).empty());
  EXPECT_TRUE(mailCalls(*agent).empty());

  // A storage domain behind the new gateway is split with it.
  addDomain(t.customer.ID, "split.example", 2);
  ASSERT_EQ(adminCreate(t.customer.ID, "y@split.example").status, 201);
  // Checks the holdings rather than the calls, because the requests of the first creation have not
  // been cleared here.
  EXPECT_EQ(fake::mailHoldings(*gwA).proxyMaps["y@split.example"], "storage.example.net:993");
}

TEST_F(Placement, NoMailAgentAtAllRefusesTheCreation) {
  // Only the storage servers remain besides the web server, and a storage server does not qualify
  // as a gateway.
  setServer(1, "web");
  auto a = adminCreate(t.customer.ID, "x@nowhere.example");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.error(), "no mail agent");
  EXPECT_EQ(a.message(), "Agent konnte das Postfach nicht anlegen");
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes"), 0);
}

// Two outcomes are covered. If the step that makes the mailbox itself fails, the answer is 502 and
// no row remains. If a later gateway step fails, the answer is still 201, the row stays and the
// remaining steps are attempted.
TEST_F(Placement, FailureAtEachStepLeavesTheStepsBefore) {
  addDomain(t.customer.ID, "split.example", 2);
  addDomain(t.customer.ID, "plain.example");
  struct Case {
    std::string label;
    // Borrowed pointer; the fixture owns the agent and outlives the table.
    fake::FakeAgent* failing;
    std::string method, path;
    std::string email;
    int status;
    std::string message;
    std::vector<std::string> gatewayCalls;
  };
  // Each case has its own address, so the holdings checked after the loop can be traced back to
  // the step that failed.
  std::vector<Case> cases = {
      {"single create", agent.get(), "POST", "/api/v1/email/mailboxes", "s@plain.example", 502,
       "Agent konnte das Postfach nicht anlegen", {"POST /api/v1/email/mailboxes"}},
      {"storage create", storage.get(), "POST", "/api/v1/mail-storage/mailbox", "a@split.example", 502,
       "Mail-Storage konnte das Postfach nicht anlegen", {}},
      {"virtual user", agent.get(), "POST", "/api/v1/mail-gateway/virtual-users", "b@split.example", 201,
       "Postfach erfolgreich angelegt", kGatewaySteps},
      {"transport", agent.get(), "POST", "/api/v1/mail-gateway/transport-map", "c@split.example", 201,
       "Postfach erfolgreich angelegt", kGatewaySteps},
      {"proxy map", agent.get(), "POST", "/api/v1/mail-gateway/dovecot-proxy-map", "d@split.example", 201,
       "Postfach erfolgreich angelegt", kGatewaySteps},
      {"reload", agent.get(), "POST", "/api/v1/mail-gateway/reload", "e@split.example", 201,
       "Postfach erfolgreich angelegt", kGatewaySteps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clearAll();
    // The failure must not outlast its case: the "virtual user" case breaks a path that has to
    // work again for the "transport" case, whose virtual user is expected below.
    c.failing->script(c.method, c.path, fake::Reply::error(500, "broken"));
    auto a = adminCreate(t.customer.ID, c.email);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.message(), c.message);
    EXPECT_EQ(mailCalls(*agent), c.gatewayCalls);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM mailboxes WHERE email = '{}'", c.email)),
              c.status == 201 ? 1 : 0);
    if (c.status == 502) {
      // Doubled braces are fmt escapes for single ones. For "storage create" the text becomes:
      // agent: request POST /api/v1/mail-storage/mailbox returned HTTP 500: {"error":"broken"}.
      EXPECT_EQ(a.error(), fmt::format(R"(agent: request {} {} returned HTTP 500: {{"error":"broken"}})", c.method,
                                       c.path));
    }
  }
  auto gw = fake::mailHoldings(*agent);
  EXPECT_FALSE(gw.virtualUsers.contains("b@split.example"));
  EXPECT_TRUE(gw.virtualUsers.contains("c@split.example"));
  // The transport belongs to the domain, so the other split cases set it even though the
  // "transport" case failed.
  EXPECT_FALSE(gw.transports.empty());
  EXPECT_FALSE(gw.proxyMaps.contains("d@split.example"));
  EXPECT_FALSE(gw.mailboxes.contains("s@plain.example"));
}

// The row comes before the agents' mailbox: a refused insert reaches neither agent.
TEST_F(Placement, AFailedRowInsertNeverReachesTheAgents) {
  addDomain(t.customer.ID, "split.example", 2);
  addDomain(t.customer.ID, "plain.example");
  // A trigger that always raises makes the database itself refuse the insert, while the request is
  // otherwise valid.
  ASSERT_TRUE(db().exec("CREATE FUNCTION hd_test_refuse_mailbox() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER hd_test_refuse_mailbox BEFORE INSERT ON mailboxes FOR EACH ROW "
                        "EXECUTE FUNCTION hd_test_refuse_mailbox()"));
  for (std::string email : {"u@split.example", "u@plain.example"}) {
    SCOPED_TRACE(email);
    LogCapture logs;
    auto a = adminCreate(t.customer.ID, email, 0, "Undo-Secret-77");
    EXPECT_EQ(a.status, 500) << a.raw;
    EXPECT_EQ(a.error(), "internal server error");
    EXPECT_TRUE(logs.contains("\"failed to create mailbox record\""));
    // No agent has been called at this point, so there should be no rollback that could fail.
    EXPECT_FALSE(logs.contains("agent rollback failed"));
    // The password passed above is distinctive so that it can be searched for in every captured
    // line.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("Undo-Secret-77"), std::string::npos) << l;
  }
  auto gw = fake::mailHoldings(*agent);
  auto st = fake::mailHoldings(*storage);
  EXPECT_TRUE(gw.mailboxes.empty());
  EXPECT_TRUE(st.storageMailboxes.empty());
  EXPECT_TRUE(gw.virtualUsers.empty());
  EXPECT_TRUE(gw.proxyMaps.empty());
  // Empty holdings would look the same if a mailbox had been made and then undone; the recorded
  // requests rule that out.
  EXPECT_TRUE(agent->requests("POST", "/api/v1/email/mailboxes").empty());
  EXPECT_TRUE(storage->requests("POST", "/api/v1/email/mailboxes").empty());
}

TEST_F(Placement, DeletionRemovesAgentSideFirstAndKeepsTheRowOnFailure) {
  addDomain(t.customer.ID, "split.example", 2);
  addDomain(t.customer.ID, "plain.example");
  addDomain(t.customer.ID, "dead.example", 3);
  auto create = [&](const std::string& email) {
    auto a = adminCreate(t.customer.ID, email);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // lambda that returns a value.
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.data().at("id").to_number<std::uint64_t>();
  };
  auto del = [&](std::uint64_t id) { return as(adminToken(), "DELETE", fmt::format("/api/v1/admin/email/mailboxes/{}", id)); };

  // Split: storage first, then virtual user, proxy map and reload; the transport stays.
  auto split = create("d@split.example");
  clearAll();
  auto a = del(split);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Postfach erfolgreich gelöscht");
  EXPECT_EQ(mailCalls(*storage), std::vector<std::string>{"DELETE /api/v1/mail-storage/mailbox/d@split.example"});
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ(mailCalls(*agent), (std::vector<std::string>{"DELETE /api/v1/mail-gateway/virtual-users/d@split.example",
                                                         "DELETE /api/v1/mail-gateway/dovecot-proxy-map/d@split.example",
                                                         "POST /api/v1/mail-gateway/reload"}));
  auto gw = fake::mailHoldings(*agent);
  EXPECT_TRUE(gw.virtualUsers.empty());
  EXPECT_TRUE(gw.proxyMaps.empty());
  // The entry is per domain, not per mailbox, so removing one address must leave it in place.
  EXPECT_EQ(gw.transports.count("split.example"), 1u);
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs WHERE action = 'delete' AND resource_type = 'mailbox'"), 1);

  // A refused storage deletion keeps the row and the gateway entries.
  auto kept = create("k@split.example");
  clearAll();
  storage->script("DELETE", "/api/v1/mail-storage/mailbox/k@split.example", fake::Reply::error(500, "locked"));
  a = del(kept);
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent konnte das Postfach nicht löschen");
  EXPECT_NE(a.error().find("locked"), std::string::npos);
  // Storage goes first, so its refusal stops the deletion before the gateway is touched and the
  // mailbox stays reachable through its proxy entry.
  EXPECT_TRUE(mailCalls(*agent).empty());
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM mailboxes WHERE id = {}", kept)), 1);
  EXPECT_TRUE(fake::mailHoldings(*agent).proxyMaps.contains("k@split.example"));

  // A mailbox the agent no longer knows counts as removed.
  auto gone = create("g@plain.example");
  // A 404 is treated as success, unlike the 500 above, so the row can still be removed.
  agent->script("DELETE", "/api/v1/email/mailboxes/g@plain.example", fake::Reply::error(404, "no such mailbox"));
  EXPECT_EQ(del(gone).status, 200);
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM mailboxes WHERE id = {}", gone)), 0);

  // A domain whose mail server is inactive (from the start, or deactivated since the
  // mailbox was made): the mailbox may still live there, so 502 and the row stays.
  auto dead = addMailboxRow(t, "x@dead.example");
  // Has to be created before the update below, while server 2 is still active.
  auto stranded = create("s@split.example");
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 2"));
  for (auto id : {dead, stranded}) {
    SCOPED_TRACE(id);
    clearAll();
    a = del(id);
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.message(), "Server nicht erreichbar");
    // Only a fragment is compared, since the two mailboxes sit on different servers.
    EXPECT_NE(a.error().find("is inactive"), std::string::npos) << a.error();
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM mailboxes WHERE id = {}", id)), 1);
    EXPECT_TRUE(mailCalls(*agent).empty());
  }
}

}  // namespace
}  // namespace hd::test::email
