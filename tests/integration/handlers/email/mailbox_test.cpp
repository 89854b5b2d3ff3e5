// Creating, changing and deleting mailboxes through the route table: package limits, the
// caller's own domains and mailboxes, concurrent creations, and the password kept away
// from every answer, log line and audit row.
#include <gtest/gtest.h>

#include <thread>

#include "agent/client.hpp"
#include "app/wiring.hpp"
#include "core/crypto.hpp"
#include "models/panel.hpp"
#include "services/pending_create.hpp"
#include "integration/handlers/email/email_fixture.hpp"
#include "support/agent_limits.hpp"
#include "support/eventually.hpp"

namespace hd::test::email {
namespace {

using namespace std::chrono_literals;

// The helpers go through the customer routes with the tenant's own token, so limits and ownership
// apply as they do for a real caller. Rows that no route would make are written straight to the
// database in the tests.
class Mailboxes : public MailTest {
 protected:
  // The default quota of 0 is sent as such and stored as 512, so tests that do not care about
  // quotas still get a real one.
  Answer create(const Tenant& t, const std::string& email, std::int64_t quota = 0,
                const std::string& password = "Secret-Pass-1") {
    // Email and password are pasted into the JSON without escaping, so a caller has to pass text
    // that is already valid inside a JSON string. The password tests rely on this to send escapes
    // such as \n. The doubled braces are fmt's way to write a single one.
    return createAs(t.token, fmt::format(R"({{"email": "{}", "password": "{}", "quota_mb": {}}})", email, password, quota));
  }
  // Takes the body as raw text, so that tests can send values the route has to refuse.
  Answer changeQuota(const Tenant& t, std::uint64_t id, const std::string& body) {
    return as(t.token, "PUT", fmt::format("/api/v1/email/mailboxes/{}", id), body);
  }
  // Uses countRows() to read a number rather than to count: the query yields the quota as its
  // single value.
  std::int64_t quotaOf(const std::string& email) {
    return countRows(fmt::format("SELECT quota_mb FROM mailboxes WHERE email = '{}'", email));
  }
};

TEST_F(Mailboxes, CustomerCreatesOnOwnDomainsOnly) {
  auto t = addTenant();
  auto other = addTenant();
  addDomain(t.customer.ID, "Shop.Example");
  addDomain(other.customer.ID, "Victim.Example");
  ASSERT_TRUE(db().exec("INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
                        "document_root, created_at, updated_at) VALUES (1, 1, 0, $1, 'blog', 'blog.shop.example', "
                        "'/blog', now(), now())",
                        {t.customer.ID}));
  // An imported mailbox of the domain's former owner, stored with capitals.
  models::Mailbox imported;
  imported.CustomerID = other.customer.ID;
  imported.Email = "Boss@Shop.Example";
  imported.Domain = "Shop.Example";
  ASSERT_TRUE(db().insert(imported));
  agent->clearRequests();

  struct Case {
    std::string email;
    int status;
    std::string error;
  };
  // The first row collides with the imported mailbox although the capitals differ and the mailbox
  // belongs to another customer: an address is unique across customers. Foreign domains and
  // domains without a row get the same 404. The last row has 65 characters before the "@", one
  // more than the 64 that mail standards allow.
  std::vector<Case> cases = {
      {"boss@shop.example", 409, "email already in use"},
      {"a@victim.example", 404, "domain not found"},
      {"a@VICTIM.example", 404, "domain not found"},
      {"a@rowless.example", 404, "domain not found"},
      {"a@sub.victim.example", 404, "domain not found"},
      {"two@at@shop.example", 400, "invalid email address"},
      {std::string(65, 'x') + "@shop.example", 400, "invalid email address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto a = create(t, c.email);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_TRUE(agent->requests().empty());
  // The imported row is still the only one, so no refused create left a row behind.
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes"), 1);

  // Own domain in other capitals, own subdomain; the address is stored in lower case.
  LogCapture logs;
  auto a = create(t, "Info@SHOP.example", 0, "Pw-Geheim-4711");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Postfach erfolgreich angelegt");
  const auto& d = a.data().as_object();
  EXPECT_EQ(text(d.at("email")), "info@shop.example");
  EXPECT_EQ(text(d.at("domain")), "shop.example");
  // The request asked for 0, which is replaced by 512 rather than stored as "no limit".
  EXPECT_EQ(d.at("quota_mb").to_number<std::int64_t>(), 512);
  EXPECT_EQ(text(d.at("customer_name")), t.customer.FirstName + " " + t.customer.LastName);
  // Pins the number of keys in the answer, so that a field added to it, a password above all,
  // fails here until someone has looked at it.
  EXPECT_EQ(d.size(), 11u);
  EXPECT_TRUE(logs.contains("\"mailbox created\""));
  EXPECT_EQ(create(t, "x@blog.shop.example").status, 201);
  // The address was stored in lower case, so the same name in capitals meets it and is refused.
  auto again = create(t, "INFO@shop.example");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "email already in use");
  EXPECT_EQ(again.message(), "Diese E-Mail-Adresse ist bereits vergeben");

  // An administrator acting for a customer keeps the rule for another customer's names
  // (also a name below one); a name of the customer named passes.
  for (auto name : {"boss@victim.example", "boss@VICTIM.example", "boss@sub.victim.example"}) {
    auto foreign = adminCreate(t.customer.ID, name);
    EXPECT_EQ(foreign.status, 404) << name << " " << foreign.raw;
    EXPECT_EQ(foreign.error(), "domain not found") << name;
  }
  // The same address that was refused for t is accepted once the administrator names the domain's
  // owner, so the refusals above came from ownership and not from the address.
  EXPECT_EQ(adminCreate(other.customer.ID, "boss@victim.example").status, 201);
  auto noCustomer = as(adminToken(), "POST", "/api/v1/admin/email/mailboxes", R"({"email": "a@b.c", "password": "x"})");
  EXPECT_EQ(noCustomer.status, 400);
  EXPECT_EQ(noCustomer.error(), "customer_id required");
}

TEST_F(Mailboxes, PackageLimitsAtTheirBoundaries) {
  // A limit of 0 means none. perBox meets the limit for a single mailbox; total has that one
  // switched off, so its refusals come from the package total.
  auto perBox = addTenant(1, [](models::Package& p) { p.MaxMailboxQuotaMB = 1000; });
  auto total = addTenant(1, [](models::Package& p) {
    p.MaxMailboxQuotaMB = 0;
    p.MaxMailQuotaTotalMB = 1500;
  });
  auto open = addTenant(1, [](models::Package& p) { p.MaxMailboxQuotaMB = 0; });
  addDomain(perBox.customer.ID, "box.example");
  addDomain(total.customer.ID, "total.example");
  addDomain(open.customer.ID, "open.example");
  struct Case {
    const Tenant* t;
    std::string email;
    std::int64_t quota;
    int status;
    std::string message;
  };
  // The rows build on each other and must keep their order. For the package total of 1500: 0 +
  // 1000 is saved, 1000 + 501 = 1501 is refused, 1000 + 500 = 1500 just fits, and after that even
  // 1 is too much. With no package limit 2^30 MB is the largest quota accepted; one more is a 400
  // and not the package's 409.
  std::vector<Case> cases = {
      {&perBox, "a@box.example", 1001, 409, "Mailbox-Quota (1001 MB) überschreitet das Paket-Limit (1000 MB)"},
      {&perBox, "b@box.example", 1000, 201, "Postfach erfolgreich angelegt"},
      {&perBox, "c@box.example", -5, 201, "Postfach erfolgreich angelegt"},  // 512
      {&total, "a@total.example", 1000, 201, "Postfach erfolgreich angelegt"},
      {&total, "b@total.example", 501, 409,
       "Gesamt-Mail-Quota (1000 MB belegt + 501 MB neu) überschreitet das Paket-Limit (1500 MB)"},
      {&total, "c@total.example", 500, 201, "Postfach erfolgreich angelegt"},
      {&total, "d@total.example", 1, 409,
       "Gesamt-Mail-Quota (1500 MB belegt + 1 MB neu) überschreitet das Paket-Limit (1500 MB)"},
      // Added to what is used, the largest quota would wrap below the total.
      {&total, "e@total.example", INT64_MAX, 409,
       "Gesamt-Mail-Quota (1500 MB belegt + 9223372036854775807 MB neu) überschreitet das Paket-Limit (1500 MB)"},
      // Without limits a quota still fits the agent's byte count.
      {&open, "a@open.example", (std::int64_t{1} << 30) + 1, 400, "Ungültige Quota"},
      {&open, "b@open.example", std::int64_t{1} << 30, 201, "Postfach erfolgreich angelegt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto a = create(*c.t, c.email, c.quota);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.message(), c.message);
    // The error is one fixed code for both limits, for programs to test; which limit was hit, and
    // by how much, is told by the message.
    if (c.status == 409) {
      EXPECT_EQ(a.error(), "quota_exceeded");
    }
  }
  // On creation a quota of -5 becomes the default, just as 0 does. On a change, below, both signs
  // of a bad quota are refused instead.
  EXPECT_EQ(quotaOf("c@box.example"), 512);

  // A change leaves its own row out of the total.
  auto first = db().first<models::Mailbox>(db::where("email = $1", std::string("a@total.example")));
  ASSERT_TRUE(first);
  // The tenant holds 1000 + 500. Without its own row the mailbox counts 500 + 1000 = 1500 and
  // fits; if its old quota were counted too, saving the same value would fail at 2500. With 1001
  // the sum is 1501, and the message names the 500 of the other mailbox.
  auto same = changeQuota(total, first->ID, R"({"quota_mb": 1000})");
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.message(), "Quota erfolgreich aktualisiert");
  EXPECT_EQ(text(same.data().at("customer_name")), "");
  auto over = changeQuota(total, first->ID, R"({"quota_mb": 1001})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.message(), "Gesamt-Mail-Quota (500 MB belegt + 1001 MB neu) überschreitet das Paket-Limit (1500 MB)");
  // 0 and -1 are both refused with 400 but in different ways: 0 gets the general text for a bad
  // request, -1 the rule's own text.
  auto zero = changeQuota(total, first->ID, R"({"quota_mb": 0})");
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(zero.message(), "Ungültige Anfrage");
  auto negative = changeQuota(total, first->ID, R"({"quota_mb": -1})");
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(negative.error(), "quota_mb must be > 0");
  EXPECT_EQ(negative.message(), "Quota muss größer als 0 sein");
  auto smaller = changeQuota(total, first->ID, R"({"quota_mb": 700})");
  EXPECT_EQ(smaller.status, 200);
  EXPECT_EQ(quotaOf("a@total.example"), 700);
  // Other changes of this mailbox can stand in the record before this one, so the last request is
  // the one to look at.
  auto sent = agent->requests("PUT", "/api/v1/email/mailboxes/a@total.example/quota");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().json().at("quota_mb").to_number<std::int64_t>(), 700);

  // A refused change leaves the row.
  agent->script("PUT", "/api/v1/email/mailboxes/a@total.example/quota", fake::Reply::error(500, "disk"));
  auto refused = changeQuota(total, first->ID, R"({"quota_mb": 600})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.message(), "Agent konnte die Quota nicht aktualisieren");
  EXPECT_EQ(quotaOf("a@total.example"), 700);
}

TEST_F(Mailboxes, ConcurrentCreationsLeaveTheWinnersMailbox) {
  auto t = addTenant();
  addDomain(t.customer.ID, "race.example");
  std::vector<Answer> answers(2);
  {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed. The
    // jthreads join at the end of the block, which makes both answers complete before they are
    // sorted.
    std::jthread a([&] { answers[0] = create(t, "same@race.example", 0, "Winner-or-Loser-A"); });
    std::jthread b([&] { answers[1] = create(t, "same@race.example", 0, "Winner-or-Loser-B"); });
  }
  // Either thread may win. Sorting by status puts the 201 first, so the checks do not depend on
  // who did.
  std::sort(answers.begin(), answers.end(), [](const Answer& x, const Answer& y) { return x.status < y.status; });
  EXPECT_EQ(answers[0].status, 201) << answers[0].raw;
  EXPECT_EQ(answers[1].status, 409) << answers[1].raw;
  auto onAgent = fake::mailHoldings(*agent).mailboxes;
  ASSERT_TRUE(onAgent.contains("same@race.example"));
  auto row = db().first<models::Mailbox>(db::where("email = $1", std::string("same@race.example")));
  ASSERT_TRUE(row);
  // The password is compared through the sealed column: if the loser had overwritten either side,
  // the agent's password and the decrypted one would differ.
  auto sealed = crypto::Decrypt(w->encKey, row->PasswordEnc);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(onAgent["same@race.example"], *sealed);  // the loser never reached the agent
  EXPECT_EQ(agent->requests("POST", "/api/v1/email/mailboxes").size(), 1u);
}

// A create that may have reached the agent and went unanswered is not undone at once (the
// agent may still be making the mailbox): row and record wait for the settle, due after the
// agent's own work limit, which then removes the mailbox. A mailbox of the address on the
// agent that no row owns is replaced, so the retry succeeds. Controls: a plain refusal keeps
// nothing, a plain create sends no undo.
TEST_F(Mailboxes, UnansweredCreatesWaitForTheSettleAndLeftoversAreReplaced) {
  auto t = addTenant();
  addDomain(t.customer.ID, "fault.example");
  // The limits of one second make the "timeout" row fail quickly: its reply comes after 1500 ms,
  // when the panel has stopped waiting.
  test::AgentTimeLimits limits({.shortClass = 1s, .idle = 1s});
  // A client that talks to the agent directly, past the panel's routes, so a mailbox made with it
  // has no row.
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  // undone says whether a DELETE was sent during the create, onAgent whether the mailbox exists
  // afterwards. With afterWork() the fake agent makes the mailbox before it fails to answer, so
  // "timeout" and "dropped" show a 502 to the caller while the mailbox is there. "refused" fails
  // without making it, so nothing needs to wait.
  struct Case {
    const char* local;
    std::optional<fake::Reply> reply;  // scripted for the first create call
    bool leftover;                     // the agent already holds the address
    int status;
    bool undone;
    bool onAgent;
    bool held = false;       // row and pending record stay for the settle: the agent may hold the mailbox
  } cases[] = {
      {"refused", fake::Reply::error(500, "disk full"), false, 502, false, false},
      {"timeout", fake::Reply::data(nullptr).after(1500ms).afterWork(), false, 502, false, true, true},
      {"dropped", fake::Reply::dropConnection().afterWork(), false, 502, false, true, true},
      {"leftover", std::nullopt, true, 201, true, true},
      {"plain", std::nullopt, false, 201, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    std::string email = std::string(c.local) + "@fault.example";
    // The record is dated an hour back, so that it does not pass for a create still under way. The
    // mailbox gets the password "old", which lets the check below tell a replaced mailbox from one
    // that was merely kept.
    if (c.leftover) {
      ASSERT_TRUE(client->CreateMailbox(CancelToken::none(), {email, "old", 512}));
      // the record of the earlier create that left it
      ASSERT_TRUE(db().exec("INSERT INTO pending_creates (kind, server_id, name, domain, created_at) "
                            "VALUES ('mailbox', 1, $1, 'fault.example', now() - interval '1 hour')",
                            {email}));
    }
    if (c.reply) agent->script("POST", "/api/v1/email/mailboxes", *c.reply);
    auto a = create(t, email, 0, "New-Pass-1");
    EXPECT_EQ(a.status, c.status) << a.raw;
    // Compares two truth values: the list of DELETE calls is empty exactly when no undo is
    // expected.
    EXPECT_EQ(agent->requests("DELETE", "/api/v1/email/mailboxes/" + email).empty(), !c.undone);
    auto held = fake::mailHoldings(*agent).mailboxes;
    EXPECT_EQ(held.contains(email), c.onAgent);
    if (c.onAgent) {
      // For "leftover" this proves the replacement, since "old" would still be here if the create
      // had taken over the mailbox it found.
      EXPECT_EQ(held[email], "New-Pass-1");
    }
    // A row exists after a success and also after an unanswered create, where it keeps the address
    // taken. The || is evaluated before the ?:, so either condition gives 1.
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM mailboxes WHERE email = '{}'", email)),
              c.status == 201 || c.held ? 1 : 0);
    // The record outlives the request just for the unanswered creates. A finished create and a
    // plain refusal both leave none, and neither does the old record of "leftover" remain.
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM pending_creates WHERE name = '{}'", email)),
              c.held ? 1 : 0);
  }
  // A held address is taken until the settle removes the mailbox, then free; the settle
  // waits out the agent's work limit first.
  auto settle = [&] {
    // Runs the settle directly instead of waiting for it to come round, and returns how many
    // records it finished.
    return services::settlePendingCreates(db(), *w->resolver, app::pendingCreateKinds(*w), CancelToken::none());
  };
  EXPECT_EQ(create(t, "timeout@fault.example").status, 409);
  EXPECT_EQ(settle(), 0u);
  // Moves the due time into the past in place of waiting out the agent's work limit. The settle
  // just before returned 0 because neither record was due.
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = now() - interval '1 second' WHERE settle_at IS NOT NULL"));
  // The two are "timeout" and "dropped". Their mailboxes, rows and records go together, which is
  // why the same addresses can be created again below.
  EXPECT_EQ(settle(), 2u);
  for (const char* email : {"timeout@fault.example", "dropped@fault.example"}) {
    EXPECT_FALSE(fake::mailHoldings(*agent).mailboxes.contains(email)) << email;
    EXPECT_EQ(create(t, email).status, 201) << email;
  }
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
}

// The mailboxes an agent holds without a row are found through the records of their
// creates that held no row (written before the create's transaction by earlier versions):
// listed once no create of them can be under way, removed on request, never one whose
// address a row holds.
TEST_F(Mailboxes, LeftoverMailboxesAreListedAndRemovedOnRequest) {
  auto t = addTenant();
  addDomain(t.customer.ID, "rest.example");
  ASSERT_EQ(create(t, "kept@rest.example").status, 201);
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  // Made on the agent without a row. "kept" above went through the route and has one, so the test
  // can tell a leftover from a mailbox in use.
  for (const char* email : {"lost@rest.example", "flight@rest.example"})
    ASSERT_TRUE(client->CreateMailbox(CancelToken::none(), {email, "x", 512}));
  // A killed create's record, one the server killed between the commit and its drop left
  // behind, and one of a create still under way.
  for (const char* email : {"lost@rest.example", "kept@rest.example", "flight@rest.example"})
    ASSERT_TRUE(db().exec("INSERT INTO pending_creates (kind, server_id, name, domain, created_at) "
                          "VALUES ('mailbox', 1, $1, 'rest.example', now())",
                          {std::string(email)}));
  // Ages the records of "lost" and "kept" and leaves "flight" at the present time. Age is what
  // separates a create that died from one that may still be running.
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET created_at = now() - interval '1 hour' "
                        "WHERE name <> 'flight@rest.example'"));
  EXPECT_EQ(countRows("SELECT server_id FROM pending_creates WHERE name = 'lost@rest.example'"), 1);

  auto list = as(adminToken(), "GET", "/api/v1/admin/system/orphans/mailboxes");
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& servers = list.data().as_array();
  ASSERT_EQ(servers.size(), 1u) << list.raw;
  EXPECT_EQ(servers[0].at("server_id").to_number<std::uint64_t>(), 1u);
  const auto& orphans = servers[0].at("orphans").as_array();
  // Of the three records one remains in the list: "kept" is left out because a row holds its
  // address, "flight" because its record is too young.
  ASSERT_EQ(orphans.size(), 1u) << list.raw;
  EXPECT_EQ(text(orphans[0].at("email")), "lost@rest.example");
  EXPECT_EQ(text(orphans[0].at("domain")), "rest.example");
  EXPECT_EQ(as(t.token, "GET", "/api/v1/admin/system/orphans/mailboxes").status, 403);

  // The order counts. Server 2 has no record of the address, so nothing is removed there; the next
  // row finds it on server 1 in spite of the capitals and removes it. The last row repeats that
  // request and gets 404, because the record went with the mailbox.
  struct Case {
    const char* email;
    std::uint64_t server;
    int status;
    const char* error;
  } cases[] = {
      {"flight@rest.example", 1, 404, "not_found"},  // under way: never a leftover
      {"kept@rest.example", 1, 409, "still_in_use"},
      {"LOST@rest.example", 2, 404, "not_found"},
      {"LOST@rest.example", 1, 200, ""},
      {"lost@rest.example", 1, 404, "not_found"},  // gone with its record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    auto a = as(adminToken(), "POST", "/api/v1/admin/system/orphans/mailboxes/cleanup",
                fmt::format(R"({{"server_id": {}, "email": "{}"}})", c.server, c.email));
    EXPECT_EQ(a.status, c.status) << a.raw;
    // A removal answers with the address in lower case, although the request gave it in capitals.
    if (c.status != 200) EXPECT_EQ(a.error(), c.error);
    else EXPECT_EQ(text(a.data().at("email")), "lost@rest.example");
  }
  auto held = fake::mailHoldings(*agent).mailboxes;
  EXPECT_FALSE(held.contains("lost@rest.example"));
  EXPECT_TRUE(held.contains("kept@rest.example"));
  EXPECT_TRUE(held.contains("flight@rest.example"));
  // Not just the outcome counts: for the two refused addresses the agent must not even have been
  // asked to delete.
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/email/mailboxes/kept@rest.example").empty());
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/email/mailboxes/flight@rest.example").empty());
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE name = 'flight@rest.example'"), 1);
  // A server without leftovers is missing from the list, rather than shown with an empty one.
  EXPECT_TRUE(as(adminToken(), "GET", "/api/v1/admin/system/orphans/mailboxes").data().as_array().empty());
}

// A leftover's removal holds nothing while its agent works: its records are taken first,
// so a create of the address meanwhile answers "busy" instead of meeting the removal, and a
// second removal too. Records a removal killed midway left taken are finished by the settle.
TEST_F(Mailboxes, ALeftoverRemovalHoldsNothingAndKeepsCreatesOfItsAddressAway) {
  auto t = addTenant();
  addDomain(t.customer.ID, "gone.example");
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  // Both mailboxes are leftovers with an old record. "old" is removed on request while the test
  // watches; "cut" plays the removal that was killed midway.
  for (const char* email : {"old@gone.example", "cut@gone.example"}) {
    ASSERT_TRUE(client->CreateMailbox(CancelToken::none(), {email, "x", 512}));
    ASSERT_TRUE(db().exec("INSERT INTO pending_creates (kind, server_id, name, domain, created_at) "
                          "VALUES ('mailbox', 1, $1, 'gone.example', now() - interval '1 hour')",
                          {std::string(email)}));
  }
  auto cleanup = [&](const char* email) {
    return as(adminToken(), "POST", "/api/v1/admin/system/orphans/mailboxes/cleanup",
              fmt::format(R"({{"server_id": 1, "email": "{}"}})", email));
  };
  auto gate = std::make_shared<fake::ReplyGate>();
  // The agent's answer to this DELETE is held until the gate opens, which keeps the removal under
  // way for as long as the checks need.
  agent->script("DELETE", "/api/v1/email/mailboxes/old@gone.example", fake::Reply::data(nullptr).heldBy(gate).afterWork());
  Answer removed;
  // Runs on its own thread, because the request does not return before the gate is opened further
  // down.
  std::thread request([&] { removed = cleanup("old@gone.example"); });
  // Waits until the DELETE has reached the agent. Checked any earlier, the records might not be
  // taken yet and the create below could get through.
  ASSERT_TRUE(eventually([&] { return gate->reached() == 1; })) << "the removal never reached the agent";
  EXPECT_EQ(heldDuringWait(db()), "");
  // Both requests are made before the loop body runs, with the gate still closed. They have to
  // answer at once: if either waited for the removal, the test would stand still here.
  for (auto a : {create(t, "old@gone.example"), cleanup("old@gone.example")}) {
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.error(), "busy");
  }
  EXPECT_EQ(create(t, "other@gone.example").status, 201) << "control: another address is free";
  gate->open();
  // The thread writes removed, so it may be read only after the join.
  request.join();
  EXPECT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE name = 'old@gone.example'"), 0);
  // With the records gone the address is free again. The check after it makes sure that the
  // finished removal does not take the new mailbox with it.
  EXPECT_EQ(create(t, "old@gone.example").status, 201);
  EXPECT_TRUE(fake::mailHoldings(*agent).mailboxes.contains("old@gone.example")) << "the new mailbox stays";

  // As a removal killed during its call leaves them: taken, then due.
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = now() - interval '1 minute' "
                        "WHERE name = 'cut@gone.example'"));
  // A record that is taken blocks the address even when it is overdue: the create is refused until
  // the settle has finished the removal.
  EXPECT_EQ(create(t, "cut@gone.example").status, 409);
  // Returns 1 for "cut", the one record whose due time was set into the past. The settle finishes
  // what the killed removal began, including the call to the agent.
  EXPECT_EQ(services::settlePendingCreates(db(), *w->resolver, app::pendingCreateKinds(*w), CancelToken::none()), 1u);
  EXPECT_FALSE(fake::mailHoldings(*agent).mailboxes.contains("cut@gone.example"));
  // Records of this domain's addresses only: earlier tests of the suite may leave their own.
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE name LIKE '%@gone.example'"), 0);
  EXPECT_EQ(create(t, "cut@gone.example").status, 201);
}

TEST_F(Mailboxes, PasswordsGoOnlyToTheAgentAndTheSealedColumn) {
  auto t = addTenant();
  addDomain(t.customer.ID, "pw.example");
  // One password for each fate: stored at creation, stored by a change, and refused by the agent.
  // The last one must leave no trace although it was part of failed requests.
  const std::string first = "First-Secret-9931", second = "Second-Secret-4471", refused = "Refused-Secret-1177";
  models::WebhookEndpoint ep;  // a loopback endpoint: refused, but recorded with its payload
  ep.UserID = t.user.ID;
  ep.URL = "http://127.0.0.1:9/hook";
  ep.Events = "email.created";
  ep.Active = true;
  ASSERT_TRUE(db().insert(ep));
  // Starts before the first request that carries a password, so the log lines of the whole
  // sequence are searched.
  LogCapture logs;
  std::vector<Answer> answers;
  answers.push_back(create(t, "pw@pw.example", 0, first));
  ASSERT_EQ(answers.back().status, 201);
  auto id = answers.back().data().at("id").to_number<std::uint64_t>();
  std::string target = fmt::format("/api/v1/email/mailboxes/{}/password", id);
  answers.push_back(as(t.token, "PUT", target, fmt::format(R"({{"password": "{}"}})", second)));
  EXPECT_EQ(answers.back().status, 200);
  EXPECT_EQ(answers.back().message(), "Passwort erfolgreich geändert");
  EXPECT_TRUE(answers.back().data().is_null());
  // Failures are part of the test, because an error text or a log line about a failed call is an
  // easy place for a request body to slip into.
  agent->script("PUT", "/api/v1/email/mailboxes/pw@pw.example/password", fake::Reply::error(500, "nope"));
  answers.push_back(as(t.token, "PUT", target, fmt::format(R"({{"password": "{}"}})", refused)));
  EXPECT_EQ(answers.back().status, 502);
  EXPECT_EQ(answers.back().message(), "Agent konnte das Passwort nicht ändern");
  agent->script("POST", "/api/v1/email/mailboxes", fake::Reply::error(500, "nope"));
  answers.push_back(create(t, "fail@pw.example", 0, refused));
  EXPECT_EQ(answers.back().status, 502);

  // The agent refused the third password, so its mailbox and the sealed column below must both
  // still hold the second.
  EXPECT_EQ(fake::mailHoldings(*agent).mailboxes["pw@pw.example"], second);
  auto row = db().find<models::Mailbox>(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(crypto::Decrypt(w->encKey, row->PasswordEnc).value_or(""), second);
  auto list = as(t.token, "GET", "/api/v1/email/mailboxes");
  EXPECT_EQ(list.status, 200);
  answers.push_back(list);
  // Joins the audit rows into one text, so that a password is found in whichever column it might
  // have been written.
  auto audit = db().query("SELECT coalesce(string_agg(row_to_json(a)::text, ' '), '') FROM audit_logs a");
  ASSERT_TRUE(audit);
  std::string auditText = (*audit)[0][0].c_str();
  // Shows that the audit text covers this mailbox; without it the searches below would also pass
  // on an empty log.
  EXPECT_NE(auditText.find("pw@pw.example"), std::string::npos);
  std::vector<models::WebhookDelivery> deliveries;
  // The delivery is recorded after the answer has gone out, so the test polls for it. A failed
  // query keeps the previous result and is tried again.
  eventually([&] {
    deliveries = db().list<models::WebhookDelivery>(db::where("endpoint_id = $1", ep.ID)).value_or(deliveries);
    return !deliveries.empty();
  });
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].Event, "email.created");
  // As with the audit text, the payload must be about this mailbox before the absence of passwords
  // in it means anything.
  EXPECT_NE(deliveries[0].Payload.find("pw@pw.example"), std::string::npos);
  for (const auto& secret : {first, second, refused}) {
    EXPECT_EQ(deliveries[0].Payload.find(secret), std::string::npos);
    SCOPED_TRACE(secret);
    for (const auto& a : answers) EXPECT_EQ(a.raw.find(secret), std::string::npos) << a.raw;
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    EXPECT_EQ(auditText.find(secret), std::string::npos);
  }
  // The sealed form of the password has no place in the list either.
  EXPECT_EQ(list.raw.find(row->PasswordEnc), std::string::npos);
}

// A password reaches the mail server as one line of at most 128 characters, never led by a
// "{SCHEME}" prefix (the mail storage would take it as a hash, its passwd-file fields the
// caller's); quotes, backslashes, "$" and ":" are data and arrive unchanged.
TEST_F(Mailboxes, PasswordsAreOneBoundedLine) {
  auto t = addTenant();
  addDomain(t.customer.ID, "line.example");
  ASSERT_EQ(create(t, "kept@line.example").status, 201);
  auto id = db().first<models::Mailbox>(db::where("email = $1", "kept@line.example"))->ID;
  const std::string target = fmt::format("/api/v1/email/mailboxes/{}/password", id);
  agent->clearRequests();
  // The short entries are raw strings, so create() puts the escape into the JSON and the route
  // sees the real character after parsing: a line feed, a carriage return, a null character, or
  // one of the Unicode line breaks. "{X}y" shows that the form of the prefix is enough, whether or
  // not the scheme is known.
  for (const std::string& pw : std::vector<std::string>{R"(a\nb)", R"(a\rb)", R"(a\u0000b)", R"(a\u2028b)", R"(a\u0085b)", std::string(100000, 'x'),
           "{PLAIN}x:5000:5000::/var/vmail/other.example/info::userdb_mail=maildir:/var/vmail/other.example/info/Maildir",
           "{SHA512-CRYPT}$6$x$y::::::nopassword", "{X}y"}) {
    SCOPED_TRACE(pw.substr(0, 16));
    // Creation and change are both tried with each password, since either would carry it to the
    // mail server.
    auto made = create(t, "new@line.example", 0, pw);
    EXPECT_EQ(made.status, 400) << made.raw;
    EXPECT_EQ(made.error(), "invalid password");
    auto changed = as(t.token, "PUT", target, fmt::format(R"({{"password": "{}"}})", pw));
    EXPECT_EQ(changed.status, 400) << changed.raw;
    EXPECT_EQ(changed.error(), "invalid password");
  }
  EXPECT_TRUE(agent->requests().empty());
  // The mailbox made at the start is still the only one, so the refused creates left no row.
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes"), 1);
  const std::string control = R"('\"\\$:x)";
  ASSERT_EQ(create(t, "new@line.example", 0, control).status, 201);
  EXPECT_EQ(fake::mailHoldings(*agent).mailboxes["new@line.example"], "'\"\\$:x");
  ASSERT_EQ(as(t.token, "PUT", target, fmt::format(R"({{"password": "{}"}})", control)).status, 200);
  EXPECT_EQ(fake::mailHoldings(*agent).mailboxes["kept@line.example"], "'\"\\$:x");
}

TEST_F(Mailboxes, AnotherCustomersMailboxIsNotFound) {
  auto t = addTenant();
  auto other = addTenant();
  addDomain(other.customer.ID, "theirs.example");
  // Added as a row and not through the route, so the mailbox exists for its owner whatever the
  // agent holds.
  auto theirs = addMailboxRow(other, "boss@theirs.example");
  agent->clearRequests();
  struct Case {
    std::string method, path, body;
    std::string error;
  };
  auto p = [&](std::string_view suffix) { return fmt::format("/api/v1/email/mailboxes/{}{}", theirs, suffix); };
  // The last row names an id that does not exist and gets the same answer as the foreign mailbox,
  // so the two cannot be told apart. The migrate route words its 404 differently, which is why the
  // text is part of each row.
  std::vector<Case> cases = {
      {"PUT", p(""), R"({"quota_mb": 100})", "mailbox not found"},
      {"PUT", p("/password"), R"({"password": "x"})", "mailbox not found"},
      {"DELETE", p(""), "", "mailbox not found"},
      {"GET", p("/autoresponder"), "", "mailbox not found"},
      {"PUT", p("/autoresponder"), R"({"enabled": false})", "mailbox not found"},
      {"POST", p("/migrate"), R"({"source_host": "203.0.113.9", "source_user": "u", "source_password": "p"})",
       "not found"},
      {"PUT", "/api/v1/email/mailboxes/999999", R"({"quota_mb": 100})", "mailbox not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = as(t.token, c.method, c.path, c.body);
    EXPECT_EQ(a.status, 404) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_TRUE(a.data().is_null());
  }
  auto a = create(t, "intruder@theirs.example");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "domain not found");
  EXPECT_EQ(a.message(), "Domain nicht gefunden");
  // Ownership is checked before the agent is called, on reads as well as on changes.
  EXPECT_TRUE(agent->requests().empty());
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes"), 1);

  // An administrator without a customer profile on a customer route.
  auto admin = as(adminToken(), "GET", "/api/v1/email/mailboxes");
  EXPECT_EQ(admin.status, 404);
  EXPECT_EQ(admin.error(), "customer profile not found");
}

TEST_F(Mailboxes, ListsFilterSortAndRefreshUsedSpace) {
  auto reseller = addUser("reseller");
  models::Reseller r;
  r.UserID = reseller.ID;
  // The insert has to come before the tenant, which is tied to the reseller through the id it
  // fills in.
  ASSERT_TRUE(db().insert(r));
  auto t = addTenant(1, {}, r.ID);
  auto other = addTenant();
  auto noMail = addTenant(1, [](models::Package& p) { p.MailEnabled = false; });
  addMailboxRow(t, "alpha@one.example");
  addMailboxRow(t, "beta@one.example");
  addMailboxRow(other, "gamma@two.example");
  // A row whose customer does not exist. It must still be listed for the administrator, which
  // makes the total 4, and its name is checked further down.
  ASSERT_TRUE(db().exec("INSERT INTO mailboxes (subscription_id, customer_id, email, domain, quota_mb, used_mb, active, "
                        "autoresponder_enabled, created_at, updated_at) VALUES (0, 777777, 'orphan@x.example', "
                        "'x.example', 512, 0, true, false, now(), now())"));
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  // Only this address exists on the agent, so it is the one whose used space can rise above 0.
  ASSERT_TRUE(client->CreateMailbox(CancelToken::none(), {"alpha@one.example", "pw", 512}));
  // A fixed old date in each row makes any later write to updated_at visible.
  ASSERT_TRUE(db().exec("UPDATE mailboxes SET updated_at = '2020-01-01T00:00:00Z'"));
  std::string admin = adminToken();

  struct Case {
    std::string token, target;
    std::int64_t total;
    std::string firstEmail;
  };
  // Bad parameters are not treated alike. customer_id=abc and sort=password are ignored, so the
  // four rows come in the default order, and order=DESC in capitals leaves the order ascending.
  // subscription_id=abc, however, matches nothing. The search ignores case. A customer who sends
  // customer_id=0 still gets just the own two mailboxes, and the reseller gets those of the
  // customer assigned to it.
  std::vector<Case> cases = {
      {admin, "/api/v1/admin/email/mailboxes?customer_id=abc&sort=password", 4, "alpha@one.example"},
      {admin, fmt::format("/api/v1/admin/email/mailboxes?customer_id={}&sort=email&order=desc", t.customer.ID), 2,
       "beta@one.example"},
      {admin, "/api/v1/admin/email/mailboxes?sort=email&order=DESC", 4, "alpha@one.example"},
      {admin, "/api/v1/admin/email/mailboxes?search=" + other.customer.LastName, 1, "gamma@two.example"},
      {admin, "/api/v1/admin/email/mailboxes?search=ONE.ex", 2, "alpha@one.example"},
      {admin, "/api/v1/admin/email/mailboxes?subscription_id=abc", 0, ""},
      {admin, fmt::format("/api/v1/admin/email/mailboxes?subscription_id={}", other.subscriptionID), 1,
       "gamma@two.example"},
      {t.token, "/api/v1/email/mailboxes?customer_id=0", 2, "alpha@one.example"},
      {tokenFor(reseller), "/api/v1/reseller/email/mailboxes", 2, "alpha@one.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = as(c.token, "GET", c.target);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), "OK");
    const auto& page = a.data().as_object();
    EXPECT_EQ(page.at("total").to_number<std::int64_t>(), c.total);
    const auto& items = page.at("data").as_array();
    if (c.total > 0) {
      EXPECT_EQ(text(items.at(0).at("email")), c.firstEmail);
    }
  }
  // A page size of 500 is cut to 200.
  auto big = as(admin, "GET", "/api/v1/admin/email/mailboxes?per_page=500&sort=id");
  EXPECT_EQ(big.data().at("per_page").to_number<std::int64_t>(), 200);
  // Sorted by id the row inserted last comes last. It has no customer, so first and last name are
  // empty and the blank that joins them is what remains.
  EXPECT_EQ(text(big.data().at("data").as_array().back().at("customer_name")), " ");

  auto denied = as(noMail.token, "GET", "/api/v1/email/mailboxes");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.error(), "permission_denied");

  // The page's addresses go to the gateway in one call; the rows follow. Every list above
  // refreshes in the background, so wait for the whole page's call, not the first one.
  std::int64_t used = 0;
  bool wholePage = false;
  eventually([&] {
    used = countRows("SELECT used_mb FROM mailboxes WHERE email = 'alpha@one.example'");
    // The usage calls of the smaller lists carry fewer addresses, so the test looks for one with
    // four. wholePage stays true once such a call has been seen, while used is read afresh on each
    // try.
    for (const auto& u : agent->requests("POST", "/api/v1/email/mailboxes/usage"))
      wholePage = wholePage || u.json().at("emails").as_array().size() == 4u;
    return used != 0 && wholePage;
  });
  EXPECT_GT(used, 0);
  EXPECT_TRUE(wholePage);
  // Lists are reads: the refreshed used space leaves updated_at as it was.
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes WHERE updated_at <> '2020-01-01T00:00:00Z'"), 0);
}

}  // namespace
}  // namespace hd::test::email
