// Provisioning against three fake agents: server 1 standalone (it answers "dns" and
// "mail_gateway" lookups of the resolver), server 2 web, server 3 dns and mail gateway (the
// mail host of the records). Placement picks server 2, as server 1 carries load.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "agent/pool.hpp"
#include "agent/resolver.hpp"
#include "core/crypto.hpp"
#include "core/worker_pool.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/subscription/provisioner.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "support/db_fixture.hpp"
#include "support/eventually.hpp"

namespace hd::handlers {
namespace {

namespace json = boost::json;

// Each test runs the provisioner against the database and then compares the rows with the requests
// the fake agents logged. The helpers take server numbers from 1, while the agents vector counts
// from 0, so server 2 is agents[1].
class Provisioning : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    // Restarting the identities makes ids predictable: the first customer, domain and subscription
    // of a test get id 1, which the alias insert in DomainRefusalsTouchNothing relies on. CASCADE
    // also empties the tables that reference the listed ones.
    auto r = db().exec(
        "TRUNCATE users, customers, packages, subscriptions, sites, domains, domain_aliases, dns_zones, "
        "ftp_accounts, servers, ip_addresses, server_metrics, backup_schedules, pending_creates RESTART IDENTITY CASCADE");
    ASSERT_TRUE(r) << r.error().msg;
    // The same key goes to registerServer, to the resolver and to the provisioner. Tests that
    // build a resolver of their own pass it as well.
    key = crypto::DeriveKey("provisioning-test");
    const char* roles[] = {"standalone", "web", "dns,mail_gateway"};
    for (int i = 0; i < 3; ++i) {
      auto a = fake::FakeAgent::start({.token = fmt::format("tok{}", i), .threads = 2});
      ASSERT_TRUE(a) << a.error().msg;
      models::Server row;
      row.ID = static_cast<std::uint64_t>(i + 1);
      row.Roles = roles[i];
      row.Name = fmt::format("srv{}", i + 1);
      auto s = fake::registerServer(db(), **a, key, row);
      ASSERT_TRUE(s) << s.error().msg;
      agents.push_back(std::move(*a));
    }
    // The mail host's name must be known here, because the MX record expected in
    // NewCustomerEndToEnd is built from it: "10 gw.example.net.".
    ASSERT_TRUE(db().exec("UPDATE servers SET hostname = 'gw.example.net' WHERE id = 3"));
    models::ServerMetrics m;
    m.ServerID = 1;
    m.CPUUsagePct = 50;
    ASSERT_TRUE(db().insert(m));
    // The addresses differ per server, so a record shows where its value came from. Server 2's
    // shared IPv4 address becomes the website's A record and the subscription's address. Server
    // 3's two addresses go into the mail host records and the SPF entry, the dedicated one
    // included.
    addIP(2, "203.0.113.10", "shared");
    addIP(2, "2001:db8::2", "shared");
    addIP(3, "198.51.100.3", "dedicated");
    addIP(3, "2001:db8::3", "shared");
    pkg.Name = "Business";
    pkg.DiskQuotaMB = 1024;
    pkg.MaxOutgoingPerHour = 100;
    // Three workers are expected again in the site and reconfigure requests.
    // PHPWorkersFollowThePackage changes the row to 2 to tell the stored value from this one.
    pkg.PHPWorkers = 3;
    pkg.ValidityPeriodDays = 30;
    ASSERT_TRUE(db().insert(pkg));
    prov = std::make_unique<Provisioner>(db(), agent::NewResolver(db(), agent::NewPool(), key), key);
  }
  // Dropping the function with CASCADE also drops the triggers that use it. A test that ends early
  // between failOn and dropFail therefore leaves no failing trigger behind for the next one.
  void TearDown() override {
    (void)db().exec("DROP FUNCTION IF EXISTS prov_test_fail() CASCADE");
    for (auto& a : agents) a->stop();
  }
  // ASSERT needs a function that returns void, so a failed insert is recorded with EXPECT and the
  // test goes on.
  std::uint64_t addIP(std::uint64_t server, std::string addr, std::string type) {
    models::IPAddress ip;
    ip.ServerID = server;
    ip.Address = std::move(addr);
    ip.Type = std::move(type);
    EXPECT_TRUE(db().insert(ip));
    return ip.ID;
  }
  // Writes the login and the customer straight into the database, without the provisioner, so no
  // agent hears of it. The user comes first because the customer row carries the id the insert
  // gave it. A test that needs several customers passes a different address for each.
  models::Customer addCustomer(std::string email = "erika@example.com") {
    models::User u;
    u.Email = email;
    u.Password = "x";
    EXPECT_TRUE(db().insert(u));
    models::Customer c;
    c.UserID = u.ID;
    c.Email = email;
    c.FirstName = "Erika";
    c.LastName = "Muster";
    EXPECT_TRUE(db().insert(c));
    return c;
  }
  // "METHOD path" of every request one agent received, in order.
  std::vector<std::string> calls(int server) {
    std::vector<std::string> out;
    // Turns the server number into the vector's index. at() throws for a number outside 1 to 3
    // instead of reading past the end.
    for (const auto& r : agents.at(static_cast<std::size_t>(server - 1))->requests())
      out.push_back(r.method + " " + r.path);
    return out;
  }
  // The calls in order without the mail SNI reconciliation, which runs detached and lands
  // at no fixed place.
  std::vector<std::string> callsInOrder(int server) {
    std::vector<std::string> out;
    for (auto& c : calls(server))
      if (c != "POST /api/v1/mail/sni/reconcile") out.push_back(std::move(c));
    return out;
  }
  // Counts what callsInOrder leaves out. The number is settled only after
  // backgroundPool().waitIdle(), since the reconciliation may still be on its way when the
  // provisioner returns.
  std::size_t reconciles(int server) {
    return agents.at(static_cast<std::size_t>(server - 1))->requests("POST", "/api/v1/mail/sni/reconcile").size();
  }
  // Waits before clearing: a detached reconciliation of the previous provisioning could otherwise
  // arrive after the clear and be counted as a call of the next one.
  void clearCalls() {
    backgroundPool().waitIdle();
    for (auto& a : agents) a->clearRequests();
  }
  std::int64_t rows(std::string_view table) {
    auto r = db().query(fmt::format("SELECT count(*) FROM {}", table));
    // A failed query gives -1, which cannot be taken for an empty table.
    return r ? (*r)[0][0].as<std::int64_t>() : -1;
  }
  // A trigger that fails every `op` on `table`.
  void failOn(std::string_view table, std::string_view op = "INSERT") {
    // The message names the table, so a test can tell this failure from another one: a refused
    // insert into sites reads "boom on sites". CREATE OR REPLACE lets the helper run many times in
    // one test.
    ASSERT_TRUE(db().exec("CREATE OR REPLACE FUNCTION prov_test_fail() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'boom on %', TG_TABLE_NAME; END $$"));
    // The operation and the table are pasted into the text because SQL takes no bound parameters
    // in these places. The trigger fires per row, so a statement that touches no row still
    // succeeds.
    ASSERT_TRUE(db().exec(fmt::format("CREATE TRIGGER prov_test_fail BEFORE {} ON {} FOR EACH ROW EXECUTE FUNCTION "
                                      "prov_test_fail()", op, table)));
  }
  // Must run before failOn is used on the same table again, as the trigger has one fixed name and
  // creating it twice on a table fails. The function itself stays until TearDown.
  void dropFail(std::string_view table) {
    ASSERT_TRUE(db().exec(fmt::format("DROP TRIGGER IF EXISTS prov_test_fail ON {}", table)));
  }
  // Leaves ServerID unset, so placement chooses the server unless the test names one.
  AddSubscriptionRequest addReq(std::uint64_t customerID, std::string domain) {
    AddSubscriptionRequest r;
    r.CustomerID = customerID;
    r.PackageID = pkg.ID;
    r.Domain = std::move(domain);
    return r;
  }
  // The default address suits a single new customer per test. Loops pass one derived from the
  // domain, so that their rounds do not share a login.
  CreateCustomerRequest createReq(std::string domain, std::string email = "new@example.com") {
    CreateCustomerRequest r;
    r.FirstName = "Max";
    r.LastName = "Muster";
    r.Email = std::move(email);
    r.PackageID = pkg.ID;
    r.Domain = std::move(domain);
    return r;
  }

  crypto::Key key;
  // The insert in SetUp fills in its ID, which addReq and createReq put into their requests. Later
  // changes made by SQL do not show in this object.
  models::Package pkg;
  std::vector<std::unique_ptr<fake::FakeAgent>> agents;
  // Declared after the agents, so it is destroyed before them.
  std::unique_ptr<Provisioner> prov;
};

TEST_F(Provisioning, NewCustomerEndToEnd) {
  // The domain comes with blanks around it, capitals and a hyphen. The blanks are trimmed and the
  // capitals kept in MainDomain, in the zone name and in the agent paths.
  auto r = prov->CreateCustomerWithSubscription(CancelToken(), createReq(" Mein-Shop.example "));
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(r->Subscription && r->Site && r->Domain && r->FTPAccount);
  const auto& sub = *r->Subscription;
  const std::string user = sub.LinuxUsername;
  // The user name starts with the domain's first label in lower case without the hyphen, so
  // Mein-Shop gives "meinshop". With the four characters of the random suffix that makes 12.
  EXPECT_EQ(user.substr(0, 8), "meinshop");
  EXPECT_EQ(user.size(), 12u);
  EXPECT_EQ(sub.ServerID, 2u);
  EXPECT_EQ(sub.Status, "active");
  EXPECT_EQ(sub.MainDomain, "Mein-Shop.example");
  EXPECT_EQ(sub.HomeDir, "/var/www/customers/" + user);
  EXPECT_TRUE(sub.ExpiresAt.has_value());
  EXPECT_EQ(r->Password.size(), 16u);
  EXPECT_EQ(r->FTPPassword.size(), 24u);

  // The reconciliation runs detached, so the logs are complete only once the background pool is
  // idle.
  backgroundPool().waitIdle();
  // The registry reads the new certificate from the issuing agent; the detached
  // reconciliation reaches every mail-capable server (standalone 1, mail gateway 3).
  // The site and its FTP login first: the two the rows are held pending for.
  EXPECT_EQ(callsInOrder(2), (std::vector<std::string>{"POST /api/v1/sites", "POST /api/v1/ftp/accounts",
                                                       "POST /api/v1/ssl/obtain",
                                                       "GET /api/v1/ssl/Mein-Shop.example/info",
                                                       "PUT /api/v1/sites/" + user + "/reconfigure",
                                                       "POST /api/v1/quota", "POST /api/v1/slices"}));
  EXPECT_EQ(callsInOrder(1), (std::vector<std::string>{"POST /api/v1/dns/zones",
                                                       "PATCH /api/v1/dns/zones/Mein-Shop.example./records",
                                                       "POST /api/v1/ratelimit"}));
  // Apart from the reconciliation the mail gateway hears nothing: the zone goes to server 1
  // although server 3 has the dns role too.
  EXPECT_TRUE(callsInOrder(3).empty());
  EXPECT_EQ(reconciles(1), 1u);
  EXPECT_EQ(reconciles(2), 0u);
  EXPECT_EQ(reconciles(3), 1u);

  auto site = agents[1]->requests("POST", "/api/v1/sites").at(0).json().as_object();
  EXPECT_EQ(site.at("username"), json::value(user));
  EXPECT_EQ(site.at("document_root"), json::value("/var/www/customers/" + user + "/public_html"));
  EXPECT_EQ(site.at("php_version"), "8.4");
  EXPECT_EQ(site.at("php_workers"), 3);
  // No web server was asked for, and the key is then left out of the request altogether.
  EXPECT_FALSE(site.contains("webserver"));
  EXPECT_EQ(agents[1]->requests("POST", "/api/v1/ssl/obtain").at(0).json().at("email"), "new@example.com");
  auto ftp = agents[1]->requests("POST", "/api/v1/ftp/accounts").at(0).json().as_object();
  EXPECT_EQ(ftp.at("password"), json::value(r->FTPPassword));
  EXPECT_EQ(ftp.at("home_dir"), json::value(sub.HomeDir));
  auto reconf = agents[1]->requests("PUT", "/api/v1/sites/" + user + "/reconfigure").at(0).json().as_object();
  EXPECT_EQ(reconf.at("redirect_http_to_https"), true);
  EXPECT_EQ(reconf.at("php_workers"), 3);

  // Flattens each record set to "name type content" with its first record's content, so that one
  // comparison checks the values and their order.
  std::vector<std::string> records;
  auto patch = agents[0]->requests("PATCH", "/api/v1/dns/zones/Mein-Shop.example./records").at(0).json();
  for (const auto& s : patch.at("rrsets").as_array()) {
    const auto& o = s.as_object();
    records.push_back(fmt::format("{} {} {}", o.at("name").as_string().c_str(), o.at("type").as_string().c_str(),
                                  o.at("records").at(0).at("content").as_string().c_str()));
  }
  // The website's names point to server 2, while MX, SPF and the mail host point to server 3. The
  // IPv6 records follow as a block of their own at the end.
  EXPECT_EQ(records, (std::vector<std::string>{
                         "Mein-Shop.example. A 203.0.113.10",
                         "www.Mein-Shop.example. A 203.0.113.10",
                         "Mein-Shop.example. MX 10 gw.example.net.",
                         "Mein-Shop.example. TXT \"v=spf1 a mx ip4:198.51.100.3 ip6:2001:db8::3 ~all\"",
                         "_dmarc.Mein-Shop.example. TXT \"v=DMARC1; p=none; rua=mailto:postmaster@Mein-Shop.example\"",
                         "Mein-Shop.example. CAA 0 issue \"letsencrypt.org\"",
                         "mail.Mein-Shop.example. A 198.51.100.3",
                         "Mein-Shop.example. AAAA 2001:db8::2",
                         "www.Mein-Shop.example. AAAA 2001:db8::2",
                         "mail.Mein-Shop.example. AAAA 2001:db8::3"}));

  // Read again from the database, because the certificate flag and the redirect are updates made
  // after the rows were first written.
  auto dom = db().find<models::Domain>(r->Domain->ID).value();
  EXPECT_TRUE(dom.SSLEnabled);
  EXPECT_TRUE(db().find<models::Site>(r->Site->ID).value().RedirectHTTPToHTTPS);
  auto ip = db().find<models::IPAddress>(*sub.IPAddressID).value();
  EXPECT_EQ(ip.Address, "203.0.113.10");
  auto zone = db().first<models::DNSZone>(db::where("zone_name = $1", "Mein-Shop.example.")).value();
  EXPECT_EQ(zone.CustomerID, r->Customer.ID);
  EXPECT_EQ(rows("ftp_accounts"), 1);
  auto u = db().find<models::User>(r->User.ID).value();
  EXPECT_EQ(u.Role, "customer");
  // The row must not hold the password in plain text. The caller gets it once in the answer as
  // generated_password, and the user object in that answer carries no password at all.
  EXPECT_NE(u.Password, r->Password);
  auto out = toJSON(*r);
  EXPECT_FALSE(out.at("user").as_object().contains("password"));
  EXPECT_EQ(out.at("generated_password"), json::value(r->Password));
}

// The package's PHP workers reach the agent with the site, stay in its row and go out
// again with the reconfigure after the certificate, for a new customer and an existing one.
TEST_F(Provisioning, PHPWorkersFollowThePackage) {
  // Changes only the row: pkg still says 3, so a 2 at the agent proves that the value was read
  // from the database during provisioning.
  ASSERT_TRUE(db().exec(fmt::format("UPDATE packages SET php_workers = 2 WHERE id = {}", pkg.ID)));
  auto existing = addCustomer();
  for (const bool newCustomer : {true, false}) {
    SCOPED_TRACE(newCustomer ? "new customer" : "existing customer");
    clearCalls();
    std::uint64_t siteID = 0;
    if (newCustomer) {
      auto r = prov->CreateCustomerWithSubscription(CancelToken(), createReq("workers-new.example"));
      ASSERT_TRUE(r && r->Site) << (r ? "no site" : r.error().msg);
      siteID = r->Site->ID;
    } else {
      auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(existing.ID, "workers-old.example"));
      ASSERT_TRUE(r) << r.error().msg;
      siteID = r->Site.ID;
    }
    backgroundPool().waitIdle();
    auto site = db().find<models::Site>(siteID).value();
    EXPECT_EQ(site.PHPWorkers, 2);
    // Gathers the worker counts from all three agents. Exactly two entries are expected, one from
    // creating the site and one from the reconfigure, so a request sent to a second server would
    // show up as well.
    std::vector<std::string> sent;
    for (const auto& a : agents) {
      for (const auto& r : a->requests("POST", "/api/v1/sites")) sent.push_back(boost::json::serialize(r.json().at("php_workers")));
      for (const auto& r : a->requests("PUT", "/api/v1/sites/" + site.LinuxUsername + "/reconfigure"))
        sent.push_back(boost::json::serialize(r.json().at("php_workers")));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"2", "2"}));
  }
}

TEST_F(Provisioning, HostNameAsAddressLeavesTheARecordsOutAndThePatchApplies) {
  // Server 2 has only private and IPv6 addresses: no address is assigned and the A records
  // would carry its host name, which the DNS server refuses for the whole patch.
  ASSERT_TRUE(db().exec("UPDATE ip_addresses SET address = '10.0.0.2' WHERE address = '203.0.113.10'"));
  auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(addCustomer().ID, "private.example"));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_FALSE(r->Subscription.IPAddressID.has_value());
  // The fake keeps the zone it was given, so reading it back shows what the patch really applied
  // and not just what was sent.
  auto dns = agent::NewResolver(db(), agent::NewPool(), key)->ForServer(1).value();
  auto zone = dns->DNSGetZone(CancelToken(), "private.example.").value();
  std::vector<std::string> types;
  for (const auto& s : zone.RRsets)
    if (s.Name == "private.example.") types.push_back(s.Type);
  // No A record at the domain's own name, yet MX, TXT, CAA and AAAA are there, so the rest of the
  // patch was applied. SOA and NS are not among the records the provisioner sends.
  EXPECT_EQ(types, (std::vector<std::string>{"SOA", "NS", "MX", "TXT", "CAA", "AAAA"}));

  // The fake DNS server checks address records first and refuses the change whole.
  std::vector<agent::DNSRRset> bad(2);
  // A valid record goes first and a host name in an A record second. If the change were applied in
  // part, the TXT record would stay and the count of record sets at the end would be higher.
  bad[0] = {"x.private.example.", "TXT", 3600, "REPLACE", {{"\"ok\"", false}}};
  bad[1] = {"private.example.", "A", 3600, "REPLACE", {{"web1.example.net", false}}};
  auto refused = dns->DNSPatchRecords(CancelToken(), "private.example.", bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().msg.find("Not in expected format"), std::string::npos) << refused.error().msg;
  // An IPv4 address in an AAAA record is refused in the same way as a host name in an A record.
  bad[1] = {"private.example.", "AAAA", 3600, "REPLACE", {{"203.0.113.10", false}}};
  EXPECT_FALSE(dns->DNSPatchRecords(CancelToken(), "private.example.", bad));
  EXPECT_EQ(dns->DNSGetZone(CancelToken(), "private.example.").value().RRsets.size(), zone.RRsets.size());
}

TEST_F(Provisioning, ATakenUserNameDrawsANewSuffix) {
  // Three candidates are blocked, each by a different table: taken0000 by an FTP login, taken1111
  // by a site and taken2222 by a pending create. The first free name is therefore the fourth draw.
  auto c = addCustomer();
  models::FTPAccount ftp;
  ftp.Username = "taken0000";
  ASSERT_TRUE(db().insert(ftp));
  models::Site site;
  site.LinuxUsername = "taken1111";
  site.Domain = "other.example";
  ASSERT_TRUE(db().insert(site));
  // A killed provisioning of another domain may have left this user on a server.
  ASSERT_TRUE(db().exec("INSERT INTO pending_creates (kind, server_id, name, domain, created_at) "
                        "VALUES ('site', 1, 'taken2222', 'other.example', now())"));
  int draws = 0;
  prov->SetRandomSource([&](std::size_t n) -> Result<std::string> {
    // Every draw repeats one byte, and the suffix is its hex form: 0x00 gives 0000, 0x11 gives
    // 1111, 0x22 gives 2222. The cap keeps the fourth and later draws at 0x33, which gives
    // taken3333.
    return std::string(n, static_cast<char>(0x11 * std::min(draws++, 3)));
  });
  auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(c.ID, "taken.example"));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Subscription.LinuxUsername, "taken3333");
  EXPECT_EQ(r->FTPAccount.Username, "taken3333");
}

// A generated name that would be a reserved account (here the stem alone, when the random
// source fails) is never used: the next draw is.
TEST_F(Provisioning, AReservedUserNameDrawsAnother) {
  auto c = addCustomer();
  int draws = 0;
  prov->SetRandomSource([&](std::size_t n) -> Result<std::string> {
    // Only the first draw fails, which leaves the bare stem "root" as the candidate. The second
    // draw yields 0x33 bytes and with them root3333.
    if (draws++ == 0) return fail("no entropy");
    return std::string(n, '\x33');
  });
  auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(c.ID, "root.example"));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Subscription.LinuxUsername, "root3333");
  EXPECT_EQ(r->Site.LinuxUsername, "root3333");
}

TEST_F(Provisioning, ExistingCustomerOnNamedServerAndBillingOnly) {
  auto c = addCustomer();
  auto req = addReq(c.ID, "second.example");
  // A server named in the request wins over placement, which would avoid the loaded server 1.
  // Server 2 then gets no call at all.
  req.ServerID = 1;
  auto r = prov->AddSubscriptionToCustomer(CancelToken(), req);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Subscription.ServerID, 1u);
  EXPECT_EQ(r->Site.ServerID, 1u);
  EXPECT_EQ(agents[0]->requests("POST", "/api/v1/ssl/obtain").at(0).json().at("email"), "erika@example.com");
  EXPECT_TRUE(calls(2).empty());

  // Two billing-only subscriptions of one customer: no user name, no agent call.
  clearCalls();
  // Made twice on purpose: both rows have an empty user name, so the second would be refused if an
  // empty name counted as taken. A domain of blanks is treated like an empty one.
  for (int i = 0; i < 2; ++i) {
    auto b = prov->AddSubscriptionToCustomer(CancelToken(), addReq(c.ID, "  "));
    ASSERT_TRUE(b) << b.error().msg;
    EXPECT_EQ(b->Subscription.LinuxUsername, "");
    // This result holds its site by value, so an id of 0 means that no site was made. The new
    // customer's result has an optional site instead.
    EXPECT_EQ(b->Site.ID, 0u);
  }
  auto created = prov->CreateCustomerWithSubscription(CancelToken(), createReq(""));
  ASSERT_TRUE(created) << created.error().msg;
  ASSERT_TRUE(created->Subscription);
  EXPECT_FALSE(created->Site);
  EXPECT_EQ(created->FTPPassword, "");
  for (int s = 1; s <= 3; ++s) EXPECT_TRUE(calls(s).empty());

  // No package: the user and the customer only.
  auto bare = createReq("ignored.example", "bare@example.com");
  // The domain stays in the request but has no effect without a package.
  bare.PackageID.reset();
  auto onlyCustomer = prov->CreateCustomerWithSubscription(CancelToken(), bare);
  ASSERT_TRUE(onlyCustomer) << onlyCustomer.error().msg;
  EXPECT_FALSE(onlyCustomer->Subscription);
}

TEST_F(Provisioning, DomainRefusalsTouchNothing) {
  auto owner = addCustomer();
  auto other = addCustomer("other@example.com");
  auto taken = prov->AddSubscriptionToCustomer(CancelToken(), addReq(owner.ID, "taken.example"));
  ASSERT_TRUE(taken) << taken.error().msg;
  // The literal ids are those of the owner's rows made just above, the first ones since the tables
  // were emptied.
  ASSERT_TRUE(db().exec("INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name) "
                        "VALUES (1, 1, 1, 'alias.example')"));
  models::DNSZone z;
  z.CustomerID = owner.ID;
  // Zones are stored with a trailing dot and the request has none, so the check must bring both to
  // one form to find the conflict.
  z.ZoneName = "zoned.example.";
  ASSERT_TRUE(db().insert(z));
  clearCalls();
  // Taken after both customers exist, so a login left behind by a refused new customer would raise
  // it.
  const auto before = rows("users");
  struct Case {
    std::string domain;
    std::string_view kind;
    std::string php = "";  // the PHP version asked for, which lands in the site's configuration
  };
  // The capitals in two of the cases show that the check ignores case. "7.4" is well formed and
  // still refused, so the PHP version is held against a list and not merely against a pattern.
  const std::vector<Case> cases = {
      {"not a domain", kProvisionInvalidDomain},
      {"-bad.example", kProvisionInvalidDomain},
      {"TAKEN.example", kProvisionDomainInUse},  // site and domain row
      {"Alias.Example", kProvisionDomainInUse},
      {"zoned.example", kProvisionDomainInUse},  // another customer's zone
      {"php.example", kProvisionInvalidPHPVersion, "8.3; include /etc/passwd"},
      {"php.example", kProvisionInvalidPHPVersion, "7.4"},
  };
  for (const auto& [domain, kind, php] : cases) {
    // Both entry points get the same request, here for a customer who does not own the names. The
    // owner's attempt at the end shows that the zone alone is no obstacle to its own customer.
    auto add = addReq(other.ID, domain);
    add.PHPVersion = php;
    auto a = prov->AddSubscriptionToCustomer(CancelToken(), add);
    ASSERT_FALSE(a) << domain;
    EXPECT_TRUE(a.error().is(kind)) << domain << ": " << a.error().msg;
    auto create = createReq(domain);
    create.PHPVersion = php;
    auto n = prov->CreateCustomerWithSubscription(CancelToken(), create);
    ASSERT_FALSE(n) << domain;
    EXPECT_TRUE(n.error().is(kind)) << domain << ": " << n.error().msg;
  }
  EXPECT_EQ(rows("users"), before);
  // The one subscription is the owner's taken.example from the preparation.
  EXPECT_EQ(rows("subscriptions"), 1);
  for (int s = 1; s <= 3; ++s) EXPECT_TRUE(calls(s).empty()) << s;
  // The owner's own zone is reused, with one of the sites' PHP versions.
  auto ownReq = addReq(owner.ID, "zoned.example");
  ownReq.PHPVersion = "8.2";
  auto own = prov->AddSubscriptionToCustomer(CancelToken(), ownReq);
  EXPECT_TRUE(own) << own.error().msg;
}

TEST_F(Provisioning, AgentFailuresAreLoggedAndTheRestRuns) {
  struct Case {
    std::string method, path;
    int status = 500;
    std::string message = "agent down";
  };
  // Creating the site is the one failure that refuses the order; after the others the subscription
  // stays active. The zone appears three times because a 409, or a 500 whose message speaks of a
  // conflict, counts as a zone that is already there.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/sites"},
      {"POST", "/api/v1/dns/zones"},
      {"POST", "/api/v1/dns/zones", 500, "Conflict: zone exists"},
      {"POST", "/api/v1/dns/zones", 409, "zone exists"},
      {"PATCH", "/api/v1/dns/zones/{zone}/records"},
      {"POST", "/api/v1/ssl/obtain"},
      {"PUT", "/api/v1/sites/{user}/reconfigure"},
      {"POST", "/api/v1/ftp/accounts"},
      {"POST", "/api/v1/quota"},
      {"POST", "/api/v1/ratelimit"},
      {"POST", "/api/v1/slices"},
  };
  int i = 0;
  for (const auto& c : cases) {
    for (bool newCustomer : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {} {} new={}", c.method, c.path, c.status, newCustomer));
      // Each round needs a new domain, as the one before may have left its rows and would be
      // refused as in use.
      const std::string domain = fmt::format("fail{}.example", ++i);
      // The routes with the zone or user in the path answer every request alike.
      auto target = agents[c.path == "/api/v1/ratelimit" || c.path.starts_with("/api/v1/dns") ? 0 : 1].get();
      std::string path = c.path;
      if (path.find("{zone}") != std::string::npos) path = "/api/v1/dns/zones/" + domain + "./records";
      bool byUser = path.find("{user}") != std::string::npos;
      // The user name has a random suffix and is unknown before the call, so the reconfigure
      // cannot be scripted by its exact path and gets a route with a placeholder.
      if (!byUser) target->script(c.method, path, fake::Reply::error(c.status, c.message));
      else
        target->addRoute(c.method, "/api/v1/sites/{user}/reconfigure",
                         [&](fake::Call&) { return fake::Reply::error(500, "agent down"); });
      clearCalls();
      if (c.path == "/api/v1/sites") {
        // The site refused: nothing is kept, so the retry makes one row and one site.
        Error refused;
        if (newCustomer) {
          auto r = prov->CreateCustomerWithSubscription(CancelToken(), createReq(domain, "c@" + domain));
          ASSERT_FALSE(r) << domain;
          refused = r.error();
        } else {
          auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(addCustomer("a@" + domain).ID, domain));
          ASSERT_FALSE(r) << domain;
          refused = r.error();
        }
        target->clearScripts();
        // Nothing may remain after the refusal, neither the rows nor the pending create, or a
        // retry would find its own domain in use.
        EXPECT_TRUE(refused.is(kProvisionSiteNotCreated)) << refused.msg;
        EXPECT_EQ(db().count<models::Subscription>(db::where("main_domain = $1", domain)).value_or(-1), 0);
        EXPECT_EQ(db().count<models::Site>(db::where("domain = $1", domain)).value_or(-1), 0);
        EXPECT_EQ(db().count<models::User>(db::where("email = $1", "c@" + domain)).value_or(-1), 0);
        EXPECT_EQ(rows("pending_creates"), 0);
        continue;
      }
      std::uint64_t subID = 0;
      if (newCustomer) {
        auto r = prov->CreateCustomerWithSubscription(CancelToken(), createReq(domain, "c@" + domain));
        ASSERT_TRUE(r) << r.error().msg;
        subID = r->Subscription->ID;
      } else {
        auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(addCustomer("a@" + domain).ID, domain));
        ASSERT_TRUE(r) << r.error().msg;
        subID = r->Subscription.ID;
      }
      // Dropped at the end of the round so that no scripted failure carries over into the next
      // case.
      target->clearScripts();
      auto sub = db().find<models::Subscription>(subID).value();
      EXPECT_EQ(sub.Status, "active");
      // The last steps ran whatever failed before them.
      EXPECT_EQ(agents[1]->requests("POST", "/api/v1/slices").size(), 1u);
      EXPECT_EQ(agents[0]->requests("POST", "/api/v1/ratelimit").size(), 1u);
      auto zone = db().count<models::DNSZone>(db::where("zone_name = $1", domain + ".")).value();
      // A zone row is missing only after the plain 500 "agent down". In the two conflict cases the
      // zone exists on the server, so its row is written.
      EXPECT_EQ(zone, c.path == "/api/v1/dns/zones" && c.status == 500 && c.message == "agent down" ? 0 : 1);
      bool ssl = db().first<models::Domain>(db::where("name = $1", domain)).value().SSLEnabled;
      EXPECT_EQ(ssl, c.path != "/api/v1/ssl/obtain");
      // Without a certificate there is no redirect to switch on and the reconfigure is not sent.
      // The log counts requests and not successes, so a reconfigure that was refused is still one.
      EXPECT_EQ(agents[1]->requests("PUT", "/api/v1/sites/" + sub.LinuxUsername + "/reconfigure").size(),
                c.path == "/api/v1/ssl/obtain" ? 0u : 1u);
      EXPECT_EQ(rows("pending_creates"), 0);
      if (byUser) break;  // the added route stays: the one case is enough
    }
  }
}

// The rows are written before any agent call: a failed one leaves nothing and the agents
// never hear of the account.
TEST_F(Provisioning, DatabaseFailuresLeaveNothingAndReachNoAgent) {
  struct Case {
    std::string table, op;
    std::string error;  // empty: tolerated
  };
  // An error text stands for a step that must undo everything, and the test expects it as the
  // message's prefix. The last three cases are tolerated: the account is made without the zone row
  // or without the certificate flags.
  const std::vector<Case> cases = {
      {"subscriptions", "INSERT", "create subscription: "},
      {"sites", "INSERT", "create site: "},
      {"domains", "INSERT", "create domain: "},
      {"ftp_accounts", "INSERT", "create ftp account: "},
      {"dns_zones", "INSERT", ""},
      {"domains", "UPDATE", ""},
      {"sites", "UPDATE", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    for (bool newCustomer : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {} new={}", c.op, c.table, newCustomer));
      const std::string domain = fmt::format("db{}.example", ++i);
      auto owner = addCustomer("o@" + domain);
      // Counted after the owner is added and before the trigger is set, so a difference can only
      // come from the provisioning itself.
      const auto users = rows("users"), customers = rows("customers"), subs = rows("subscriptions"),
                 sites = rows("sites"), doms = rows("domains"), ftps = rows("ftp_accounts"), zones = rows("dns_zones");
      failOn(c.table, c.op);
      clearCalls();
      // Starts out as success and is overwritten only by an error, so both entry points can be
      // checked by the same code below.
      Status st;
      std::string user;
      if (newCustomer) {
        auto r = prov->CreateCustomerWithSubscription(CancelToken(), createReq(domain, "c@" + domain));
        if (!r) st = std::unexpected(r.error());
        else user = r->Subscription->LinuxUsername;
      } else {
        auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(owner.ID, domain));
        if (!r) st = std::unexpected(r.error());
        else user = r->Subscription.LinuxUsername;
      }
      // Has to go before the next round, which sets a trigger of the same name, for most cases on
      // the same table.
      dropFail(c.table);
      if (c.error.empty()) {
        ASSERT_TRUE(st) << st.error().msg;
        EXPECT_EQ(rows("dns_zones"), zones + (c.table == "dns_zones" ? 0 : 1));
        bool ssl = db().first<models::Domain>(db::where("name = $1", domain)).value().SSLEnabled;
        // An update refused on sites leaves the domain's flag off too, so the two flags are
        // written together or not at all.
        EXPECT_EQ(ssl, c.op != "UPDATE");
        // The new customer's reconfigure runs whatever the flags gave; the existing
        // customer's is dropped with them.
        EXPECT_EQ(agents[1]->requests("PUT", "/api/v1/sites/" + user + "/reconfigure").size(),
                  c.op == "UPDATE" && !newCustomer ? 0u : 1u);
        EXPECT_EQ(rows("pending_creates"), 0);
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().msg.starts_with(c.error)) << st.error().msg;
      EXPECT_NE(st.error().msg.find("boom on " + c.table), std::string::npos) << st.error().msg;
      // For a new customer the login and the customer were written before the refused insert, so
      // equal counts prove that they were taken back as well.
      EXPECT_EQ(rows("users"), users);
      EXPECT_EQ(rows("customers"), customers);
      EXPECT_EQ(rows("subscriptions"), subs);
      EXPECT_EQ(rows("sites"), sites);
      EXPECT_EQ(rows("domains"), doms);
      EXPECT_EQ(rows("ftp_accounts"), ftps);
      EXPECT_EQ(rows("dns_zones"), zones);
      EXPECT_EQ(rows("pending_creates"), 0);
      EXPECT_EQ(calls(1), std::vector<std::string>{});
      EXPECT_EQ(calls(2), std::vector<std::string>{});
    }
  }
}

// The held row deleted while the agent makes the site: the site and FTP login it made go
// again, then the rows written with it; the account is not answered as made.
TEST_F(Provisioning, RowsDeletedDuringTheAgentCallTakeTheObjectsAlong) {
  for (bool newCustomer : {false, true}) {
    SCOPED_TRACE(newCustomer ? "new customer" : "existing customer");
    // The owners have different addresses, but both rounds order the same domain. The second can
    // succeed up to the gate only because the first left nothing that holds gone.example.
    auto owner = addCustomer(newCustomer ? "o1@gone.example" : "o2@gone.example");
    const auto subs = rows("subscriptions"), sites = rows("sites"), doms = rows("domains"), ftps = rows("ftp_accounts");
    clearCalls();
    auto gate = std::make_shared<fake::ReplyGate>();
    // The agent does its work and holds back just the reply. At that moment the site and the login
    // exist on the server while the provisioner still waits, which is when the row has to
    // disappear.
    agents[1]->script("POST", "/api/v1/ftp/accounts", fake::Reply::data(nullptr).heldBy(gate).afterWork());
    Status st;
    // The provisioner blocks in the FTP call until the gate opens, so it needs a thread of its
    // own. The main thread reads st only after the join.
    std::thread run([&] {
      if (newCustomer) {
        auto r = prov->CreateCustomerWithSubscription(CancelToken(), createReq("gone.example", "c@gone.example"));
        if (!r) st = std::unexpected(r.error());
      } else {
        auto r = prov->AddSubscriptionToCustomer(CancelToken(), addReq(owner.ID, "gone.example"));
        if (!r) st = std::unexpected(r.error());
      }
    });
    // From here to the join the checks are EXPECT and not ASSERT: leaving the function while the
    // thread is joinable would end the whole test program.
    EXPECT_TRUE(test::eventually([&] { return gate->reached() == 1; }));
    // The held row: the new customer with its login, or the subscription.
    if (newCustomer) {
      // Only the login and the customer are deleted here, or in the other round only the
      // subscription. The remaining rows of the order are left for the provisioner to remove,
      // which the counts at the end check.
      EXPECT_TRUE(db().exec("DELETE FROM users WHERE email = 'c@gone.example'"));
      EXPECT_TRUE(db().exec("DELETE FROM customers WHERE email = 'c@gone.example'"));
    } else {
      EXPECT_TRUE(db().exec("DELETE FROM subscriptions WHERE lower(main_domain) = 'gone.example'"));
    }
    gate->open();
    run.join();
    ASSERT_FALSE(st);
    // The provisioner must report the missing row, not success, though both agent calls went well.
    EXPECT_TRUE(st.error().is(db::kNotFound)) << st.error().msg;
    auto made = agents[1]->requests("POST", "/api/v1/sites");
    ASSERT_EQ(made.size(), 1u);
    // The failed result names no account, so the generated user name is read from the request the
    // agent got.
    const std::string user = made[0].json().at("username").as_string().c_str();
    // Undone in reverse order, the login before the site. Both paths end in the same name, as the
    // FTP login is called like the site's user.
    EXPECT_EQ(calls(2), (std::vector<std::string>{"POST /api/v1/sites", "POST /api/v1/ftp/accounts",
                                                  "DELETE /api/v1/ftp/accounts/" + user,
                                                  "DELETE /api/v1/sites/" + user}));
    EXPECT_EQ(calls(1), std::vector<std::string>{}) << "nothing after the site's steps";
    EXPECT_EQ(rows("subscriptions"), subs);
    EXPECT_EQ(rows("sites"), sites);
    EXPECT_EQ(rows("domains"), doms);
    EXPECT_EQ(rows("ftp_accounts"), ftps);
    EXPECT_EQ(rows("pending_creates"), 0);
  }
}

}  // namespace
}  // namespace hd::handlers
