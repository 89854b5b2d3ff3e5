// Spam settings, DKIM records and the administrators' mail-server relay through the route
// table: defaults, whole-set replacement, the gateway found by role, the answers without
// "data", and which server each relay route reaches.
#include <gtest/gtest.h>

#include "integration/handlers/email/email_fixture.hpp"

namespace hd::test::email {
namespace {

// Counts the recorded requests whose method and path both match exactly. The tests use it to show
// that a route reached an agent once, or not at all. The record grows until clearRequests(), so a
// test that compares totals clears it first.
std::size_t callsTo(const fake::FakeAgent& a, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : a.requests())
    if (r.method == method && r.path == path) ++n;
  return n;
}

// Tests here take their tenant from permitted(), because the customer routes answer 403 without
// the package flag, as CustomerRefusals shows with a tenant from a bare addTenant().
class SpamSettings : public MailTest {
 protected:
  // Switches on the package permission that the customer's spam routes ask for. Calling it twice
  // gives two customers with the same right, so a refusal between them comes from ownership.
  Tenant permitted() {
    return addTenant(1, [](models::Package& p) { p.PermManageSpamFilter = true; });
  }
};

TEST_F(SpamSettings, DefaultsWholeSetReplacementAndGatewayPush) {
  auto t = permitted();
  auto id = addDomain(t.customer.ID, "shop.example");
  auto path = fmt::format("/api/v1/email/spam-settings/{}", id);

  // No row exists yet, so the answer is built from defaults. Its id of 0 marks it as unsaved;
  // after the PUT below the id is no longer 0.
  auto def = as(t.token, "GET", path);
  ASSERT_EQ(def.status, 200) << def.raw;
  EXPECT_EQ(def.message(), "");
  const auto& d = def.data().as_object();
  EXPECT_EQ(d.at("id").to_number<std::int64_t>(), 0);
  EXPECT_EQ(d.at("reject_threshold").to_number<double>(), 15);
  EXPECT_EQ(d.at("greylist_threshold").to_number<double>(), 4);
  EXPECT_EQ(d.at("add_header_threshold").to_number<double>(), 6);
  EXPECT_TRUE(d.at("greylist_enabled").as_bool());
  EXPECT_FALSE(d.at("upstream_antispam").as_bool());
  EXPECT_EQ(text(d.at("domain_name")), "shop.example");

  // {} stores zeros and false, not the column defaults, and the gateway gets the same.
  auto put = as(t.token, "PUT", path, "{}");
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.message(), "Spam-Einstellungen gespeichert");
  auto after = as(t.token, "GET", path);
  const auto& a = after.data().as_object();
  EXPECT_EQ(a.at("reject_threshold").to_number<double>(), 0);
  EXPECT_FALSE(a.at("greylist_enabled").as_bool());
  EXPECT_NE(a.at("id").to_number<std::int64_t>(), 0);
  auto reqs = agent->requests();
  ASSERT_FALSE(reqs.empty());
  // back() is the push only because the GET after the PUT sends the agent nothing. If reading ever
  // called the gateway, this would look at the wrong request.
  auto pushed = reqs.back().json().as_object();
  EXPECT_EQ(text(pushed.at("domain")), "shop.example");
  EXPECT_EQ(pushed.at("reject_threshold").to_number<double>(), 0);
  EXPECT_FALSE(pushed.at("greylist_enabled").as_bool());

  // Keys without regard to case; a negative threshold is accepted.
  ASSERT_EQ(as(adminToken(), "PUT", fmt::format("/api/v1/admin/email/spam-settings/{}", id),
               R"({"Reject_Threshold": -2, "greylist_enabled": true, "whitelist_senders": "a@x.example,b@y.example"})")
                .status,
            200);
  // The customer's route reads back what the administrator's route wrote: both work on one row per
  // domain. The count of 1 below shows that a second PUT replaces the row instead of adding
  // another.
  auto got = as(t.token, "GET", path);
  const auto& b = got.data().as_object();
  EXPECT_EQ(b.at("reject_threshold").to_number<double>(), -2);
  EXPECT_EQ(text(b.at("whitelist_senders")), "a@x.example,b@y.example");
  EXPECT_EQ(countRows("SELECT count(*) FROM domain_spam_settings"), 1);

  // Line breaks would reach the gateway's filter configuration.
  auto bad = as(t.token, "PUT", path, R"({"blacklist_senders": "a@x.example\nreject all"})");
  // Inside the raw string \n is a JSON escape, so the body is valid JSON and the parsed list holds
  // a real line break. The 400 is therefore the list check's answer, not the parser's.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid sender list");
  EXPECT_EQ(bad.message(), "");

  auto del = as(t.token, "DELETE", path);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.message(), "Spam-Einstellungen entfernt");
  // No row left: the gateway is still asked to drop its copy.
  agent->clearRequests();
  EXPECT_EQ(as(t.token, "DELETE", path).status, 200);
  // The agent's path names the domain, not its id. The record was cleared just before, so the one
  // call belongs to the second DELETE, which found no row.
  EXPECT_EQ(callsTo(*agent, "DELETE", "/api/v1/mail/spam-settings/shop.example"), 1u);

  // Without a gateway the row is still saved.
  setServer(1, "web");
  // With the role "web", server 1 no longer serves as the gateway. The count of 1 is a new row,
  // since the deletes above left none.
  EXPECT_EQ(as(t.token, "PUT", path, R"({"reject_threshold": 9})").status, 200);
  EXPECT_EQ(countRows("SELECT count(*) FROM domain_spam_settings"), 1);
}

// The lists and thresholds go to the shared gateway: only senders and finite scores within
// ±1000 reach it; the stored and pushed list is the entries joined by ",".
TEST_F(SpamSettings, SenderListsAndThresholdsTheGatewayCanTake) {
  auto t = permitted();
  auto id = addDomain(t.customer.ID, "shop.example");
  const auto path = fmt::format("/api/v1/email/spam-settings/{}", id);
  std::string thousand, tooMany;
  // The conditional picks the string to append to: u0 to u999 go into thousand, u1000 alone into
  // tooMany. Once the next line has put thousand in front, tooMany holds 1001 entries, so the two
  // lists lie on either side of the limit. Each entry ends in a comma, so the accepted list also
  // has an empty last entry.
  for (int i = 0; i < 1001; ++i) (i < 1000 ? thousand : tooMany) += fmt::format("u{}@x.example,", i);
  tooMany = thousand + tooMany;
  // A row with an error expects a refusal and ignores stored. For a saved row, a null stored
  // checks just the status and the push, while "" demands that the whitelist comes back empty.
  struct Case {
    const char* name;
    boost::json::object body;
    const char* error;     // nullptr: saved
    const char* stored;    // the whitelist as stored and pushed, for a saved row
  };
  const Case cases[] = {
      {"quote", {{"whitelist_senders", "a@x.example\",\"b"}}, "invalid sender list", nullptr},
      {"brace", {{"blacklist_senders", "a@x.example}"}}, "invalid sender list", nullptr},
      {"semicolon", {{"blacklist_senders", "a@x.example;reject"}}, "invalid sender list", nullptr},
      {"hash", {{"whitelist_senders", "#a@x.example"}}, "invalid sender list", nullptr},
      {"line-separator", {{"whitelist_senders", "a@x.example\u2028b@y.example"}}, "invalid sender list", nullptr},
      {"no-domain-rule", {{"whitelist_senders", "a@localhost"}}, "invalid sender list", nullptr},
      {"wildcard-elsewhere", {{"whitelist_senders", "a*@x.example"}}, "invalid sender list", nullptr},
      {"too-many", {{"whitelist_senders", tooMany}}, "invalid sender list", nullptr},
      {"huge", {{"whitelist_senders", std::string(1 << 20, 'a')}}, "invalid sender list", nullptr},
      // A blank or line break inside an entry: the gateway's boundary refuses it, so does the route.
      {"line-break-in-domain", {{"blacklist_senders", "*@\nexample.org"}}, "invalid sender list", nullptr},
      {"tab-in-domain", {{"blacklist_senders", "@\texample.org"}}, "invalid sender list", nullptr},
      {"blank-in-address", {{"whitelist_senders", "a@ example.org"}}, "invalid sender list", nullptr},
      {"threshold-huge", {{"reject_threshold", 1e308}}, "invalid threshold", nullptr},
      {"threshold-negative-huge", {{"add_header_threshold", -1e308}}, "invalid threshold", nullptr},
      {"threshold-over", {{"greylist_threshold", 1000.5}}, "invalid threshold", nullptr},
      // Controls.
      {"forms", {{"whitelist_senders", " a@x.example , @y.example,*@z.example ,"}, {"reject_threshold", -1000}},
       nullptr, "a@x.example,@y.example,*@z.example"},
      {"thousand", {{"whitelist_senders", thousand}, {"greylist_threshold", 1000}}, nullptr, nullptr},
      {"empty", {{"whitelist_senders", ""}}, nullptr, ""},
      // Honest lists: an international domain goes as senders arrive, in its ASCII form.
      {"international", {{"whitelist_senders", "*@m\u00fcller.example, info@b\u00fccher.example"}}, nullptr,
       "*@xn--mller-kva.example,info@xn--bcher-kva.example"},
      {"mixed-case", {{"whitelist_senders", "News.Letter+de@Shop.Example,@Example.ORG"}}, nullptr,
       "News.Letter+de@Shop.Example,@Example.ORG"},
  };
  for (const auto& k : cases) {
    // Cleared for each row, so that the count below covers this row's PUT and not an earlier one.
    agent->clearRequests();
    // Serializing escapes quotes and line breaks, so each odd character arrives as data in valid
    // JSON and meets the list check.
    auto a = as(t.token, "PUT", path, boost::json::serialize(k.body));
    const auto pushed = callsTo(*agent, "PUT", "/api/v1/mail/spam-settings");
    if (k.error) {
      // The raw answer is cut to 200 characters because a row can send a list of a megabyte, which
      // would flood the failure output if the answer repeated it.
      EXPECT_EQ(a.status, 400) << k.name << " " << a.raw.substr(0, 200);
      EXPECT_EQ(a.error(), k.error) << k.name;
      // The check has to come before the gateway call: a refused set must not have reached the
      // gateway, even though the caller gets a 400.
      EXPECT_EQ(pushed, 0u) << k.name;
      continue;
    }
    EXPECT_EQ(a.status, 200) << k.name << " " << a.raw.substr(0, 200);
    ASSERT_EQ(pushed, 1u) << k.name;
    if (k.stored) {
      EXPECT_EQ(text(as(t.token, "GET", path).data().at("whitelist_senders")), k.stored) << k.name;
      // The GET in the line before sends the agent nothing, so the last request is still this
      // row's push. Stored and pushed lists are compared with the same text, so the two cannot
      // drift apart.
      EXPECT_EQ(text(agent->requests().back().json().at("whitelist_senders")), k.stored) << k.name;
    }
  }
}

// A set the gateway did not take is not reported saved: nothing is stored and the answer says
// so; a removal the gateway refused keeps the row. A gateway that holds no copy is no failure.
TEST_F(SpamSettings, PushFailureIsAnsweredAndNothingStored) {
  auto t = permitted();
  auto id = addDomain(t.customer.ID, "shop.example");
  const auto path = fmt::format("/api/v1/email/spam-settings/{}", id);
  // This 9 is the value that must survive the failed push below.
  ASSERT_EQ(as(t.token, "PUT", path, R"({"reject_threshold": 9})").status, 200);

  agent->script("PUT", "/api/v1/mail/spam-settings", fake::Reply::error(500, "rspamd down"));
  // The new set differs from the saved one in two fields, 20 against 9 and a sender against an
  // empty list, so a partial write would show in either.
  auto put = as(t.token, "PUT", path, R"({"reject_threshold": 20, "whitelist_senders": "a@x.example"})");
  EXPECT_EQ(put.status, 502) << put.raw;
  EXPECT_EQ(put.message(), "Spam-Einstellungen konnten nicht übertragen werden");
  // Copied by value, because the Answer is a temporary that ends with this statement and a
  // reference into it could dangle.
  auto got = as(t.token, "GET", path).data().as_object();
  EXPECT_EQ(got.at("reject_threshold").to_number<double>(), 9);
  EXPECT_EQ(text(got.at("whitelist_senders")), "");

  agent->script("DELETE", "/api/v1/mail/spam-settings/shop.example", fake::Reply::error(500, "rspamd down"));
  auto del = as(t.token, "DELETE", path);
  EXPECT_EQ(del.status, 502) << del.raw;
  EXPECT_EQ(del.message(), "Spam-Einstellungen konnten nicht entfernt werden");
  // The row stays so that the removal can be asked for again, which the next DELETE does.
  EXPECT_EQ(countRows("SELECT count(*) FROM domain_spam_settings"), 1);

  agent->script("DELETE", "/api/v1/mail/spam-settings/shop.example", fake::Reply::error(404, "no settings"));
  EXPECT_EQ(as(t.token, "DELETE", path).status, 200);
  EXPECT_EQ(countRows("SELECT count(*) FROM domain_spam_settings"), 0);
}

TEST_F(SpamSettings, CustomerRefusals) {
  auto t = permitted();
  // Each refused tenant fails for one reason. plain owns its domain but lacks the permission,
  // which gives 403; other has the permission but not the domain, which gives 404.
  auto plain = addTenant();
  auto other = permitted();
  auto own = addDomain(t.customer.ID, "shop.example");
  auto plainDomain = addDomain(plain.customer.ID, "plain.example");
  // Drops whatever the setup sent, so that any request recorded from here on would come from a
  // refused route.
  agent->clearRequests();
  struct Case {
    std::string token, method, target;
    int status;
    std::string error;
  };
  // A foreign domain is answered with the same 404 and text as the id 999, which does not exist,
  // so a customer cannot learn from the answer which ids are taken. An administrator's token on
  // the customer route fails earlier, as there is no customer behind it.
  std::vector<Case> cases = {
      {other.token, "GET", fmt::format("/api/v1/email/spam-settings/{}", own), 404, "domain not found"},
      {other.token, "PUT", fmt::format("/api/v1/email/spam-settings/{}", own), 404, "domain not found"},
      {other.token, "DELETE", fmt::format("/api/v1/email/spam-settings/{}", own), 404, "domain not found"},
      {plain.token, "GET", fmt::format("/api/v1/email/spam-settings/{}", plainDomain), 403,
       "spam filter management not permitted"},
      {adminToken(), "GET", fmt::format("/api/v1/email/spam-settings/{}", own), 404, "customer not found"},
      {adminToken(), "GET", "/api/v1/admin/email/spam-settings/999", 404, "domain not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // For the PUT, {} is a set that would be saved if the caller were allowed, so its 404 cannot
    // come from the body.
    auto a = as(c.token, c.method, c.target, "{}");
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.message(), "");
  }
  EXPECT_TRUE(agent->requests().empty());
  // The administrator's route does not ask for the package permission: the domain that gave its
  // owner 403 above is readable here.
  EXPECT_EQ(as(adminToken(), "GET", fmt::format("/api/v1/admin/email/spam-settings/{}", plainDomain)).status, 200);
}

class DKIM : public MailTest {};

TEST_F(DKIM, GenerateAndRecordsWithoutDataOnFailure) {
  auto t = addTenant();
  auto other = addTenant();
  // Stored with a trailing dot on purpose: the answer's domain must come without it, and the
  // record names must end in exactly one.
  auto id = addDomain(t.customer.ID, "shop.example.");

  // The blanks around the selector are trimmed before it is used, so the record name starts with
  // "s2._domainkey".
  auto gen = as(t.token, "POST", fmt::format("/api/v1/domains/{}/dkim/generate", id), R"({"selector": "  s2 "})");
  ASSERT_EQ(gen.status, 201) << gen.raw;
  const auto& g = gen.data().as_object();
  EXPECT_EQ(text(g.at("domain")), "shop.example");
  EXPECT_EQ(text(g.at("selector")), "s2");
  EXPECT_EQ(text(g.at("dkim_name")), "s2._domainkey.shop.example.");

  // The selector the agent returned names the record.
  agent->script("POST", "/api/v1/dkim/generate",
                fake::Reply::data(boost::json::object{{"dns_record", "v=DKIM1; p=X"}, {"selector", "agentsel"},
                                                      {"domain", "shop.example"}}));
  // A body that is not JSON is no error here: the agent is asked with the selector "mail". The
  // record name still follows the "agentsel" of its reply, since a name built from the requested
  // selector would not match the key.
  auto renamed = as(adminToken(), "POST", fmt::format("/api/v1/admin/domains/{}/dkim/generate", id), "not json");
  ASSERT_EQ(renamed.status, 201) << renamed.raw;
  EXPECT_EQ(text(renamed.data().at("dkim_name")), "agentsel._domainkey.shop.example.");
  EXPECT_EQ(text(agent->requests().back().json().at("selector")), "mail");

  auto rec = as(t.token, "GET", fmt::format("/api/v1/domains/{}/dkim/records?selector=s2", id));
  ASSERT_EQ(rec.status, 200) << rec.raw;
  const auto& r = rec.data().as_object();
  EXPECT_EQ(text(r.at("spf_record")), "v=spf1 mx a ~all");
  // The domain without its dot goes into the mail address, the one with the dot into the record
  // names, where DNS reads the dot as the end of a fully qualified name.
  EXPECT_EQ(text(r.at("dmarc_record")), "v=DMARC1; p=quarantine; rua=mailto:dmarc@shop.example; fo=1");
  EXPECT_EQ(text(r.at("spf_name")), "shop.example.");
  EXPECT_EQ(text(r.at("dmarc_name")), "_dmarc.shop.example.");
  EXPECT_TRUE(r.at("dkim_record").is_string());
  // A selector that was not generated is no failure: the answer is still usable for SPF and DMARC,
  // and just dkim_record is null. The s2 record above is a string because this test generated it.
  auto none = as(t.token, "GET", fmt::format("/api/v1/domains/{}/dkim/records?selector=never", id));
  EXPECT_TRUE(none.data().at("dkim_record").is_null());

  agent->clearRequests();
  struct Case {
    std::string token, method, target;
    int status;
    std::string error, message;
  };
  std::vector<Case> cases = {
      {other.token, "GET", fmt::format("/api/v1/domains/{}/dkim/records", id), 404, "domain not found", "Not Found"},
      {other.token, "POST", fmt::format("/api/v1/domains/{}/dkim/generate", id), 404, "domain not found", "Not Found"},
      {t.token, "GET", "/api/v1/domains/abc/dkim/records", 400, "invalid id", "Bad Request"},
      {t.token, "GET", fmt::format("/api/v1/domains/{}/dkim/records?selector=../x", id), 400, "invalid selector",
       "Bad Request"},
      {adminToken(), "GET", fmt::format("/api/v1/domains/{}/dkim/records", id), 404, "customer not found",
       "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The foreign POST carries this selector too and still gets 404, so ownership is settled
    // before the selector could matter.
    auto a = as(c.token, c.method, c.target, R"({"selector": "a/b"})");
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.message(), c.message);
    EXPECT_FALSE(a.obj().contains("data"));
  }
  EXPECT_TRUE(agent->requests().empty());

  agent->script("POST", "/api/v1/dkim/generate", fake::Reply::error(500, "opendkim missing"));
  auto failed = as(t.token, "POST", fmt::format("/api/v1/domains/{}/dkim/generate", id));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.error().starts_with("agent: ")) << failed.raw;
  EXPECT_FALSE(failed.obj().contains("data"));

  setServer(1, "web");
  // The id "abc" gave 400 above and gives 503 here, so the gateway is looked up before the id is
  // parsed.
  auto noGateway = as(t.token, "GET", "/api/v1/domains/abc/dkim/records");
  EXPECT_EQ(noGateway.status, 503);
  EXPECT_EQ(noGateway.error(), "no server configured");
  EXPECT_FALSE(noGateway.obj().contains("data"));
}

class MailRelay : public MailTest {};

TEST_F(MailRelay, EachRouteReachesTheNamedServer) {
  // Each server keeps its own request record, which is how the test tells them apart. Server 1 is
  // the one reached when no server_id is given.
  auto second = addAgentServer(2, "web", "two.example");
  agent->clearRequests();
  struct Case {
    std::string method, target, body, agentMethod, agentPath, message;
  };
  std::vector<Case> cases = {
      {"GET", "/api/v1/admin/mail-config", "", "GET", "/api/v1/mail/config", ""},
      {"PUT", "/api/v1/admin/mail-config", "{}", "PUT", "/api/v1/mail/config", "Mail-Konfiguration gespeichert"},
      {"GET", "/api/v1/admin/mail-queue", "", "GET", "/api/v1/mail/queue", ""},
      {"POST", "/api/v1/admin/mail-queue/flush", "", "POST", "/api/v1/mail/queue/flush", "Mail-Queue wird zugestellt"},
      {"DELETE", "/api/v1/admin/mail-queue", "", "DELETE", "/api/v1/mail/queue", "Alle Queue-Einträge gelöscht"},
  };
  // The record is not cleared between rows. That works because no two rows share both agent method
  // and path; a row that repeated a pair would have to expect 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = as(adminToken(), c.method, c.target + "?server_id=2", c.body);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), c.message);
    EXPECT_EQ(callsTo(*second, c.agentMethod, c.agentPath), 1u);
    auto b = as(adminToken(), c.method, c.target, c.body);
    EXPECT_EQ(b.status, 200) << b.raw;
    // This count also shows that the call meant for server 2 did not land here as well: it would
    // then be 2.
    EXPECT_EQ(callsTo(*agent, c.agentMethod, c.agentPath), 1u);
  }

  agent->clearRequests();
  second->clearRequests();
  // A typo must not act on another server; nothing is called.
  for (std::string sid : {"7", "abc"}) {
    // An id without a server and an id that is no number both end in 502. The default server is
    // used when the parameter is absent, not when it is wrong.
    auto a = as(adminToken(), "POST", "/api/v1/admin/mail-queue/flush?server_id=" + sid);
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.error(), "Server nicht erreichbar");
    EXPECT_EQ(a.message(), "");
  }
  // [1] is valid JSON but not an object, so it is refused before an agent is called.
  auto list = as(adminToken(), "PUT", "/api/v1/admin/mail-config", "[1]");
  EXPECT_EQ(list.status, 400);
  EXPECT_TRUE(agent->requests().empty());
  EXPECT_TRUE(second->requests().empty());

  auto unknown = as(adminToken(), "DELETE", "/api/v1/admin/mail-queue/Q123");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.error(), "Queue-Eintrag konnte nicht gelöscht werden");
  EXPECT_EQ(unknown.raw.find("queue entry"), std::string::npos);  // the agent's text stays in the log

  setServer(1, "web", false);
  setServer(2, "web", false);
  auto none = as(adminToken(), "GET", "/api/v1/admin/mail-queue");
  // With both servers switched off there is none to fall back on, which is answered with 503. The
  // 502 above is for a server that was named but could not be reached.
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.error(), "Kein Agent konfiguriert");
}

}  // namespace
}  // namespace hd::test::email
