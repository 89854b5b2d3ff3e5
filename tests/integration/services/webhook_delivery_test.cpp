// Webhook delivery against loopback receivers: signature, retry, time-out, the answer's
// cap, pruning, and the address rule of non-administrators' endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "integration/services/hook_receiver.hpp"
#include "models/accounts.hpp"
#include "services/delivery_lanes.hpp"
#include "services/webhooks.hpp"
#include "support/db_fixture.hpp"
#include "support/dns_server.hpp"
#include "support/eventually.hpp"

namespace hd::services {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Reply = test::HookReceiver::Reply;

// Seals the secrets in addEndpoint and is also handed to the service. With two different keys the
// service could not open a sealed secret and would sign with the stored text instead, as the /raw
// endpoint below shows.
const crypto::Key kKey = crypto::DeriveKey("webhook-delivery-test");

class WebhookDelivery : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so it has to be checked here before
    // db() is used.
    if (IsSkipped()) return;
    // Ids start again for each test, so users of different tests share ids. State kept in the
    // process by owner id can therefore carry over from one test to the next.
    ASSERT_TRUE(db().exec("TRUNCATE users, webhook_endpoints, webhook_deliveries RESTART IDENTITY"));
    admin = addUser("admin");
    reseller = addUser("reseller");
  }
  // Reset here and not at the end of a test, because a failed ASSERT leaves the test body early
  // and the manual clock would stay installed for the next test.
  void TearDown() override { setClock(nullptr); }

  // The e-mail is built from the role, so two users of one role need their own insert with another
  // address, as the later tests do.
  models::User addUser(const std::string& role) {
    models::User u;
    u.Email = role + "@example.com";
    u.Role = role;
    u.Password = "x";
    EXPECT_TRUE(db().insert(u));
    return u;
  }
  models::WebhookEndpoint addEndpoint(const models::User& owner, const std::string& url, const std::string& events = "*",
                                      const std::string& secret = "", bool active = true) {
    models::WebhookEndpoint ep;
    ep.UserID = owner.ID;
    ep.URL = url;
    ep.Events = events;
    ep.Active = active;
    // An empty secret is stored empty, not sealed, and such an endpoint gets posts without a
    // signature header.
    ep.Secret = secret.empty() ? "" : crypto::Encrypt(kKey, secret).value();
    EXPECT_TRUE(db().insert(ep));
    return ep;
  }
  // Shortens by value: a time-out still at 10 s becomes 3 s and a retry delay still at 2 s becomes
  // 20 ms. A test can set any other value, but asking for exactly 10 s or 2 s gets the short one.
  std::shared_ptr<WebhookService> service(WebhookOptions o = {}) {
    if (o.timeout == 10'000ms) o.timeout = 3s;
    if (o.retryDelay == 2'000ms) o.retryDelay = 20ms;
    return NewWebhookService(db(), kKey, std::move(o));
  }
  // Ordered by id, so index 0 is the oldest delivery and each further deliver() call appends at
  // the end.
  std::vector<models::WebhookDelivery> rows(std::uint64_t endpointID) {
    return db().list<models::WebhookDelivery>(db::where("endpoint_id = $1", endpointID).orderBy("id")).value();
  }
  // Reads the stored row, because the copy a test got from addEndpoint dates from before the
  // delivery that writes LastError.
  models::WebhookEndpoint reload(std::uint64_t id) { return db().find<models::WebhookEndpoint>(id).value(); }

  models::User admin, reseller;
};

TEST_F(WebhookDelivery, SignedPostsToTheMatchingActiveEndpoints) {
  test::HookReceiver rx;
  ASSERT_TRUE(rx.ok());
  // The half second shows two precisions: the payload's timestamp is cut to 08:30:15Z, while the
  // row's CreatedAt must equal the full value.
  auto t = parseRFC3339("2024-06-01T08:30:15.5Z").value();
  setClock(std::make_shared<ManualClock>(t));
  const std::string secret(64, 'a');
  // The blank after the comma is deliberate input: the event list must match with spaces around
  // its entries.
  auto signedEp = addEndpoint(admin, rx.url("/signed"), "site.created, domain.created", secret);
  auto plainEp = addEndpoint(admin, rx.url("/plain"), "*");
  auto rawSecret = addEndpoint(admin, rx.url("/raw"), "*");
  // Written straight to the column, since addEndpoint would seal it.
  ASSERT_TRUE(db().updateColumns<models::WebhookEndpoint>(rawSecret.ID, {{"secret", "not-sealed-secret"}}));
  // Three endpoints that must stay silent, each for one reason: switched off, subscribed to
  // another event, owned by another user. Six endpoints in all therefore give three hits.
  addEndpoint(admin, rx.url("/inactive"), "*", "", false);
  addEndpoint(admin, rx.url("/other"), "domain.created");
  addEndpoint(reseller, rx.url("/foreign"), "*");

  json::object data{{"site_id", 7}, {"domain", "a<b>.example"}};
  service()->emit("site.created", admin.ID, data);
  backgroundPool().waitIdle();  // each delivery runs in its destination's lane

  auto hits = rx.hits();
  ASSERT_EQ(hits.size(), 3u);
  // The order in which the posts arrive is not part of the test, so they are put in a fixed order
  // to let hits[0] to hits[2] be checked by index.
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    auto rank = [](const std::string& t) { return t == "/signed" ? 0 : t == "/plain" ? 1 : 2; };
    return rank(a.target) < rank(b.target);
  });
  std::string body = WebhookPayload("site.created", t, data);
  EXPECT_EQ(body, R"({"event":"site.created","timestamp":"2024-06-01T08:30:15Z","data":{"domain":"a\u003cb\u003e.example","site_id":7}})");
  for (const auto& h : hits) {
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.body, body);
    EXPECT_EQ(h.header("Content-Type"), "application/json");
    EXPECT_EQ(h.header("User-Agent"), "Velmora-Hostdeck-Webhook/1.0");
    EXPECT_EQ(h.header("X-Webhook-Event"), "site.created");
  }
  EXPECT_EQ(hits[0].target, "/signed");
  // The HMAC is taken over the body exactly as sent, with the opened secret as the key and not its
  // sealed form.
  EXPECT_EQ(hits[0].header("X-Webhook-Signature"), "sha256=" + crypto::hexEncode(crypto::hmacSHA256(secret, body)));
  EXPECT_EQ(hits[1].target, "/plain");
  EXPECT_FALSE(hits[1].hasHeader("X-Webhook-Signature"));
  EXPECT_EQ(hits[2].target, "/raw");  // a stored secret that does not open is the key as it stands
  EXPECT_EQ(hits[2].header("X-Webhook-Signature"),
            "sha256=" + crypto::hexEncode(crypto::hmacSHA256("not-sealed-secret", body)));

  auto logged = rows(signedEp.ID);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Event, "site.created");
  EXPECT_EQ(logged[0].Payload, body);
  // 204 is what the receiver answers when a test sets no other reply.
  EXPECT_EQ(logged[0].StatusCode, 204);
  EXPECT_TRUE(logged[0].Success);
  EXPECT_EQ(logged[0].Response, "");
  EXPECT_EQ(logged[0].CreatedAt, t);
  EXPECT_EQ(reload(signedEp.ID).LastError, "");
  EXPECT_EQ(rows(plainEp.ID).size(), 1u);
}

TEST_F(WebhookDelivery, OneRetryWithTheSameBytesAndOneRow) {
  test::HookReceiver rx;
  auto ep = addEndpoint(admin, rx.url(), "*", std::string(64, 'b'));
  // One reply is used up per request: the first attempt gets "first", the retry "second".
  rx.script({{500, "first"}, {500, "second"}});
  setClock(std::make_shared<ManualClock>(parseRFC3339("2024-06-01T08:00:00Z").value()));
  // deliver() works in the calling thread and returns after the last attempt and the row's insert,
  // so unlike emit() it needs no wait before the checks.
  service()->deliver("ftp.created", json::object{{"username", "u1"}}, ep);

  auto hits = rx.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].body, hits[1].body);
  EXPECT_EQ(hits[0].header("X-Webhook-Signature"), hits[1].header("X-Webhook-Signature"));
  auto logged = rows(ep.ID);
  // Both attempts share one row, which holds the last answer: "second", not "first".
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].StatusCode, 500);
  EXPECT_EQ(logged[0].Response, "second");
  EXPECT_FALSE(logged[0].Success);
  EXPECT_EQ(reload(ep.ID).LastError, "HTTP 500: second");

  // A retry that succeeds clears the endpoint's last error.
  rx.script({{503, ""}, {200, "ok"}});
  service()->deliver("ftp.created", json::object{}, ep);
  logged = rows(ep.ID);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].StatusCode, 200);
  EXPECT_TRUE(logged[1].Success);
  EXPECT_EQ(reload(ep.ID).LastError, "");
}

TEST_F(WebhookDelivery, TimeOutAndLongAnswers) {
  test::HookReceiver rx;
  auto ep = addEndpoint(admin, rx.url());
  // The answer comes after 2 s, well past the 300 ms limit set below, so the first attempt and its
  // retry both time out.
  rx.setDefault({200, "", 2s});
  service({.timeout = 300ms, .retryDelay = 10ms})->deliver("site.deleted", json::object{}, ep);
  auto logged = rows(ep.ID);
  ASSERT_EQ(logged.size(), 1u);
  // Status 0 marks a delivery that got no HTTP answer; the reason is then kept in Response.
  EXPECT_EQ(logged[0].StatusCode, 0);
  EXPECT_TRUE(logged[0].Response.starts_with("request failed: ")) << logged[0].Response;
  EXPECT_FALSE(logged[0].Success);
  auto lastError = reload(ep.ID).LastError;
  EXPECT_TRUE(lastError.starts_with("HTTP 0: request failed: ")) << lastError;
  // The endpoint keeps at most 200 bytes of the answer behind the prefix, so with the 8 bytes of
  // "HTTP 0: " the limit here is 208.
  EXPECT_LE(lastError.size(), std::string("HTTP 0: ").size() + 200);

  // Only the first 4096 bytes of an answer are read and kept; that is no failure.
  rx.setDefault({200, std::string(5000, 'x')});
  service()->deliver("site.deleted", json::object{}, ep);
  logged = rows(ep.ID);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[1].Success);
  EXPECT_EQ(logged[1].Response, std::string(4096, 'x'));
  EXPECT_EQ(rx.hits().size(), 3u);  // two timed-out attempts, one answered

  // An answer that is not text still leaves a row.
  rx.setDefault({500, std::string("bad\xff\0bytes", 10)});
  // The reply's length of 10 is given explicitly (3 + 1 + 1 + 5), since a string built from the
  // bare literal would end at the zero byte.
  service({.retryDelay = 1ms})->deliver("site.deleted", json::object{}, ep);
  logged = rows(ep.ID);
  ASSERT_EQ(logged.size(), 3u);
  // The byte 0xFF is not valid UTF-8 and PostgreSQL text cannot hold a zero byte, so each is
  // replaced by U+FFFD (EF BF BD). The literal is split before "bytes" because b is a hex digit
  // and would be read as part of \xBD.
  EXPECT_EQ(logged[2].Response, "bad\xEF\xBF\xBD\xEF\xBF\xBD" "bytes");
}

TEST_F(WebhookDelivery, KeepsTheNewest100RowsPerEndpoint) {
  test::HookReceiver rx;
  auto ep = addEndpoint(admin, rx.url());
  auto other = addEndpoint(admin, rx.url("/other"));
  // Starts exactly at the limit, so a single delivery makes 101 rows and one must go.
  std::vector<models::WebhookDelivery> old(100);
  for (auto& d : old) {
    d.EndpointID = ep.ID;
    d.Event = "site.created";
  }
  ASSERT_TRUE(db().insertAll(old));
  // Shows that rows are counted per endpoint. Counted over the whole table, 102 rows would lose
  // the oldest two, both of them ep's, and ep would be left with 99 instead of 100.
  models::WebhookDelivery foreign;
  foreign.EndpointID = other.ID;
  foreign.Event = "site.created";
  ASSERT_TRUE(db().insert(foreign));

  service()->deliver("site.created", json::object{}, ep);
  auto logged = rows(ep.ID);
  ASSERT_EQ(logged.size(), 100u);
  // insertAll filled in the ids, so old[0] is the row removed and old[1] the oldest one left.
  EXPECT_EQ(logged.front().ID, old[1].ID);  // the oldest is gone
  EXPECT_EQ(logged.back().StatusCode, 204);
  EXPECT_EQ(rows(other.ID).size(), 1u);
}

TEST_F(WebhookDelivery, TenantsReachPublicAddressesOnly) {
  test::HookReceiver rx;
  ASSERT_TRUE(rx.ok());
  auto port = std::to_string(rx.port());
  const char* refused = "request failed: destination address not allowed";
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]", "127.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    auto ep = addEndpoint(reseller, "http://" + host + ":" + port + "/hook");
    service()->deliver("site.created", json::object{}, ep);
    auto logged = rows(ep.ID);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].StatusCode, 0);
    EXPECT_EQ(logged[0].Response, refused);
    EXPECT_EQ(reload(ep.ID).LastError, std::string("HTTP 0: ") + refused);
  }
  // The URLs carry the receiver's own port, so an IPv4 connection that got through would show up
  // here even if its row looked right.
  EXPECT_TRUE(rx.hits().empty());

  // An administrator's endpoint on loopback is delivered.
  auto adminEp = addEndpoint(admin, rx.url());
  service()->deliver("site.created", json::object{}, adminEp);
  EXPECT_EQ(rows(adminEp.ID).at(0).StatusCode, 204);
  EXPECT_EQ(rx.hits().size(), 1u);
}

TEST_F(WebhookDelivery, TenantsDoNotFollowRedirects) {
  // 127.0.0.2 stands for a public host here; 127.0.0.1 stays internal.
  test::HookReceiver inner;
  test::HookReceiver outer("127.0.0.2");
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE(outer.ok());
  outer.setDefault({302, "", 0ms, {{"Location", inner.url("/internal")}}});
  // Takes the place of the public-address rule for tenants, which would refuse both receivers.
  auto publicIsOuter = [](const http::IPAddr& a) { return a.String() == "127.0.0.2"; };
  auto svc = service({.tenantAddresses = publicIsOuter});

  auto ep = addEndpoint(reseller, outer.url());
  svc->deliver("site.created", json::object{}, ep);
  auto logged = rows(ep.ID);
  ASSERT_EQ(logged.size(), 1u);
  // The redirect itself is the final answer for a tenant and counts as a failure, so it is retried
  // like a 500.
  EXPECT_EQ(logged[0].StatusCode, 302);
  EXPECT_FALSE(logged[0].Success);
  EXPECT_EQ(outer.hits().size(), 2u);  // the attempt and its retry
  EXPECT_TRUE(inner.hits().empty());

  // An administrator's endpoint follows the redirect.
  auto adminEp = addEndpoint(admin, outer.url());
  svc->deliver("site.created", json::object{}, adminEp);
  // The row holds the status of the last hop: 204 from inner, not outer's 302.
  EXPECT_EQ(rows(adminEp.ID).at(0).StatusCode, 204);
  ASSERT_EQ(inner.hits().size(), 1u);
  EXPECT_EQ(inner.hits()[0].target, "/internal");
}

// Endpoint names go through the server's host lookup (DNS_HOST_RESOLVER here), for the
// first hop and every redirect; the tenant rule still judges the address connected to.
TEST_F(WebhookDelivery, NamesResolveThroughTheHostLookup) {
  test::TestDNSServer dns({"--host-record=hooks.test,127.0.0.2", "--host-record=inner.test,127.0.0.1",
                           "--auth-server=ns.test,127.0.0.1", "--auth-zone=test"});
  // Leaves before DNS_HOST_RESOLVER is changed, so a skipped run has nothing to put back.
  if (!dns.running()) GTEST_SKIP() << "dnsmasq not available";
  ::setenv("DNS_HOST_RESOLVER", dns.address().c_str(), 1);
  // 127.0.0.2 stands for a public host here; 127.0.0.1 stays internal.
  test::HookReceiver inner;
  test::HookReceiver outer("127.0.0.2");
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE(outer.ok());
  auto publicIsOuter = [](const http::IPAddr& a) { return a.String() == "127.0.0.2"; };
  auto svc = service({.tenantAddresses = publicIsOuter});
  const auto outerPort = std::to_string(outer.port()), innerPort = std::to_string(inner.port());

  auto reached = addEndpoint(reseller, "http://hooks.test:" + outerPort + "/hook");
  svc->deliver("site.created", json::object{}, reached);
  EXPECT_EQ(rows(reached.ID).at(0).StatusCode, 204);
  EXPECT_EQ(outer.hits().size(), 1u);

  auto internal = addEndpoint(reseller, "http://inner.test:" + innerPort + "/hook");
  svc->deliver("site.created", json::object{}, internal);
  EXPECT_EQ(rows(internal.ID).at(0).Response, "request failed: destination address not allowed");
  EXPECT_TRUE(inner.hits().empty());

  // An administrator's redirect to another name is looked up the same way.
  outer.setDefault({302, "", 0ms, {{"Location", "http://inner.test:" + innerPort + "/internal"}}});
  auto adminEp = addEndpoint(admin, "http://hooks.test:" + outerPort + "/hook");
  svc->deliver("site.created", json::object{}, adminEp);
  EXPECT_EQ(rows(adminEp.ID).at(0).StatusCode, 204);
  // The tenant's refused delivery left no hit, so this one can only come from the administrator's
  // redirect.
  ASSERT_EQ(inner.hits().size(), 1u);
  EXPECT_EQ(inner.hits()[0].target, "/internal");
  ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);
}

TEST_F(WebhookDelivery, EmitReturnsAtOnceAndDeliversInTheBackground) {
  test::HookReceiver rx;
  auto ep = addEndpoint(admin, rx.url(), "domain.created");
  rx.setDefault({204, "", 300ms});
  auto svc = service();
  svc->Emit("domain.created", admin.ID, json::object{{"domain_id", 3}, {"name", "example.com"}});
  ASSERT_EQ(rx.waitForHits(1).size(), 1u);
  // The hit is recorded when the request arrives, but the row is written only after the answer,
  // 300 ms later, so the row has to be polled for.
  EXPECT_TRUE(test::eventually([&] { return !rows(ep.ID).empty(); }));
  ASSERT_EQ(rows(ep.ID).size(), 1u);
  EXPECT_TRUE(rows(ep.ID)[0].Success);
}

// Deliveries apart: endpoints that hang, of this administrator and of another, hold their own
// destination's lane only; another destination's delivery is made at once meanwhile.
TEST_F(WebhookDelivery, AHangingEndpointDelaysNoOtherDestination) {
  // Two receivers on two ports are two destinations. The endpoints own and theirs share the
  // hanging one although their owners differ; fast is alone on the other.
  test::HookReceiver hanging, other;
  // Slow but within the 5 s time-out set below, so these deliveries succeed in the end and are not
  // retried.
  hanging.setDefault({204, "", 2500ms});
  auto own = addEndpoint(admin, hanging.url("/own"), "site.created");
  models::User second;
  second.Email = "second-admin@example.com";
  second.Role = "admin";
  second.Password = "x";
  ASSERT_TRUE(db().insert(second));
  auto theirs = addEndpoint(second, hanging.url("/theirs"), "site.created");
  auto fast = addEndpoint(second, other.url("/fast"), "site.created");
  auto svc = service({.timeout = 5s});
  for (int i = 0; i < 4; ++i) svc->Emit("site.created", admin.ID, json::object{{"n", i}});
  ASSERT_EQ(hanging.waitForHits(2).size(), 2u);  // its lane is busy
  const auto start = std::chrono::steady_clock::now();
  // Goes to both endpoints of the second administrator: theirs queues behind the busy destination,
  // fast must not.
  svc->Emit("site.created", second.ID, json::object{{"n", 9}});
  ASSERT_EQ(other.waitForHits(1).size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return rows(fast.ID).size() == 1; }));
  // The limit is below the 2.5 s a single hanging answer takes, so waiting behind even one newly
  // started delivery would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the fast endpoint waited for the hanging one";
  EXPECT_TRUE(rows(own.ID).size() < 4u);  // the hanging endpoint's deliveries are still under way
  // Lets the slow lane run dry, so the counts below are final: four events for own, one for
  // theirs.
  backgroundPool().waitIdle();
  EXPECT_EQ(rows(own.ID).size(), 4u);
  EXPECT_EQ(rows(theirs.ID).size(), 1u);
}

// Loopback ports that take connections and never answer: a delivery to one waits for its
// time limit. Closing them ends the waits at once (the waiting connections are reset).
class SilentPorts {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The kernel completes
  // the handshakes of a listening socket without accept(), so a client connects and then waits for
  // an answer. A socket that fails is left out, so the caller must check the size of ports().
  explicit SilentPorts(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
  }
  ~SilentPorts() { close(); }
  // May be called before the destructor: the list is emptied, so no descriptor is closed twice, by
  // which time its number could belong to another file. The port numbers stay readable.
  void close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  const std::vector<unsigned short>& ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<unsigned short> ports_;
};

// Sixteen new owners whose four endpoints each hang hold half the roof of the owners'
// deliveries, never the background pool: other background work (here in the place of a
// DKIM step) runs at once meanwhile, and an owner whose endpoint answered before is delivered
// while they still hang. A delivery made without its owner, or a roof skipped, fills the pool
// with them and the row fails within seconds.
TEST_F(WebhookDelivery, HangingEndpointsOfManyOwnersHoldTheirRoofOnly) {
  constexpr int kOwners = 16, kEndpoints = 4;
  SilentPorts silent(kOwners * kEndpoints);
  // One port per endpoint makes 64 separate destinations. With fewer, the limit per destination
  // could hold the deliveries back and hide whether the owners' roof works.
  ASSERT_EQ(silent.ports().size(), std::size_t{kOwners * kEndpoints});
  test::HookReceiver quietRx;
  // The 60 s time-out outlasts every bounded wait below, so the deliveries hang until the ports
  // are closed. The address rule lets everything through, since these customers' endpoints are on
  // loopback.
  auto svc = service({.timeout = 60s, .retryDelay = 20ms, .tenantAddresses = [](const http::IPAddr&) { return true; }});
  auto user = [&](const std::string& email) {
    models::User u;
    u.Email = email;
    u.Role = "customer";
    u.Password = "x";
    EXPECT_TRUE(db().insert(u));
    return u;
  };
  std::vector<models::User> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.push_back(user(fmt::format("hanging-{}@example.com", i)));
    // Owner i uses ports i * 4 to i * 4 + 3, so owner 2's last endpoint gets port 11 and no port
    // is shared.
    for (int e = 0; e < kEndpoints; ++e)
      addEndpoint(owners.back(), fmt::format("http://127.0.0.1:{}/h", silent.ports()[i * kEndpoints + e]));
  }
  auto quiet = user("quiet@example.com");
  auto quietEp = addEndpoint(quiet, quietRx.url("/quiet"));
  svc->Emit("site.created", quiet.ID, json::object{{"quiet", 0}});  // proves the quiet owner fast
  ASSERT_EQ(quietRx.waitForHits(1).size(), 1u);
  // Must come before the hanging events are emitted; afterwards it would wait for them too.
  backgroundPool().waitIdle();
  // Two rounds over 64 endpoints queue 128 deliveries.
  for (int round = 0; round < 2; ++round)
    for (const auto& o : owners) svc->Emit("site.created", o.ID, json::object{{"round", round}});
  const auto roof = DeliveryLaneLimits{}.allOwners;
  // Earlier tests' owners of the same ids may still count as proven: at least half.
  ASSERT_TRUE(test::eventually([&] { return deliveryLanes().ownersRunning() >= roof / 2; }, 10s));

  // Shared with the job by value, so a job that runs late still has a valid flag if the test has
  // already returned.
  auto dkimStep = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(backgroundPool().submit([dkimStep] { *dkimStep = true; }));
  EXPECT_TRUE(test::eventually([&] { return dkimStep->load(); }, 5s)) << "the owners' deliveries hold the pool";
  EXPECT_LE(deliveryLanes().ownersRunning(), roof);
  svc->Emit("site.created", quiet.ID, json::object{{"quiet", 1}});
  EXPECT_EQ(quietRx.waitForHits(2).size(), 2u) << "the quiet owner waited for the hanging ones";
  // Checks the premise of the steps above: had the hanging deliveries already ended, a fast quiet
  // owner would prove nothing.
  EXPECT_GE(deliveryLanes().ownersRunning(), roof / 2) << "the hanging deliveries ended first";
  // Closing first resets the waiting connections, and retries find no listener. Without it
  // waitIdle() would sit through the 60 s time-outs.
  silent.close();
  backgroundPool().waitIdle();
  EXPECT_EQ(rows(quietEp.ID).size(), 2u);
  // Every slot taken under the roof has been given back, after failed deliveries as well.
  EXPECT_EQ(deliveryLanes().ownersRunning(), 0u);
}

}  // namespace
}  // namespace hd::services
