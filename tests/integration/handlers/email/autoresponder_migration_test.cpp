// Autoresponder dates in the sender's offset, and mailbox copies from other mail servers:
// the source checks, the agent's job, and whose jobs a customer may poll.
#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "integration/handlers/email/email_fixture.hpp"
#include "support/dns_server.hpp"

namespace hd::test::email {
namespace {

// Gives each test one customer with a domain and a mailbox, and in `path` the autoresponder route
// of that mailbox, so a test only varies the request body. All members are filled in SetUp, once
// per test.
class Autoresponders : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // A skip in the base SetUp only ends that function. Without this check the rows below would be
    // written although the test has been called off.
    if (IsSkipped()) return;
    t = addTenant();
    addDomain(t.customer.ID, "auto.example");
    id = addMailboxRow(t, "me@auto.example");
    path = fmt::format("/api/v1/email/mailboxes/{}/autoresponder", id);
  }
  Tenant t;
  std::uint64_t id = 0;
  std::string path;
};

// The agent gets bare dates, the panel keeps instants. The end date tells the two apart: 22:00 at
// -05:00 is already 2 March in UTC, so a day taken from the converted time would run the reply one
// day too long. The GET must still return both instants in UTC.
TEST_F(Autoresponders, DatesGoToTheAgentAsTheirOwnCalendarDay) {
  auto a = as(t.token, "PUT", path,
              R"({"enabled": true, "subject": "Urlaub", "body": "Bin weg", )"
              R"("start_at": "2026-03-01T23:30:00+02:00", "end_at": "2026-03-01T22:00:00-05:00"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Autoresponder aktiviert");
  auto sent = agent->requests("PUT", "/api/v1/mail-storage/autoresponder");
  ASSERT_EQ(sent.size(), 1u);
  // Kept as a named local because `body` is a reference into it and is read until the checks on
  // the agent's request are done.
  auto json = sent[0].json();
  const auto& body = json.as_object();
  EXPECT_EQ(text(body.at("email")), "me@auto.example");
  EXPECT_EQ(text(body.at("start_at")), "2026-03-01");  // 21:30 UTC
  EXPECT_EQ(text(body.at("end_at")), "2026-03-01");    // 03:00 UTC the next day

  auto got = as(t.token, "GET", path);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(text(got.data().at("start_at")), "2026-03-01T21:30:00Z");
  EXPECT_EQ(text(got.data().at("end_at")), "2026-03-02T03:00:00Z");
  EXPECT_EQ(got.data().at("enabled"), true);
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs WHERE action = 'update' AND resource_type = 'autoresponder' "
                      "AND details = 'enabled=true'"),
            1);

  // Off without texts or dates: stored as empty texts and nulls, no dates sent.
  auto off = as(t.token, "PUT", path, R"({"enabled": false})");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.message(), "Autoresponder deaktiviert");
  // The agent's log was not cleared since the first PUT, so it holds both requests and back() is
  // the one that switched off.
  sent = agent->requests("PUT", "/api/v1/mail-storage/autoresponder");
  EXPECT_FALSE(sent.back().json().as_object().contains("start_at"));
  got = as(t.token, "GET", path);
  EXPECT_EQ(text(got.data().at("subject")), "");
  EXPECT_TRUE(got.data().at("start_at").is_null());
}

// Three ways to fail, checked against the same mailbox: a refused body, an agent error, and as the
// contrast a panel without a mail agent, where the change succeeds. The count after the agent
// error covers the table's cases too.
TEST_F(Autoresponders, RefusalsLeaveTheRow) {
  struct Case {
    std::string body;
    int status;
    std::string error, message;
  };
  // A missing text and an empty one are refused alike, but only when switching on. The last body
  // is switched off and still fails, because a date without a time cannot be read as an instant.
  std::vector<Case> cases = {
      {R"({"enabled": true, "body": "x"})", 400, "subject and body required", "Betreff und Nachricht sind erforderlich"},
      {R"({"enabled": true, "subject": "x", "body": ""})", 400, "subject and body required",
       "Betreff und Nachricht sind erforderlich"},
      {R"({"enabled": false, "start_at": "2026-03-01"})", 400, "", "Ungültige Anfrage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = as(t.token, "PUT", path, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    // An empty `error` in the table means that the field is not checked, not that it has to be
    // empty.
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
    }
    EXPECT_EQ(a.message(), c.message);
  }
  // Both texts are present here, so the request gets as far as the agent. Its 500 comes back to
  // the caller as 502, and the mailbox must not be left marked as enabled.
  agent->script("PUT", "/api/v1/mail-storage/autoresponder", fake::Reply::error(500, "sieve"));
  auto a = as(t.token, "PUT", path, R"({"enabled": true, "subject": "s", "body": "b"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Agent konnte den Autoresponder nicht setzen");
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes WHERE autoresponder_enabled"), 0);

  // No mail agent at all: only the row changes.
  setServer(1, "web");
  // A new mailbox in a domain without a domains row. Server 1 has just lost its mail role, so
  // neither the domain nor a gateway leads to an agent, and that must not fail the request.
  auto rowOnly = as(t.token, "PUT", fmt::format("/api/v1/email/mailboxes/{}/autoresponder",
                                                addMailboxRow(t, "x@rowless.example")),
                    R"({"enabled": true, "subject": "s", "body": "b"})");
  EXPECT_EQ(rowOnly.status, 200) << rowOnly.raw;
}

// The subject becomes a header line of every reply: no control character may reach the
// agent, switched on or off; ordinary subjects, non-ASCII ones included, pass.
TEST_F(Autoresponders, SubjectsWithControlCharactersAreRefused) {
  struct Case {
    const char* subject;  // JSON string contents
    int status;
  };
  // Raw strings keep each backslash, so the escapes travel as JSON text and turn into control
  // characters only when the handler parses the body. U+0085 is two bytes in UTF-8 (C2 85),
  // neither of them below 0x20, so a check of single bytes for low values would let it pass. The
  // accepted umlauts and quotation marks are multi-byte as well and must not be caught with it.
  const Case cases[] = {
      {R"(Away\r\nBcc: x@example.org)", 400},
      {R"(Away\nBcc: x@example.org)", 400},
      {R"(Away\r)", 400},
      {R"(Away\u0000)", 400},
      {R"(Away\tnow)", 400},
      {R"(Away\u007f)", 400},
      {R"(Away\u0085Bcc: x@example.org)", 400},
      {"Abwesend", 200},
      {R"(Abwesend – zurück am 3. März, Grüße \u201eTeam\u201c)", 200},
  };
  // The refusal must not depend on the switch, so the whole table runs twice, first switched on
  // and then off.
  for (bool enabled : {true, false}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("{} {}", enabled, k.subject));
      // Without this the refused cases of the second round would find the accepted requests of the
      // first and fail the check for an empty log.
      agent->clearRequests();
      auto a = as(t.token, "PUT", path,
                  fmt::format(R"({{"enabled": {}, "subject": "{}", "body": "Bin weg"}})", enabled, k.subject));
      EXPECT_EQ(a.status, k.status) << a.raw;
      auto sent = agent->requests("PUT", "/api/v1/mail-storage/autoresponder");
      if (k.status == 400) {
        EXPECT_EQ(a.error(), "invalid subject");
        EXPECT_EQ(a.message(), "Der Betreff darf keine Steuerzeichen enthalten");
        EXPECT_TRUE(sent.empty());
      } else {
        // Holds for the second round too: switching off is also sent to the agent, exactly once.
        EXPECT_EQ(sent.size(), 1u);
      }
    }
  }
  // Looks at the stored subject as well, since a value kept from the agent could still have been
  // written to the row.
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes WHERE autoresponder_subject ~ '[[:cntrl:]]'"), 0);
}

// Both texts go into every reply: bounded, the body's lines kept, no other control character.
// Quotes, a trailing backslash and a lone "." line are the agent's to escape in its Sieve
// rule: they are sent as written, never escaped or changed here.
TEST_F(Autoresponders, SubjectAndBodyAreBounded) {
  struct Case {
    std::string subject, body;  // JSON string contents
    std::string error;          // "" when accepted
  };
  // The lengths fix a range, not the exact limits: 998 characters of subject and 65536 of body
  // pass, 20000 and 200000 do not. Line breaks and tabs are allowed in the body, while NUL and
  // escape are refused there. A case with an empty `error` has to arrive unchanged.
  const std::vector<Case> cases = {
      {std::string(20000, 's'), "Bin weg", "invalid subject"},
      {"Abwesend", std::string(200000, 'b'), "invalid body"},
      {"Abwesend", R"(Bin\u0000weg)", "invalid body"},
      {"Abwesend", R"(Bin\u001b[2Jweg)", "invalid body"},
      {std::string(998, 's'), std::string(64 * 1024, 'b'), ""},
      {"Abwesend", R"(Hallo,\n\n\tbin bis Montag weg.\r\nGrüße)", ""},
      {R"(Ab \"wesend\" \\)", R"(Hallo\n.\n\"weg\" \\)", ""},
  };
  for (const auto& k : cases) {
    // Names the case by its lengths, because the texts themselves run up to 200000 characters.
    SCOPED_TRACE(k.error + " " + std::to_string(k.subject.size()) + " " + std::to_string(k.body.size()));
    agent->clearRequests();
    auto a = as(t.token, "PUT", path, fmt::format(R"({{"enabled": true, "subject": "{}", "body": "{}"}})", k.subject, k.body));
    auto sent = agent->requests("PUT", "/api/v1/mail-storage/autoresponder");
    if (!k.error.empty()) {
      EXPECT_EQ(a.status, 400) << a.raw;
      EXPECT_EQ(a.error(), k.error);
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(a.status, 200) << a.raw;
      // Fatal on purpose: the lines below index sent[0], which does not exist if the agent was not
      // called.
      ASSERT_EQ(sent.size(), 1u);
      // The agent and the caller must see the same texts. That alone would miss a change made to
      // both, so the last check compares the sent subject with the case's JSON text decoded
      // independently: `\"` in the table has to arrive as a plain quote.
      EXPECT_EQ(sent[0].json().at("subject"), a.data().at("subject"));
      EXPECT_EQ(sent[0].json().at("body"), a.data().at("body"));
      EXPECT_EQ(sent[0].json().at("subject"), boost::json::parse("\"" + k.subject + "\""));
    }
  }
}

// Two customers with one mailbox each in the same domain, which has no domains row. `id` belongs
// to `t` and `otherID` to `other`, so whether a request is allowed can only follow from the
// mailbox, not from its domain.
class Migrations : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    if (IsSkipped()) return;
    t = addTenant();
    other = addTenant();
    id = addMailboxRow(t, "me@move.example");
    otherID = addMailboxRow(other, "them@move.example");
  }
  // Starts a copy with valid credentials, so that host, port and mailbox are what a test varies.
  // `prefix` is empty for the customers' route and "admin/" for the administrators'. Port 0 is
  // sent as a number and means none given. The host is pasted into the JSON unescaped.
  Answer start(const std::string& token, std::string_view prefix, std::uint64_t box, const std::string& host,
               int port = 0) {
    return as(token, "POST", fmt::format("/api/v1/{}email/mailboxes/{}/migrate", prefix, box),
              fmt::format(R"({{"source_host": "{}", "source_port": {}, "source_user": "old", )"
                          R"("source_password": "Old-Secret-5521", "source_ssl": true}})",
                          host, port));
  }
  Tenant t, other;
  std::uint64_t id = 0, otherID = 0;
};

// A customer's start has to pass the source check, name all required fields and use an own
// mailbox. Each part breaks one of these and expects the agent to hear nothing.
TEST_F(Migrations, CustomersCannotCopyFromInternalHosts) {
  for (std::string host : {"127.0.0.1", "localhost", "10.1.2.3", "192.168.0.9", "169.254.169.254", "0.0.0.0", "[::1]",
                           "fe80::1", "127.1"}) {
    SCOPED_TRACE(host);
    auto a = start(t.token, "", id, host);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.message(), "Ungültige Eingabe");
  }
  EXPECT_TRUE(agent->requests().empty());
  // The password is left out while the address is a public one, so only the missing field can be
  // the reason for the refusal.
  auto missing = as(t.token, "POST", fmt::format("/api/v1/email/mailboxes/{}/migrate", id),
                    R"({"source_host": "93.184.216.7", "source_user": "old"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.message(), "Ungültige Eingabe");
  // The source is acceptable here; only the mailbox is another customer's. The answer is 404, as
  // for a mailbox that is not there.
  auto foreign = start(t.token, "", otherID, "93.184.216.7");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.error(), "not found");
  EXPECT_EQ(foreign.message(), "Postfach nicht gefunden");
  EXPECT_TRUE(agent->requests().empty());
}

// DNS_HOST_RESOLVER belongs to the whole process and outlives the test. It points at this test's
// own DNS server during the loop and is set to the dead resolver afterwards, so that later tests
// do not ask a server that has gone.
TEST_F(Migrations, SourceNamesAreJudgedByTheirAddresses) {
  // mixed.test and public.test share the public address 93.184.216.8. They differ only in the
  // private IPv6 address added to the first, so one internal address among several must be enough
  // to refuse the name.
  test::TestDNSServer dns({"--host-record=intranet.test,10.0.0.5", "--host-record=mixed.test,93.184.216.8,fd00::8",
                           "--host-record=public.test,93.184.216.8", "--host-record=mail.localhost,93.184.216.8"});
  if (!dns.running()) GTEST_SKIP() << "dnsmasq not available";
  ::setenv("DNS_HOST_RESOLVER", dns.address().c_str(), 1);
  struct Case {
    const char* host;
    int status;
  };
  // The mail server's agent dials the source with its own resolver: what does not resolve
  // here, local names (also one answered here with a public address), addresses with a final
  // dot (also a public one) and documentation addresses are refused.
  for (const auto& c : {Case{"intranet.test", 400}, Case{"mixed.test", 400}, Case{"unknown.test", 400},
                        Case{"localhost.", 400}, Case{"mail.localhost", 400}, Case{"127.0.0.1.", 400},
                        Case{"93.184.216.7.", 400}, Case{"203.0.113.7", 400}, Case{"public.test", 202},
                        Case{"93.184.216.7", 202}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(start(t.token, "", id, c.host).status, c.status);
  }
  ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);
}

// What the shared mail gateway receives: one host and nothing after it, a port, a login that
// is no option, passwords of one line. The control reaches the agent unchanged.
TEST_F(Migrations, SourceValuesFitTheirKinds) {
  struct Case {
    std::string host;
    int port;
    std::string user, password;  // JSON string contents
    std::string error;           // "" when accepted
  };
  const std::vector<Case> cases = {
      {"93.184.216.7 10.0.0.5", 993, "alice", "pw", "invalid source_host"},
      {R"(93.184.216.7\n10.0.0.5)", 993, "alice", "pw", "invalid source_host"},
      {"93.184.216.7#@10.0.0.5", 993, "alice", "pw", "invalid source_host"},
      {"93.184.216.7/x", 993, "alice", "pw", "invalid source_host"},
      {"u@93.184.216.7", 993, "alice", "pw", "invalid source_host"},
      {"93.184.216.7:143", 993, "alice", "pw", "invalid source_host"},
      // An address test that stopped at the NUL would read only the first address.
      {R"(93.184.216.7\u0000\n10.0.0.5)", 993, "alice", "pw", "invalid source_host"},
      {R"(93.184.216.7\u0000 --x)", 993, "alice", "pw", "invalid source_host"},
      {R"(93.184.216.7\u0000;id)", 993, "alice", "pw", "invalid source_host"},
      {"93.184.216.7", -1, "alice", "pw", "invalid source_port"},
      {"93.184.216.7", 65536, "alice", "pw", "invalid source_port"},
      {"93.184.216.7", 993, "--tmpdir=/etc", "pw", "invalid source_user"},
      {"93.184.216.7", 993, R"(alice\nx)", "pw", "invalid source_user"},
      {"93.184.216.7", 993, "alice", R"(pw\nx)", "invalid source_password"},
      {"93.184.216.7", 993, "alice", R"('\"\\$:x)", ""},  // JSON text of '"\$:x
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host + " " + std::to_string(k.port) + " " + k.user + " " + k.password);
    agent->clearRequests();
    // Written out instead of using start(), which always sends the same user and password.
    auto a = as(t.token, "POST", fmt::format("/api/v1/email/mailboxes/{}/migrate", id),
                fmt::format(R"({{"source_host": "{}", "source_port": {}, "source_user": "{}", "source_password": "{}", )"
                            R"("source_ssl": true}})",
                            k.host, k.port, k.user, k.password));
    if (!k.error.empty()) {
      EXPECT_EQ(a.status, 400) << a.raw;
      EXPECT_EQ(a.error(), k.error);
      // The log was cleared for this case, so no request of any kind may have gone out, not just
      // no migration.
      EXPECT_TRUE(agent->requests().empty());
      continue;
    }
    EXPECT_EQ(a.status, 202) << a.raw;
    auto sent = agent->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0].json().at("source_host")), "93.184.216.7");
    EXPECT_EQ(sent[0].json().at("source_port").to_number<int>(), 993);
    EXPECT_EQ(text(sent[0].json().at("source_user")), "alice");
    // Six characters: apostrophe, double quote, backslash, dollar sign, colon and x. The value was
    // decoded from the customer's JSON and encoded again for the agent, and neither step may add
    // or lose a backslash.
    EXPECT_EQ(text(sent[0].json().at("source_password")), "'\"\\$:x");
  }
}

// Follows jobs from start to poll: a customer's, an administrator's for the other customer, the
// answer to a failed job, and last a panel whose gateway is gone. The job ids from the two starts
// are reused by the polls, so the order matters.
TEST_F(Migrations, StartAndPollThroughTheGateway) {
  // Has to exist before the first start, since the log lines are searched at the end for the
  // password that the starts send.
  LogCapture logs;
  auto a = start(t.token, "", id, "93.184.216.7");
  ASSERT_EQ(a.status, 202) << a.raw;
  EXPECT_EQ(a.message(), "Migration gestartet");
  std::string job = text(a.data().at("job_id"));
  EXPECT_EQ(text(a.data().at("email")), "me@move.example");
  // The customer's route names the mailbox by its id, the agent's by its address.
  auto sent = agent->requests("POST", "/api/v1/email/mailboxes/me@move.example/migrate");
  ASSERT_EQ(sent.size(), 1u);
  // start() sent port 0, which must be left out rather than passed on as a port.
  EXPECT_FALSE(sent[0].json().as_object().contains("source_port"));
  EXPECT_EQ(sent[0].json().at("source_ssl"), true);

  // Administrators are not limited in the source, and a port is passed on.
  auto adm = start(adminToken(), "admin/", otherID, "10.0.0.8", 143);
  ASSERT_EQ(adm.status, 202) << adm.raw;
  sent = agent->requests("POST", "/api/v1/email/mailboxes/them@move.example/migrate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().at("source_port").to_number<int>(), 143);
  std::string otherJob = text(adm.data().at("job_id"));

  auto mine = as(t.token, "GET", "/api/v1/email/migrate-status/" + job);
  ASSERT_EQ(mine.status, 200) << mine.raw;
  EXPECT_EQ(mine.message(), "");
  EXPECT_EQ(text(mine.data().at("email")), "me@move.example");
  // The whole size is checked, so a field added to the answer shows up here.
  EXPECT_EQ(mine.data().as_object().size(), 5u);  // "error" left out when empty

  // The job exists, but for the other customer's mailbox. The administrator's poll of the same id
  // right after succeeds, which shows that the 404 comes from ownership and not from an unknown
  // job.
  auto theirs = as(t.token, "GET", "/api/v1/email/migrate-status/" + otherJob);
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(theirs.error(), "not found");
  EXPECT_EQ(theirs.message(), "");
  EXPECT_EQ(as(adminToken(), "GET", "/api/v1/admin/email/migrate-status/" + otherJob).status, 200);

  // Seven fields come from the agent and six may go on: the handler picks the fields it knows, so
  // "extra" must not reach the customer, while a filled "error" must.
  agent->script("GET", "/api/v1/email/migrate-status/" + job,
                fake::Reply::data(boost::json::object{{"id", job},
                                                      {"email", "me@move.example"},
                                                      {"status", "failed"},
                                                      {"imported", 3},
                                                      {"folder", "INBOX"},
                                                      {"error", "login refused"},
                                                      {"extra", "dropped"}}));
  auto failed = as(t.token, "GET", "/api/v1/email/migrate-status/" + job);
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(text(failed.data().at("error")), "login refused");
  EXPECT_FALSE(failed.data().as_object().contains("extra"));

  // Both starts carried this password, the customer's and the administrator's, so either of them
  // could have left it in a log line.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("Old-Secret-5521"), std::string::npos) << l;
  // Unlike a changed autoresponder, neither the starts nor the polls leave an audit row.
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs"), 0);

  // No gateway and no server 1: the start falls back to a web server, polling has none.
  setServer(1, "web", false);
  // Held although nothing reads it: dropping the pointer would destroy the fake agent before the
  // next start can reach it.
  auto web = addAgentServer(2, "web", "web.example.net");
  EXPECT_EQ(start(t.token, "", id, "93.184.216.7").status, 202);
  // The id is that of the first job, which was polled successfully above. Only the missing gateway
  // makes the difference, so the answer is 502 and not 404.
  auto poll = as(t.token, "GET", "/api/v1/email/migrate-status/" + job);
  EXPECT_EQ(poll.status, 502);
  EXPECT_EQ(poll.error(), "no agent available");
}

}  // namespace
}  // namespace hd::test::email
