// Forwarders and catch-alls through the route table: the caller's own domains, the order of
// agent and row with their undo, and another customer's rows answering like missing ones.
#include <gtest/gtest.h>

#include "integration/handlers/email/email_fixture.hpp"
#include "models/accounts.hpp"

namespace hd::test::email {
namespace {

// Request helpers for forwarders. The catch-all tests derive from this class, because one of them
// compares both kinds of rule.
class Forwarders : public MailTest {
 protected:
  // Serves the customers' and the administrators' route, which differ in `prefix`. customer_id is
  // sent in both cases and stays 0 unless a test names one; on the administrators' route 0 counts
  // as missing.
  Answer create(const std::string& token, const std::string& source, const std::string& dest,
                const std::string& prefix = "/api/v1/email", std::uint64_t customerID = 0) {
    return as(token, "POST", prefix + "/forwarders",
              fmt::format(R"({{"customer_id": {}, "source": "{}", "destination": "{}"}})", customerID, source, dest));
  }
  // Compares the start of the path, so calls with an address after the route are counted as well.
  // Covers the time since the last clearRequests().
  std::size_t agentCalls(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : agent->requests())
      if (r.method == method && r.path.starts_with(prefix)) ++n;
    return n;
  }
};

TEST_F(Forwarders, CustomerCreatesOnOwnDomainsOnlyInLowerCase) {
  auto t = addTenant();
  auto other = addTenant();
  addDomain(t.customer.ID, "shop.example");
  // Has to be the second domain added: the alias further down refers to it as domain_id 2.
  addDomain(other.customer.ID, "victim.example");
  // An imported forwarder of the domain's former owner, stored with capitals.
  ASSERT_TRUE(db().exec("INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) "
                        "VALUES ($1, 'Sales@Shop.Example', 'old@x.example', now(), now())",
                        {other.customer.ID}));
  // Gives server 1 two names of its own. The table below uses both as destinations, one of them
  // also with capitals.
  ASSERT_TRUE(
      db().exec("UPDATE servers SET hostname = 'srv1.hosting.example', mail_hostname = 'mx.hosting.example' WHERE id = 1"));
  agent->clearRequests();

  struct Case {
    std::string source, dest;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"sales@shop.example", "me@x.example", 409, "forwarder already exists"},
      {"a@victim.example", "me@x.example", 404, "domain not found"},
      {"a@VICTIM.example", "me@x.example", 404, "domain not found"},
      {"a@rowless.example", "me@x.example", 404, "domain not found"},
      {"no-at-sign", "me@x.example", 400, "invalid email address"},
      {"a@shop.example", "has blank@x.example", 400, "invalid email address"},
      {std::string(65, 'x') + "@shop.example", "me@x.example", 400, "invalid email address"},
      {".a@shop.example", "me@x.example", 400, "invalid email address"},
      {"a.@shop.example", "me@x.example", 400, "invalid email address"},
      {"a..b@shop.example", "me@x.example", 400, "invalid email address"},
      // Mail to the server's own accounts, or to names that are no public domain.
      {"a@shop.example", "root@localhost", 400, "invalid email address"},
      {"a@shop.example", "www-data@localhost", 400, "invalid email address"},
      {"a@shop.example", "x@127.0.0.1", 400, "invalid email address"},
      {"a@shop.example", "root@srv1.hosting.example", 400, "invalid email address"},
      {"a@shop.example", "root@Srv1.Hosting.Example", 400, "invalid email address"},
      {"a@shop.example", "postmaster@mx.hosting.example", 400, "invalid email address"},
      {"a@shop.example", "x@mailhost", 400, "invalid email address"},
      {"a@shop.example", "x@-", 400, "invalid email address"},
      {"a@shop.example", "x@...", 400, "invalid email address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto a = create(t.token, c.source, c.dest);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
  }
  // Checked once for the whole table: a refusal has to come before any call to the agent.
  EXPECT_TRUE(agent->requests().empty());

  // Source and destination are both written with capitals and both come back folded. A catch-all
  // treats its destination differently and keeps the spelling.
  auto a = create(t.token, "Info@SHOP.example", "Me@X.example");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Weiterleitung erfolgreich angelegt");
  // A reference into `a`, which therefore has to stay unchanged while `d` is in use.
  const auto& d = a.data().as_object();
  EXPECT_EQ(text(d.at("source")), "info@shop.example");
  EXPECT_EQ(text(d.at("destination")), "me@x.example");
  EXPECT_EQ(text(d.at("customer_name")), t.customer.FirstName + " " + t.customer.LastName);
  EXPECT_EQ(d.size(), 7u);
  auto reqs = agent->requests();
  // The log was last cleared before the table, so this one request also shows that the create
  // needs a single call.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(text(reqs[0].json().as_object().at("source")), "info@shop.example");
  ASSERT_EQ(create(t.token, "team@shop.example", "someone@example.org").status, 201);
  EXPECT_EQ(text(agent->requests().back().json().at("destination")), "someone@example.org");

  // One forwarder per source, whoever asks.
  auto again = create(adminToken(), "INFO@shop.example", "y@x.example", "/api/v1/admin/email", t.customer.ID);
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(again.error(), "forwarder already exists");

  // An administrator acting for a customer keeps the rule for another customer's names;
  // names of the customer named, or of no customer, pass.
  ASSERT_TRUE(db().exec("INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name) "
                        "VALUES (2, 0, $1, 'victim-alias.example')",
                        {other.customer.ID}));
  // Four ways to reach a name of the other customer while acting for `t`: the domain itself, other
  // letter case, a subdomain without a row of its own, and an alias.
  for (auto name : {"a@victim.example", "a@Victim.Example", "a@mail.victim.example", "a@victim-alias.example"}) {
    auto foreignName = create(adminToken(), name, "z@x.example", "/api/v1/admin/email", t.customer.ID);
    EXPECT_EQ(foreignName.status, 404) << name;
    EXPECT_EQ(foreignName.error(), "domain not found") << name;
  }
  // A final dot is no address at all: refused before its domain is looked at.
  auto dotted = create(adminToken(), "a@victim.example.", "z@x.example", "/api/v1/admin/email", t.customer.ID);
  EXPECT_EQ(dotted.status, 400) << dotted.raw;
  EXPECT_EQ(dotted.error(), "invalid email address");
  // The first of these differs from the refused creates only in the customer named, the second
  // only in a domain that nobody holds. Together they show that the rule is about a foreign owner,
  // not about administrators or missing rows.
  EXPECT_EQ(create(adminToken(), "a@victim.example", "z@x.example", "/api/v1/admin/email", other.customer.ID).status, 201);
  EXPECT_EQ(create(adminToken(), "a@rowless.example", "z@x.example", "/api/v1/admin/email", t.customer.ID).status, 201);
  // Customer 0 is refused as missing before the owner of the domain matters.
  auto missing = create(adminToken(), "b@victim.example", "z@x.example", "/api/v1/admin/email", 0);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.error(), "customer_id required");
}

// The row comes first: a failed agent call removes it, and a row that cannot be written
// keeps the agent from ever hearing of the forwarder.
TEST_F(Forwarders, AgentFailureKeepsNoRowAndAFailedInsertNeverReachesTheAgent) {
  // Two failures of the same create. In the first the agent answers with an error after the row
  // was written, so the row has to be taken back. In the second the insert itself fails, so there
  // is nothing to undo.
  auto t = addTenant();
  addDomain(t.customer.ID, "shop.example");
  agent->script("POST", "/api/v1/email/forwarders", fake::Reply::error(500, "postfix down"));
  auto a = create(t.token, "a@shop.example", "b@x.example");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent konnte die Weiterleitung nicht anlegen");
  EXPECT_EQ(countRows("SELECT count(*) FROM forwarders"), 0);

  // A trigger that raises an error makes the INSERT fail inside PostgreSQL while lookups in the
  // same table still work, so the handler gets as far as writing the row.
  ASSERT_TRUE(db().exec("CREATE FUNCTION refuse_forwarder() RETURNS trigger AS $$ BEGIN "
                        "RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_forwarder BEFORE INSERT ON forwarders "
                        "FOR EACH ROW EXECUTE FUNCTION refuse_forwarder()"));
  // Drops the POST of the first part; otherwise the count of 0 below would fail on it.
  agent->clearRequests();
  auto b = create(t.token, "a@shop.example", "b@x.example");
  EXPECT_EQ(b.status, 500) << b.raw;
  EXPECT_EQ(agentCalls("POST", "/api/v1/email/forwarders"), 0u);
  // No undo either: a DELETE for a forwarder the agent was not told about would be a call too
  // many.
  EXPECT_EQ(agentCalls("DELETE", "/api/v1/email/forwarders/a@shop.example"), 0u);
  // No entry may be left here, neither by the create that was undone nor by the one that failed.
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  // The trigger is part of the schema and not of the rows, so emptying tables would not remove it,
  // and later tests could not insert a forwarder.
  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_forwarder ON forwarders"));
}

// Three creates that would be allowed but find no mail server, each by a different way: a domain
// with a row, an own subdomain, and an administrator's unknown domain. Status and text differ, but
// in each case no row stays and no agent is called.
TEST_F(Forwarders, NoMailAgentRefusesCustomerAndAdministrator) {
  auto t = addTenant();
  addDomain(t.customer.ID, "shop.example");
  // Makes blog.shop.example a name the customer owns that has no row in domains. domain_id 1 is
  // the domain added just above, as the ids restart for each test.
  ASSERT_TRUE(db().exec("INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
                        "document_root, created_at, updated_at) VALUES (1, 1, 0, $1, 'blog', 'blog.shop.example', "
                        "'/blog', now(), now())",
                        {t.customer.ID}));
  // Server 1 stays active and loses only its mail role, so the refusals come from the role and not
  // from a server that is switched off.
  setServer(1, "web");
  agent->clearRequests();
  // A known domain whose mail server cannot be found.
  auto known = create(t.token, "a@shop.example", "b@x.example");
  EXPECT_EQ(known.status, 500) << known.raw;
  EXPECT_EQ(known.message(), "Server nicht erreichbar");
  // An own name without a domain row and no gateway: nothing would apply the rule.
  auto a = create(t.token, "a@blog.shop.example", "b@x.example");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent konnte die Weiterleitung nicht anlegen");
  EXPECT_EQ(countRows("SELECT count(*) FROM forwarders"), 0);
  // The administrator's forwarder of a domain the panel does not have, with no gateway:
  // refused alike, no row.
  a = create(adminToken(), "a@elsewhere.example", "b@x.example", "/api/v1/admin/email", t.customer.ID);
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.error(), "no mail agent");
  EXPECT_EQ(a.message(), "Agent konnte die Weiterleitung nicht anlegen");
  EXPECT_EQ(countRows("SELECT count(*) FROM forwarders"), 0);
  EXPECT_TRUE(agent->requests().empty());
}

// The two forwarders created first serve the whole test: the search has to pick one and leave out
// the other, and the failed delete has to leave both.
TEST_F(Forwarders, DeleteListAndOtherCustomers) {
  auto t = addTenant();
  auto other = addTenant();
  addDomain(t.customer.ID, "shop.example");
  auto mine = create(t.token, "a@shop.example", "b@x.example");
  ASSERT_EQ(mine.status, 201);
  auto id = mine.data().as_object().at("id").to_number<std::uint64_t>();
  ASSERT_EQ(create(t.token, "c@shop.example", "d@x.example").status, 201);
  agent->clearRequests();

  // The id is a real one. The other customer still gets "forwarder not found", and the agent is
  // not asked.
  auto foreign = as(other.token, "DELETE", fmt::format("/api/v1/email/forwarders/{}", id));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.error(), "forwarder not found");
  EXPECT_TRUE(agent->requests().empty());
  auto none = as(other.token, "GET", "/api/v1/email/forwarders");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.data().as_object().at("total").to_number<std::int64_t>(), 0);

  auto list = as(t.token, "GET", "/api/v1/email/forwarders?search=C%40shop&sort=nope&per_page=500");
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& page = list.data().as_object();
  EXPECT_EQ(page.at("total").to_number<std::int64_t>(), 1);
  EXPECT_EQ(page.at("per_page").to_number<std::int64_t>(), 200);
  EXPECT_EQ(text(page.at("data").as_array()[0].as_object().at("source")), "c@shop.example");

  // The agent refuses: the row stays.
  agent->script("DELETE", "/api/v1/email/forwarders/a@shop.example", fake::Reply::error(500, "busy"));
  // The scripted error answers one request only. The same delete is sent again below and succeeds,
  // which shows that the failed attempt left the forwarder deletable.
  auto refused = as(t.token, "DELETE", fmt::format("/api/v1/email/forwarders/{}", id));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.message(), "Agent konnte die Weiterleitung nicht löschen");
  EXPECT_EQ(countRows("SELECT count(*) FROM forwarders"), 2);
  auto gone = as(t.token, "DELETE", fmt::format("/api/v1/email/forwarders/{}", id));
  EXPECT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(countRows("SELECT count(*) FROM forwarders"), 1);
}

// The reseller sees the forwarders of customers linked to it. The second tenant has no such link,
// and its forwarder must be missing from the list.
TEST_F(Forwarders, ResellerListsItsCustomersOnly) {
  auto resellerUser = addUser("reseller");
  models::Reseller r;
  r.UserID = resellerUser.ID;
  // Inserted before the tenant is added, because the insert fills r.ID and the tenant is linked
  // through it.
  ASSERT_TRUE(db().insert(r));
  auto mine = addTenant(1, {}, r.ID);
  auto other = addTenant();
  addDomain(mine.customer.ID, "mine.example");
  addDomain(other.customer.ID, "other.example");
  ASSERT_EQ(create(mine.token, "a@mine.example", "b@x.example").status, 201);
  ASSERT_EQ(create(other.token, "a@other.example", "b@x.example").status, 201);
  auto list = as(tokenFor(resellerUser), "GET", "/api/v1/reseller/email/forwarders");
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& items = list.data().as_object().at("data").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text(items[0].as_object().at("source")), "a@mine.example");

  // A user with the reseller role but without a resellers row. The answer is 404 and not an empty
  // list.
  auto stranger = addUser("reseller");
  auto none = as(tokenFor(stranger), "GET", "/api/v1/reseller/email/forwarders");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "reseller not found");
  EXPECT_EQ(none.message(), "");
}

// One search text is compared with source, destination and customer name. A forwarder that matches
// in several places, or through a joined row, must still appear once, and one without a customer
// must not be lost.
TEST_F(Forwarders, AdminSearchMatchesEachColumnOnce) {
  auto t = addTenant();
  auto other = addTenant();
  addDomain(t.customer.ID, "shop.example");
  addDomain(other.customer.ID, "zeta.example");
  ASSERT_EQ(create(t.token, "info@shop.example", "owner@mail.example").status, 201);
  ASSERT_EQ(create(t.token, "sales@shop.example", "info@team.example").status, 201);
  ASSERT_EQ(create(other.token, "a@zeta.example", "b@x.example").status, 201);
  // A forwarder whose customer row is gone: listed with an empty name, found by its addresses.
  ASSERT_TRUE(db().exec("INSERT INTO forwarders (subscription_id, customer_id, source, destination, created_at, "
                        "updated_at) VALUES (0, 777777, 'orphan@gone.example', 'keep@x.example', now(), now())"));
  std::string admin = adminToken();

  struct Case {
    std::string search;
    std::vector<std::string> sources;  // in the list's order, oldest first
  };
  // "INFO" is in capitals while the stored addresses are not, so the search has to ignore case.
  // The last case makes sure that a text found nowhere gives an empty page and not the full list.
  std::vector<Case> cases = {
      {"INFO", {"info@shop.example", "sales@shop.example"}},  // source of one, destination of the other
      {"owner@", {"info@shop.example"}},
      {other.customer.LastName, {"a@zeta.example"}},
      {"Erika", {"info@shop.example", "sales@shop.example", "a@zeta.example"}},  // both customers: no row twice
      {"gone.ex", {"orphan@gone.example"}},
      {"keep", {"orphan@gone.example"}},
      {"nowhere", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto a = as(admin, "GET", "/api/v1/admin/email/forwarders?search=" + c.search);
    ASSERT_EQ(a.status, 200) << a.raw;
    const auto& page = a.data().as_object();
    // The total is checked beside the rows because it has to count the same matches: a row counted
    // twice would show here even if the page itself were right.
    EXPECT_EQ(page.at("total").to_number<std::int64_t>(), static_cast<std::int64_t>(c.sources.size()));
    std::vector<std::string> got;
    for (const auto& item : page.at("data").as_array()) {
      got.push_back(text(item.as_object().at("source")));
      if (got.back() == "orphan@gone.example") {
        // The name is first name, a blank and last name. With no customer row both parts are empty
        // and the blank remains.
        EXPECT_EQ(text(item.as_object().at("customer_name")), " ");
      }
    }
    // Compares the order as well as the content, so a repeated row or another sort order fails
    // too.
    EXPECT_EQ(got, c.sources);
  }
}

// Takes over create() from the forwarder tests, which the comparison of foreign addresses needs
// beside its own helper.
class CatchAlls : public Forwarders {
 protected:
  // The same pattern as create(): the prefix picks the route, and customer_id matters on the
  // administrators' one.
  Answer createCatchAll(const std::string& token, const std::string& domain, const std::string& dest,
                        const std::string& prefix = "/api/v1/email", std::uint64_t customerID = 0) {
    return as(token, "POST", prefix + "/catchalls",
              fmt::format(R"({{"customer_id": {}, "domain": "{}", "destination": "{}"}})", customerID, domain, dest));
  }
};

TEST_F(CatchAlls, CreationRulesAndAgentRefusal) {
  auto t = addTenant();
  auto other = addTenant();
  addDomain(t.customer.ID, "shop.example");
  // The second domain of the test, so its id is the 2 used in the alias row below.
  addDomain(other.customer.ID, "victim.example");
  ASSERT_TRUE(db().exec("INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name) "
                        "VALUES (2, 0, $1, 'victim-alias.example')",
                        {other.customer.ID}));
  ASSERT_TRUE(
      db().exec("UPDATE servers SET hostname = 'srv1.hosting.example', mail_hostname = 'mx.hosting.example' WHERE id = 1"));
  agent->clearRequests();

  struct Case {
    std::string domain, dest;
    int status;
    std::string error;
    bool admin = false;  // the administrators' route, for customer t
  };
  // The administrator's cases name customer `t` for a domain of `other`. A final dot is handled
  // differently from the forwarders: "victim.example." is taken for the other customer's domain
  // and answers 404, where an address ending in a dot is refused with 400.
  std::vector<Case> cases = {
      {"victim.example", "me@x.example", 404, "domain not found"},
      {"VICTIM.example", "me@x.example", 404, "domain not found"},
      {"rowless.example", "me@x.example", 404, "domain not found"},
      {"bad domain", "me@x.example", 400, "invalid domain"},
      {"shop.example", "not-an-address", 400, "invalid destination"},
      {"shop.example", "root@localhost", 400, "invalid destination"},
      {"shop.example", "x@127.0.0.1", 400, "invalid destination"},
      {"shop.example", "x@...", 400, "invalid destination"},
      // The managed servers' own names: their mail goes to the servers' own accounts.
      {"shop.example", "root@srv1.hosting.example", 400, "invalid destination"},
      {"shop.example", "root@MX.Hosting.Example", 400, "invalid destination"},
      // An administrator acting for t keeps the rule for another customer's names.
      {"victim.example", "me@x.example", 404, "domain not found", true},
      {"VICTIM.example", "me@x.example", 404, "domain not found", true},
      {"victim.example.", "me@x.example", 404, "domain not found", true},
      {"mail.victim.example", "me@x.example", 404, "domain not found", true},
      {"victim-alias.example", "me@x.example", 404, "domain not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + (c.admin ? " (administrator)" : ""));
    auto a = c.admin ? createCatchAll(adminToken(), c.domain, c.dest, "/api/v1/admin/email", t.customer.ID)
                     : createCatchAll(t.token, c.domain, c.dest);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
  }
  // None of the cases may have reached the agent, whichever route they took.
  EXPECT_TRUE(agent->requests().empty());

  // Answers the next create only. The same domain is then created successfully, which a row left
  // behind by the failure would turn into a 409.
  agent->script("POST", "/api/v1/email/catchalls", fake::Reply::error(500, "busy"));
  auto refused = createCatchAll(t.token, "Shop.example", "me@x.example");
  EXPECT_EQ(refused.status, 502) << refused.raw;
  EXPECT_EQ(refused.message(), "Agent konnte Catch-All nicht anlegen");
  EXPECT_EQ(countRows("SELECT count(*) FROM catch_alls"), 0);

  auto a = createCatchAll(t.token, "Shop.example", "Me@X.example");
  ASSERT_EQ(a.status, 201) << a.raw;
  const auto& d = a.data().as_object();
  EXPECT_EQ(text(d.at("domain")), "shop.example");  // one rule per domain, whatever its case
  // The spelling of the destination is kept, while that of the domain is folded. A forwarder folds
  // both of its addresses.
  EXPECT_EQ(text(d.at("destination")), "Me@X.example");
  // The answer to the create leaves the name empty; the customer's list fills it in.
  EXPECT_EQ(text(d.at("customer_name")), "");
  EXPECT_FALSE(d.contains("updated_at"));
  EXPECT_EQ(text(agent->requests("POST", "/api/v1/email/catchalls").back().json().as_object().at("domain")),
            "shop.example");
  // Letter case makes no second rule, also beside a row stored before rules were folded.
  models::CatchAll legacy;
  // Written past the handler to get a domain in capitals into the table, which a create would have
  // folded. It belongs to `other`, so a match must not depend on the customer.
  legacy.CustomerID = other.customer.ID;
  legacy.Domain = "GONE-A.EXAMPLE";
  legacy.Destination = "old@x.example";
  ASSERT_TRUE(db().insert(legacy));
  // The first three meet the rule created above for shop.example. The last meets the old row, so
  // the stored side has to be folded for the comparison as well as the requested one.
  struct Dup {
    std::string domain;
    int status;
  } dups[] = {{"Shop.example", 409}, {"SHOP.EXAMPLE", 409}, {"shop.example", 409}, {"gone-a.example", 409}};
  for (const auto& c : dups) {
    auto dup = createCatchAll(adminToken(), c.domain, "me@x.example", "/api/v1/admin/email", t.customer.ID);
    EXPECT_EQ(dup.status, c.status) << c.domain;
    EXPECT_EQ(dup.error(), "catch-all already exists") << c.domain;
  }
  // The administrators' controls: a domain of the customer named, and a name no customer
  // holds (the gateway relays it).
  EXPECT_EQ(createCatchAll(adminToken(), "victim.example", "me@x.example", "/api/v1/admin/email", other.customer.ID).status,
            201);
  EXPECT_EQ(createCatchAll(adminToken(), "rowless.example", "me@x.example", "/api/v1/admin/email", t.customer.ID).status,
            201);

  // No mail agent at all: the administrator's rule is refused too, and no row is kept.
  addDomain(t.customer.ID, "nomail.example");
  // The rules created above needed this server's mail role. The domain just added has a row and an
  // owner, so the missing agent is the only thing left to refuse.
  setServer(1, "web");
  auto none = createCatchAll(adminToken(), "nomail.example", "me@x.example", "/api/v1/admin/email", t.customer.ID);
  EXPECT_EQ(none.status, 502) << none.raw;
  EXPECT_EQ(none.error(), "no mail agent");
  EXPECT_EQ(none.message(), "Agent konnte Catch-All nicht anlegen");
  // Filtered by domain because the table holds the rules from earlier in the test.
  EXPECT_EQ(countRows("SELECT count(*) FROM catch_alls WHERE domain = 'nomail.example'"), 0);
}

// In another customer's domain a create answers alike whether the address (or the domain's
// catch-all) exists or not: the domain's owner is asked first. Control: the caller's own
// domain.
TEST_F(CatchAlls, AnotherOwnersAddressesCannotBeToldApart) {
  // Compares pairs of creates in someone else's domains, one for a name that is taken and one for
  // a name that is free. If any part of the answer differed, a customer could find out which
  // addresses others have.
  auto t = addTenant();
  auto other = addTenant();
  addDomain(t.customer.ID, "shop.example");
  addDomain(other.customer.ID, "victim.example");
  // A domain has one catch-all, so the free counterpart to victim.example has to be a second
  // domain of the same owner, without a rule.
  addDomain(other.customer.ID, "quiet.example");
  addMailboxRow(other, "boss@victim.example");
  ASSERT_TRUE(db().exec("INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) "
                        "VALUES ($1, 'sales@victim.example', 'old@x.example', now(), now())",
                        {other.customer.ID}));
  ASSERT_TRUE(db().exec("INSERT INTO catch_alls (customer_id, domain, destination, created_at, updated_at) "
                        "VALUES ($1, 'victim.example', 'old@x.example', now(), now())",
                        {other.customer.ID}));
  enum class Kind { Mailbox, Forwarder, CatchAll };
  // Sends the create that belongs to the kind, always as customer `t`. CatchAll leaves the switch
  // and is handled by the last return, so each path gives an answer.
  auto createOf = [&](Kind kind, const std::string& name) {
    switch (kind) {
      case Kind::Mailbox:
        return createAs(t.token, fmt::format(R"({{"email": "{}", "password": "Secret-Pass-1"}})", name));
      case Kind::Forwarder: return create(t.token, name, "me@x.example");
      case Kind::CatchAll: break;
    }
    return createCatchAll(t.token, name, "me@x.example");
  };
  struct Case {
    Kind kind;
    std::string existing, absent, own;
  };
  const Case cases[] = {
      {Kind::Mailbox, "boss@victim.example", "nobody@victim.example", "info@shop.example"},
      {Kind::Forwarder, "sales@victim.example", "nobody@victim.example", "info@shop.example"},
      {Kind::CatchAll, "victim.example", "quiet.example", "shop.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    auto held = createOf(c.kind, c.existing);
    auto free = createOf(c.kind, c.absent);
    // The 404 is fixed for the taken name; the free one is then compared with it in status, error
    // and message. Comparing alone would also pass if both creates were wrongly accepted.
    EXPECT_EQ(held.status, 404) << held.raw;
    EXPECT_EQ(held.status, free.status);
    EXPECT_EQ(held.error(), free.error());
    EXPECT_EQ(held.message(), free.message());
    // The control: without it the test would pass even if this kind of create answered 404 for
    // everyone.
    auto own = createOf(c.kind, c.own);
    EXPECT_EQ(own.status, 201) << own.raw;
  }
}

// The same row is tried by a stranger, listed by its owner, deleted against a failing agent and at
// last deleted for good.
TEST_F(CatchAlls, ListAndDeleteWithinTheCustomer) {
  auto t = addTenant();
  auto other = addTenant();
  addDomain(t.customer.ID, "shop.example");
  auto a = createCatchAll(t.token, "shop.example", "me@x.example");
  ASSERT_EQ(a.status, 201) << a.raw;
  auto id = a.data().as_object().at("id").to_number<std::uint64_t>();
  // Drops the create's own call, so that the empty log below speaks only about the foreign delete.
  agent->clearRequests();

  auto foreign = as(other.token, "DELETE", fmt::format("/api/v1/email/catchalls/{}", id));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.error(), "not found");
  EXPECT_TRUE(agent->requests().empty());
  auto otherList = as(other.token, "GET", "/api/v1/email/catchalls");
  ASSERT_EQ(otherList.status, 200);
  // The catch-alls come as a plain array, not as a page object with a total as the forwarders do.
  EXPECT_TRUE(otherList.data().as_array().empty());

  auto list = as(t.token, "GET", "/api/v1/email/catchalls");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.data().as_array().size(), 1u);
  EXPECT_EQ(text(list.data().as_array()[0].as_object().at("customer_name")),
            t.customer.FirstName + " " + t.customer.LastName);

  agent->script("DELETE", "/api/v1/email/catchalls/shop.example", fake::Reply::error(500, "busy"));
  // The agent is asked before the row is removed: its error becomes a 502 and the row stays, so
  // the delete can be repeated, as the next request does.
  EXPECT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/email/catchalls/{}", id)).status, 502);
  EXPECT_EQ(countRows("SELECT count(*) FROM catch_alls"), 1);
  auto gone = as(t.token, "DELETE", fmt::format("/api/v1/email/catchalls/{}", id));
  EXPECT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.message(), "Catch-All erfolgreich gelöscht");
  EXPECT_EQ(countRows("SELECT count(*) FROM catch_alls"), 0);
}

}  // namespace
}  // namespace hd::test::email
