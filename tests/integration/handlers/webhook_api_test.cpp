// The webhook endpoint routes through the route table: ownership, validation, the secret
// shown once, the delivery log and the test event.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/crypto.hpp"
#include "integration/access/access_fixture.hpp"
#include "integration/services/hook_receiver.hpp"
#include "models/panel.hpp"
#include "support/eventually.hpp"

namespace hd::test::access {
namespace {

using namespace std::chrono_literals;

// Drives the webhook routes as administrator, reseller and customer, and holds each answer against
// what the database then contains. Every test starts with emptied endpoint and delivery tables and
// three new accounts. Requests go through callAs with a token for the acting user; row() and the
// counts read the tables directly, so an answer that claims success is not taken at its word.
// Delivery rows come from addDeliveries, which bypasses the API, or from the last test, where the
// server sends to a receiver on loopback.
class WebhookAPI : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so without this check the
    // lines below would still run.
    if (IsSkipped()) return;
    // Ids restart with the emptied tables, so a test that creates one endpoint can use 999 as an
    // id that does not exist.
    ASSERT_TRUE(db().exec("TRUNCATE webhook_endpoints, webhook_deliveries RESTART IDENTITY"));
    admin = addUser("admin");
    resellerA = addUser("reseller");
    resellerB = addUser("reseller");
  }

  // Hands back the answer unchecked, so refusals and successes can both be examined by the caller.
  Answer create(const models::User& u, const std::string& body) {
    return callAs(tokenFor(u), "POST", "/api/v1/auth/webhooks", body);
  }
  // Pastes url and events into the body as they are: events must be a JSON array in text form, and
  // url must need no escaping. A failed creation is recorded but does not stop the test; the
  // caller then gets 0.
  std::uint64_t createOK(const models::User& u, const std::string& url, const std::string& events = R"(["*"])") {
    auto a = create(u, R"({"url":")" + url + R"(","events":)" + events + "}");
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? a.data().at("id").to_number<std::uint64_t>() : 0;
  }
  // For ids known to exist: value() is taken without looking first whether the lookup succeeded.
  models::WebhookEndpoint row(std::uint64_t id) { return db().find<models::WebhookEndpoint>(id).value(); }
  // Makes rows that can be told apart by their status: n = 3 gives 200, 201 and 202, the highest
  // being the newest.
  void addDeliveries(std::uint64_t endpointID, int n) {
    for (int i = 0; i < n; ++i) {
      models::WebhookDelivery d;
      d.EndpointID = endpointID;
      d.Event = "site.created";
      d.StatusCode = 200 + i;
      // The loop takes far less than a second, so the added seconds, not the clock, settle the
      // order by time.
      d.CreatedAt = std::chrono::system_clock::now() + std::chrono::seconds(i);
      ASSERT_TRUE(db().insert(d));
    }
  }

  // Two resellers, so that one can try to reach what the other owns.
  models::User admin, resellerA, resellerB;
};

// The whole form of a refusal: null data, the text in error and an empty message. The object check
// is fatal because the lines after it look inside the body; it ends this helper, not the calling
// test.
void expectRefusal(const Answer& a, int status, const std::string& error) {
  EXPECT_EQ(a.status, status) << a.raw;
  ASSERT_TRUE(a.body.is_object()) << "not a JSON object: " << a.raw;
  EXPECT_TRUE(a.data().is_null()) << a.raw;
  EXPECT_EQ(a.error(), error);
  EXPECT_EQ(a.message(), "");
}

// No endpoint exists here and "{}" is no valid creation body, so a 403 on each route shows that
// the role is judged before the id or the body.
TEST_F(WebhookAPI, CustomersAreRefusedOnEveryRoute) {
  auto token = tokenFor(addUser("customer"));
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/auth/webhooks"},         {"POST", "/api/v1/auth/webhooks"},
      {"PUT", "/api/v1/auth/webhooks/1"},       {"DELETE", "/api/v1/auth/webhooks/1"},
      {"GET", "/api/v1/auth/webhooks/events"},  {"GET", "/api/v1/auth/webhooks/1/deliveries"},
      {"POST", "/api/v1/auth/webhooks/1/test"},
  };
  for (const auto& [method, path] : routes) {
    auto a = callAs(token, method, path, "{}");
    EXPECT_EQ(a.status, 403) << method << " " << path;
    EXPECT_EQ(a.error(), "insufficient permissions");
  }
}

TEST_F(WebhookAPI, CreateShowsTheSecretOnceAndListsOwnEndpointsOnly) {
  auto made = create(admin, R"({"url":"https://hooks.example.com/in","events":["*","site.created"]})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.error(), "<null>");
  EXPECT_EQ(made.message(), "Webhook erstellt");
  const auto& d = made.data().as_object();
  std::string secret(d.at("secret").as_string());
  // 64 lowercase hex digits, which is 32 bytes at two digits each.
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The list comes back joined by commas in the order sent; "*" does not swallow the names beside
  // it.
  EXPECT_EQ(d.at("events"), "*,site.created");
  EXPECT_EQ(d.at("active"), true);
  EXPECT_EQ(d.at("user_id").to_number<std::uint64_t>(), admin.ID);
  EXPECT_FALSE(d.contains("last_error"));
  auto stored = row(d.at("id").to_number<std::uint64_t>());
  // The row must not hold the shown text, and decrypting it must give that text back. The first
  // check alone would pass for any other string.
  EXPECT_NE(stored.Secret, secret);
  EXPECT_EQ(crypto::Decrypt(w->encKey, stored.Secret).value(), secret);

  // Defaults and edge values of the body.
  auto inactive = create(admin, R"({"url":"http://a.example","events":[],"active":false})");
  ASSERT_EQ(inactive.status, 201) << inactive.raw;
  // An empty list is accepted on creation, while an update treats it as not given.
  EXPECT_EQ(inactive.data().at("events"), "");
  EXPECT_EQ(inactive.data().at("active"), false);
  // The name is sent twice on purpose: the listing below shows that duplicates are kept.
  createOK(resellerA, "https://b.example/hook", R"(["site.created","site.created"])");

  auto list = callAs(tokenFor(admin), "GET", "/api/v1/auth/webhooks");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.message(), "");
  const auto& items = list.data().as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("url"), "http://a.example");  // newest first
  for (const auto& it : items) EXPECT_FALSE(it.as_object().contains("secret"));
  auto other = callAs(tokenFor(resellerA), "GET", "/api/v1/auth/webhooks");
  ASSERT_EQ(other.data().as_array().size(), 1u);
  EXPECT_EQ(other.data().as_array()[0].at("events"), "site.created,site.created");
  // Someone without endpoints gets an empty array, not null: as_array() throws on any other kind
  // of value.
  EXPECT_EQ(callAs(tokenFor(resellerB), "GET", "/api/v1/auth/webhooks").data().as_array().size(), 0u);
}

// The scheme and event cases use the administrator and the internal addresses a reseller, so each
// body has one reason to be refused. "webhook.test" is refused as a subscription although the
// server sends an event of that name.
TEST_F(WebhookAPI, CreateRefusals) {
  const std::string badScheme = "Ungültige URL — muss mit http:// oder https:// beginnen";
  const std::string internal = "Ungültige URL — interne Adressen sind nicht erlaubt";
  struct Case {
    const models::User* who;
    std::string body, error;
  } cases[] = {
      {&admin, R"({"url":"example.com/hook","events":["*"]})", badScheme},
      {&admin, R"({"url":"ftp://example.com/","events":["*"]})", badScheme},
      {&admin, R"({"url":"https://example.com","events":["Site.Created"]})", "Unbekanntes Event: Site.Created"},
      {&admin, R"({"url":"https://example.com","events":["site.created","webhook.test"]})", "Unbekanntes Event: webhook.test"},
      {&resellerA, R"({"url":"http://127.0.0.1:8080/","events":["*"]})", internal},
      {&resellerA, R"({"url":"http://10.1.2.3/","events":["*"]})", internal},
      {&resellerA, R"({"url":"https://[::1]/","events":["*"]})", internal},
      {&resellerA, R"({"url":"http://169.254.169.254/latest","events":["*"]})", internal},
  };
  for (const auto& tc : cases) expectRefusal(create(*tc.who, tc.body), 400, tc.error);
  // Binding failures carry the binding's text.
  for (const std::string body : {"", "{bad", R"({"events":["*"]})", R"({"url":"","events":["*"]})",
                                 R"({"url":"https://example.com"})", R"({"url":"https://example.com","events":null})",
                                 R"({"url":"https://example.com","events":"*"})"}) {
    // An events value of null or a plain string is refused here, unlike the empty list accepted in
    // the test above.
    auto a = create(admin, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_NE(a.error(), "<null>") << body;
    EXPECT_EQ(a.message(), "") << body;
  }
  // No refused body left a row. This has to be counted before the creation below adds one.
  EXPECT_EQ(db().count<models::WebhookEndpoint>().value(), 0);
  // Administrators may target internal addresses.
  EXPECT_NE(createOK(admin, "http://127.0.0.1:8080/"), 0u);
}

TEST_F(WebhookAPI, UpdateWritesOnlyWhatIsGiven) {
  auto id = createOK(resellerA, "https://a.example/hook", R"(["site.created"])");
  auto token = tokenFor(resellerA);
  auto path = "/api/v1/auth/webhooks/" + std::to_string(id);
  // Taken before the first PUT, to compare the time stamp and the secret with later.
  auto before = row(id);
  // An empty url or events list counts as not given, so alone it is no change at all. The scheme
  // refusal is shorter here than on creation.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{}", 400, "Keine Änderungen angegeben"},
      {R"({"events":[]})", 400, "Keine Änderungen angegeben"},
      {R"({"url":""})", 400, "Keine Änderungen angegeben"},
      {R"({"url":"ftp://a.example"})", 400, "Ungültige URL"},
      {R"({"url":"http://192.168.0.10/"})", 400, "Ungültige URL — interne Adressen sind nicht erlaubt"},
      {R"({"events":["nope"]})", 400, "Unbekanntes Event: nope"},
  };
  for (const auto& tc : cases) expectRefusal(callAs(token, "PUT", path, tc.body), tc.status, tc.error);
  // An unchanged time stamp shows that the refused updates did not even rewrite the row with its
  // old values.
  EXPECT_EQ(row(id).UpdatedAt, before.UpdatedAt);

  // false is a given value, unlike "" and [] above, and it must leave the url alone.
  auto off = callAs(token, "PUT", path, R"({"active":false})");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.message(), "Webhook aktualisiert");
  EXPECT_EQ(off.data().at("active"), false);
  EXPECT_EQ(off.data().at("url"), "https://a.example/hook");
  auto changed = callAs(token, "PUT", path, R"({"url":"https://b.example/x","events":["*","ftp.created"]})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.data().at("events"), "*,ftp.created");
  EXPECT_FALSE(changed.data().as_object().contains("secret"));
  auto after = row(id);
  EXPECT_EQ(after.URL, "https://b.example/x");
  // A new url keeps the secret, so a receiver can go on checking signatures with the one it was
  // given.
  EXPECT_EQ(after.Secret, before.Secret);
  EXPECT_EQ(after.UserID, resellerA.ID);
}

TEST_F(WebhookAPI, ForeignAndMissingEndpointsAre404BeforeTheBody) {
  auto id = createOK(resellerA, "https://a.example/hook");
  addDeliveries(id, 1);
  auto tokenB = tokenFor(resellerB);
  auto base = "/api/v1/auth/webhooks/" + std::to_string(id);
  // Broken JSON and a bad scheme would each be a 400 for the owner. The 404 shows that ownership
  // is settled first, with the same answer as for an id that does not exist.
  expectRefusal(callAs(tokenB, "PUT", base, "{bad json"), 404, "Webhook nicht gefunden");
  expectRefusal(callAs(tokenB, "PUT", base, R"({"url":"ftp://x"})"), 404, "Webhook nicht gefunden");
  expectRefusal(callAs(tokenB, "DELETE", base), 404, "Webhook nicht gefunden");
  expectRefusal(callAs(tokenB, "GET", base + "/deliveries"), 404, "Webhook nicht gefunden");
  expectRefusal(callAs(tokenB, "POST", base + "/test"), 404, "Webhook nicht gefunden");
  auto tokenA = tokenFor(resellerA);
  expectRefusal(callAs(tokenA, "PUT", "/api/v1/auth/webhooks/999", "{bad"), 404, "Webhook nicht gefunden");
  // The largest unsigned 64-bit number still parses as an id and is merely not found; "abc" and
  // "-1" do not parse and get 400.
  expectRefusal(callAs(tokenA, "PUT", "/api/v1/auth/webhooks/18446744073709551615", "{}"), 404, "Webhook nicht gefunden");
  expectRefusal(callAs(tokenA, "PUT", "/api/v1/auth/webhooks/abc", "{}"), 400, "Ungültige ID");
  expectRefusal(callAs(tokenA, "DELETE", "/api/v1/auth/webhooks/-1"), 400, "Ungültige ID");
  // Reading the row also proves that the other reseller's DELETE removed nothing.
  EXPECT_EQ(row(id).URL, "https://a.example/hook");

  auto del = callAs(tokenA, "DELETE", base);
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_TRUE(del.data().is_null());
  EXPECT_EQ(del.message(), "Webhook gelöscht");
  EXPECT_EQ(db().count<models::WebhookEndpoint>().value(), 0);
  // The delivery added at the start goes with its endpoint.
  EXPECT_EQ(db().count<models::WebhookDelivery>().value(), 0);
}

TEST_F(WebhookAPI, EventNamesAndTheDeliveryLogPages) {
  auto events = callAs(tokenFor(resellerA), "GET", "/api/v1/auth/webhooks/events");
  ASSERT_EQ(events.status, 200);
  // Compared as text, so the order counts too. Neither "*" nor "webhook.test" is offered.
  EXPECT_EQ(boost::json::serialize(events.data()),
            R"(["site.created","site.deleted","site.enabled","site.disabled","subscription.created",)"
            R"("subscription.expired","subscription.suspended","backup.completed","backup.failed","domain.created",)"
            R"("domain.deleted","ssl.renewed","ssl.failed","customer.created","customer.deleted",)"
            R"("customer.suspended","database.created","database.deleted","email.created","ftp.created"])");
  EXPECT_EQ(events.message(), "");

  auto id = createOK(admin, "https://a.example/hook");
  auto token = tokenFor(admin);
  auto path = "/api/v1/auth/webhooks/" + std::to_string(id) + "/deliveries";
  auto empty = callAs(token, "GET", path);
  ASSERT_EQ(empty.status, 200);
  // An empty log has zero pages but still reports page 1. Comparing the raw text also fixes the
  // order of the keys and the default page size.
  EXPECT_EQ(empty.raw, R"({"data":[],"total":0,"page":1,"per_page":25,"total_pages":0})");

  addDeliveries(id, 3);
  // Three rows at two a page make two pages, and the second holds one row.
  auto second = callAs(token, "GET", path + "?per_page=2&page=2");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.obj().at("total"), 3);
  EXPECT_EQ(second.obj().at("total_pages"), 2);
  ASSERT_EQ(second.data().as_array().size(), 1u);
  EXPECT_EQ(second.data().as_array()[0].at("status_code"), 200);  // the oldest last
  const auto& item = second.data().as_array()[0].as_object();
  for (auto k : {"id", "endpoint_id", "event", "payload", "status_code", "response", "success", "duration_ms", "created_at"})
    EXPECT_TRUE(item.contains(k)) << k;
  // Values out of range are adjusted, not refused: 500 comes down to 200 and page 0 becomes 1.
  auto first = callAs(token, "GET", path + "?per_page=500&page=0");
  EXPECT_EQ(first.obj().at("per_page"), 200);
  EXPECT_EQ(first.obj().at("page"), 1);
  EXPECT_EQ(first.data().as_array()[0].at("status_code"), 202);  // newest first
  EXPECT_EQ(callAs(token, "GET", path + "?page=abc").obj().at("page"), 1);
}

TEST_F(WebhookAPI, TestEventReachesTheNamedEndpointSigned) {
  test::HookReceiver rx;
  ASSERT_TRUE(rx.ok());
  // Neither subscribed to anything nor active: the test still goes to this endpoint alone.
  auto made = create(admin, R"({"url":")" + rx.url() + R"(","events":["site.created"],"active":false})");
  ASSERT_EQ(made.status, 201) << made.raw;
  std::string secret(made.data().at("secret").as_string());
  auto id = made.data().at("id").to_number<std::uint64_t>();
  // Active and subscribed to everything on the same receiver: if the test event went out to all
  // subscribers, it would show up as a hit on "/other".
  createOK(admin, rx.url("/other"), R"(["*"])");

  auto sent = callAs(tokenFor(admin), "POST", "/api/v1/auth/webhooks/" + std::to_string(id) + "/test");
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_TRUE(sent.data().is_null());
  EXPECT_EQ(sent.message(), "Test-Event gesendet");

  auto hits = rx.waitForHits(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].target, "/hook");
  EXPECT_EQ(hits[0].header("X-Webhook-Event"), "webhook.test");
  // The signature covers the body bytes exactly as received. Its key is the secret's hex text as
  // shown at creation, not the bytes those digits stand for.
  EXPECT_EQ(hits[0].header("X-Webhook-Signature"), "sha256=" + crypto::hexEncode(crypto::hmacSHA256(secret, hits[0].body)));
  auto body = boost::json::parse(hits[0].body).as_object();
  EXPECT_EQ(body.at("event"), "webhook.test");
  EXPECT_EQ(body.at("data").at("message"), "This is a test event from tolvar");
  // The receiver can see the request before the delivery row is written, so the row is polled for.
  eventually([&] { return db().count<models::WebhookDelivery>().value() != 0; });
  auto rows = db().list<models::WebhookDelivery>().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EndpointID, id);
  EXPECT_TRUE(rows[0].Success);

  // A reseller cannot even register a loopback receiver.
  expectRefusal(create(resellerA, R"({"url":")" + rx.url() + R"(","events":["*"]})"), 400,
                "Ungültige URL — interne Adressen sind nicht erlaubt");
}

}  // namespace
}  // namespace hd::test::access
