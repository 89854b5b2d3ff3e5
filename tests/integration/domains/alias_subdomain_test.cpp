// Domain aliases and subdomains through the router against the fake agent (one standalone
// server, id 1, which also has the "dns" role): the background steps (zone, A records,
// directory, site re-send), the public-address rule, name rules, the package gate and
// other customers' objects; names held by other owners through every creating route.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/worker_pool.hpp"
#include "integration/sites/site_fixture.hpp"
#include "services/name_ownership.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

// Fixture for the tests below. It starts from the site fixture, empties the two tables whose rows
// decide the outcomes here, and adds helpers that read the fake agent from two sides: the requests
// it received (hasCall) and the names it now serves (servedNames). Most routes answer first and do
// their agent work on the background pool, so a test must wait for the pool before it reads either
// side.
class AliasesAndSubdomains : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so control
    // still arrives here. Without this check the TRUNCATE would run on a fixture that was not
    // fully set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // RESTART IDENTITY numbers the rows from 1 again and CASCADE also empties tables that refer to
    // these two. Addresses left by an earlier test would otherwise change which one ends up in the
    // DNS records.
    auto r = db().exec("TRUNCATE subdomains, ip_addresses RESTART IDENTITY CASCADE");
    ASSERT_TRUE(r) << r.error().msg;
  }
  void TearDown() override {
    // Jobs still queued by the last request use the database and the agent, so they have to finish
    // before the base class takes its state down.
    backgroundPool().waitIdle();
    SiteTest::TearDown();
  }

  // Addresses get rising ids in the order of the calls, and the tests use that order to show which
  // ones are passed over. The ASSERT inside needs a void function and leaves only this helper, so
  // the calling test goes on after a failed insert.
  void addIP(std::string_view address, bool active = true) {
    models::IPAddress ip;
    ip.ServerID = 1;
    ip.Address = std::string(address);
    ip.Active = active;
    ASSERT_TRUE(db().insert(ip));
  }

  // The names the fake agent's virtual host of `user` serves now.
  std::vector<std::string> servedNames(const std::string& user) {
    // Both the lookup result and the client in it are tested, and a failure gives an empty list
    // rather than a null dereference. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    auto client = w->resolver->ForServer(1);
    EXPECT_TRUE(client && *client);
    if (!client || !*client) return {};
    auto names = (*client)->GetWebStatsDomains(CancelToken::none(), user);
    EXPECT_TRUE(names) << (names ? "" : names.error().msg);
    return names ? *names : std::vector<std::string>{};
  }

  // Compares the whole "METHOD path" line, capitals included. A call to a path that only begins
  // with the given one does not count, so "/zones/a.example/records" is no match for
  // "/zones/a.example".
  bool hasCall(std::string_view line) {
    for (const auto& c : agentCalls())
      if (c == line) return true;
    return false;
  }
};

// Anything but an array gives an empty list, so a missing list shows up as a failed comparison in
// the caller. An element that is not a string makes as_string throw.
std::vector<std::string> stringsOf(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

TEST_F(AliasesAndSubdomains, AliasGetsZoneTwoRecordsAndTheFullSiteResend) {
  addIP("172.31.0.5");  // lower id, but every "172." address is skipped
  addIP("10.0.0.9");
  addIP("2001:db8::5");
  addIP("198.51.100.1", false);
  addIP("203.0.113.7");
  auto t = addTenant();
  auto s = addSite(t, "shop.example");
  auto d = addDomain("shop.example", t.customerID, s.ID);

  auto a = callAs(t.token, "POST", "/api/v1/domain-aliases",
                  json::serialize(json::object{{"domain_id", d.ID}, {"name", "Alias.example."}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Alias erstellt");
  EXPECT_EQ(a.data().at("name"), "Alias.example.") << "stored as sent";
  EXPECT_EQ(a.data().at("customer_id"), t.customerID);
  // The lookup is by the exact spelling, so it also proves that the domain row kept the capital
  // and the final dot.
  auto row = db().first<models::Domain>(db::where("name = $1", "Alias.example."));
  ASSERT_TRUE(row) << "a domain row of the alias name";
  EXPECT_EQ(row->SiteID, std::optional<std::uint64_t>(s.ID));
  EXPECT_EQ(row->Status, "active");

  // The 201 comes back before the zone work is done. Reading the agent's requests without this
  // wait would race with the background job.
  backgroundPool().waitIdle();
  auto zones = agentBodies("POST", "/api/v1/dns/zones");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].at("name"), "Alias.example");
  EXPECT_EQ(zones[0].at("kind"), "Native");
  auto patches = agentBodies("PATCH", "/api/v1/dns/zones/Alias.example/records");
  ASSERT_EQ(patches.size(), 1u);
  const auto& rrsets = patches[0].at("rrsets").as_array();
  // Fatal on purpose, because the loop below indexes two entries without a further check.
  ASSERT_EQ(rrsets.size(), 2u);
  // The order matters: entry i of the patch is compared with names[i], the bare name first and the
  // www name second.
  const char* names[] = {"Alias.example.", "www.Alias.example."};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& rr = rrsets[i].as_object();
    EXPECT_EQ(rr.at("name"), names[i]);
    EXPECT_EQ(rr.at("type"), "A");
    EXPECT_EQ(rr.at("ttl"), 3600);
    EXPECT_EQ(rr.at("changetype"), "REPLACE");
    EXPECT_EQ(rr.at("records").at(0).at("content"), "203.0.113.7");
    EXPECT_EQ(rr.at("records").at(0).at("disabled"), false);
  }
  auto zoneRows = db().list<models::DNSZone>();
  ASSERT_TRUE(zoneRows);
  ASSERT_EQ(zoneRows->size(), 1u);
  EXPECT_EQ((*zoneRows)[0].ZoneName, "Alias.example") << "the zone row has no final dot";
  EXPECT_EQ((*zoneRows)[0].CustomerID, t.customerID);

  // Exactly one re-send is expected, so a second one for the same alias would fail here too.
  auto resends = agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure");
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_EQ(stringsOf(resends[0].at("aliases")), std::vector<std::string>{"Alias.example."});
  EXPECT_TRUE(resends[0].contains("perf_gzip_level")) << "the full configuration, never a stripped one";
  // The site's own domain comes first and the alias after it. The vectors are compared in order,
  // so a changed order fails as well.
  EXPECT_EQ(servedNames(s.LinuxUsername), (std::vector<std::string>{"shop.example", "Alias.example."}));

  // The alias's domain row keeps the name on the site until it goes too; each re-send then
  // replaces the served names.
  agent->clearRequests();
  auto del = callAs(t.token, "DELETE", fmt::format("/api/v1/domain-aliases/{}", a.data().at("id").as_int64()));
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.message(), "Alias gelöscht");
  backgroundPool().waitIdle();
  // The zone is addressed without the final dot, although the alias row that was deleted has one.
  EXPECT_TRUE(hasCall("DELETE /api/v1/dns/zones/Alias.example"));
  auto left = db().count<models::DNSZone>();
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  EXPECT_EQ(servedNames(s.LinuxUsername), (std::vector<std::string>{"shop.example", "Alias.example."}));
  // There is no waitIdle between this deletion and the check after it, so the test relies on the
  // served names being replaced by the time callAs returns.
  ASSERT_EQ(callAs(t.token, "DELETE", fmt::format("/api/v1/domains/{}", row->ID)).status, 200);
  EXPECT_EQ(servedNames(s.LinuxUsername), std::vector<std::string>{"shop.example"});
}

// Deleting an alias takes only the zone its own customer holds. A row of the name under
// another owner (the panel's own zone, or one written before the name rules) stays, and the
// DNS server's zone stays while such a row is left.
TEST_F(AliasesAndSubdomains, AliasDeletionTakesOnlyItsOwnCustomersZone) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "shop.example");
  auto d = addDomain("shop.example", t.customerID, s.ID);
  // The customer ids are known only at run time, so the table names owners by role and idOf turns
  // the role into an id. The panel's own rows carry customer id 0.
  enum Owner : std::uint8_t { Own, Other, Panel };
  const auto idOf = [&](Owner o) -> std::uint64_t { return o == Own ? t.customerID : o == Other ? other.customerID : 0; };
  // How a zone row spells the alias's name: as it is, a name below it, or in capitals with a
  // final dot.
  enum Spelling : std::uint8_t { Name, Below, Shouted };
  const auto spell = [](Spelling sp, const std::string& name) {
    if (sp == Below) return "www." + name;
    if (sp == Name) return name;
    std::string up = name;
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return up + ".";
  };

  // The two results are separate: the zone on the DNS server and the rows in the database. With an
  // own row beside another customer's, the own row goes while the server's zone stays.
  struct Case {
    const char* what;
    std::vector<std::pair<Spelling, Owner>> rows;  // zone rows before
    bool serverZoneDeleted;
    std::vector<Owner> left;  // owners of the rows after, in customer id order
  };
  const Case cases[] = {
      {"another customer's zone of the name", {{Name, Other}}, false, {Other}},
      {"the panel's own zone of the name", {{Name, Panel}}, false, {Panel}},
      {"own row beside another customer's", {{Name, Own}, {Shouted, Other}}, false, {Other}},
      {"no zone row at all", {}, false, {}},
      // Controls: the customer's own zone goes, however its row spells the name; a zone of
      // another name is no concern of the alias.
      {"own zone", {{Name, Own}}, true, {}},
      {"own zone stored in capitals with a final dot", {{Shouted, Own}}, true, {}},
      {"own zone beside another customer's zone of a name below", {{Name, Own}, {Below, Other}}, true, {Other}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case must start without zones, since a row left by the one before would appear among
    // the remaining owners below.
    ASSERT_TRUE(db().exec("TRUNCATE dns_zones RESTART IDENTITY"));
    // A new name for each case keeps the rows and agent calls of one case from matching those of
    // another.
    const std::string name = fmt::format("al-{}.example", ++n);
    auto alias = addAlias(name, d);
    for (const auto& [spelling, owner] : k.rows) {
      models::DNSZone z;
      z.CustomerID = idOf(owner);
      z.ZoneName = spell(spelling, name);
      ASSERT_TRUE(db().insert(z));
    }
    // Cleared only after the rows are in place, so that whatever the agent sees from here on comes
    // from the deletion.
    agent->clearRequests();
    auto del = callAs(t.token, "DELETE", fmt::format("/api/v1/domain-aliases/{}", alias.ID));
    // The deletion succeeds in every case. Keeping a zone is no error for the caller, only a step
    // that is left out.
    ASSERT_EQ(del.status, 200) << del.raw;
    backgroundPool().waitIdle();
    // Compares in both directions: a missing call fails where the zone should go, and a call that
    // was made fails where it should stay.
    EXPECT_EQ(hasCall("DELETE /api/v1/dns/zones/" + name), k.serverZoneDeleted);
    auto rows = db().query("SELECT customer_id FROM dns_zones ORDER BY customer_id");
    ASSERT_TRUE(rows);
    std::vector<std::uint64_t> got, want;
    for (const auto& r : *rows) got.push_back(r[0].as<std::uint64_t>());
    for (Owner o : k.left) want.push_back(idOf(o));
    // The query returns its rows by customer id, so the wanted ids are sorted the same way. The
    // panel's 0 comes first.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Here the alias is created with 201, but the background work has nothing to act on. Each case
// takes away one condition: the first has a site but no usable address, the second a usable
// address but no site.
TEST_F(AliasesAndSubdomains, AliasWithoutPublicAddressOrSiteTouchesNoAgent) {
  struct Case {
    const char* what;
    std::vector<std::string> ips;
    bool withSite;
  };
  const Case cases[] = {
      {"private and IPv6 addresses only", {"172.16.0.2", "172.200.1.1", "10.1.1.1", "192.168.1.1", "2001:db8::1"}, true},
      {"no site", {"203.0.113.7"}, false},
  };
  int n = 0;
  for (const auto& k : cases) {
    // Makes the addresses of this case the only ones.
    ASSERT_TRUE(db().exec("TRUNCATE ip_addresses RESTART IDENTITY"));
    for (const auto& ip : k.ips) addIP(ip);
    auto t = addTenant();
    std::optional<std::uint64_t> siteID;
    // Without a site the optional stays empty, and the alias's target domain belongs to no site.
    if (k.withSite) siteID = addSite(t, fmt::format("site{}.example", n)).ID;
    auto d = addDomain(fmt::format("target{}.example", n), t.customerID, siteID);
    agent->clearRequests();
    auto a = callAs(t.token, "POST", "/api/v1/domain-aliases",
                    json::serialize(json::object{{"domain_id", d.ID}, {"name", fmt::format("alias{}.example", n)}}));
    ASSERT_EQ(a.status, 201) << k.what << " " << a.raw;
    backgroundPool().waitIdle();
    EXPECT_TRUE(agentCalls().empty()) << k.what;
    // Numbers the names of the next case: site0, target0 and alias0 first, then target1 and
    // alias1, so that no name is taken twice.
    ++n;
  }
  // Checked once after both cases, as neither may leave a zone row behind.
  auto zones = db().count<models::DNSZone>();
  ASSERT_TRUE(zones);
  EXPECT_EQ(*zones, 0);
}

// Refusals of the alias routes. Each one has to come before any agent call, and after the whole
// table there must be no alias row. The other customer's domain serves twice: as a target the
// caller may not use, and as a name that is already held, also in capitals and for names below it.
TEST_F(AliasesAndSubdomains, AliasCreationRefusals) {
  auto t = addTenant();
  auto other = addTenant();
  auto own = addDomain("own.example", t.customerID);
  auto theirs = addDomain("held.example", other.customerID);
  struct Case {
    std::string token;
    std::string path;
    json::object body;
    int status;
    std::string error;
  };
  const std::string mine = "/api/v1/domain-aliases";
  const std::string adminPath = "/api/v1/admin/domain-aliases";
  // One final dot is accepted elsewhere, so the doubled dot marks the limit. An unusable target
  // gives the same text on both routes but another status: 403 for a customer who names someone
  // else's domain, 400 for an administrator who names an id that does not exist.
  const Case cases[] = {
      {t.token, mine, {{"domain_id", own.ID}}, 400, ""},
      {t.token, mine, {{"domain_id", own.ID}, {"name", " spaced.example"}}, 400, "invalid domain name"},
      {t.token, mine, {{"domain_id", own.ID}, {"name", "bad_name.example"}}, 400, "invalid domain name"},
      {t.token, mine, {{"domain_id", own.ID}, {"name", "two.dots.example.."}}, 400, "invalid domain name"},
      {t.token, mine, {{"domain_id", theirs.ID}, {"name", "x.example"}}, 403, "domain not found"},
      {t.token, mine, {{"domain_id", own.ID}, {"name", "HELD.example"}}, 409, "domain already in use"},
      {t.token, mine, {{"domain_id", own.ID}, {"name", "shop.held.example."}}, 409, "domain already in use"},
      {admin, adminPath, {{"domain_id", own.ID}, {"name", "held.example"}}, 409, "domain already in use"},
      {admin, adminPath, {{"domain_id", 999999}, {"name", "x.example"}}, 400, "domain not found"},
  };
  for (const auto& k : cases) {
    agent->clearRequests();
    auto a = callAs(k.token, "POST", k.path, json::serialize(k.body));
    EXPECT_EQ(a.status, k.status) << json::serialize(k.body) << " " << a.raw;
    // An empty error in the table means that only the status is checked.
    if (!k.error.empty()) {
      EXPECT_EQ(a.error(), k.error) << json::serialize(k.body);
    }
    backgroundPool().waitIdle();
    EXPECT_TRUE(agentCalls().empty()) << json::serialize(k.body);
  }
  auto n = db().count<models::DomainAlias>();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// A customer who uses ids of another customer's objects gets the answers for objects that do not
// exist, so the ids reveal nothing. The rows must survive the attempts, and the agent must hear
// nothing.
TEST_F(AliasesAndSubdomains, OtherCustomersAliasesAndSubdomainsAreNotFound) {
  auto t = addTenant();
  auto other = addTenant();
  auto theirSite = addSite(other, "theirs.example");
  auto theirDomain = addDomain("theirs.example", other.customerID, theirSite.ID);
  auto alias = addAlias("alias.theirs.example", theirDomain);
  // Written straight to the database, so no creating route runs and no agent work starts. FullName
  // has to be filled in by hand for that reason.
  models::Subdomain sub;
  sub.DomainID = theirDomain.ID;
  sub.SiteID = theirSite.ID;
  sub.CustomerID = other.customerID;
  sub.Name = "blog";
  sub.FullName = "blog.theirs.example";
  ASSERT_TRUE(db().insert(sub));
  auto ownSite = addSite(t, "mine.example");
  auto ownDomain = addDomain("mine.example", t.customerID, ownSite.ID);

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // In the two POST cases only one of the ids is foreign, first the domain and then the site. This
  // way each ownership check is shown on its own.
  const Case cases[] = {
      {"DELETE", fmt::format("/api/v1/domain-aliases/{}", alias.ID), "", 404, "not found"},
      {"DELETE", fmt::format("/api/v1/subdomains/{}", sub.ID), "", 404, "not found"},
      {"POST", "/api/v1/subdomains",
       json::serialize(json::object{{"domain_id", theirDomain.ID}, {"site_id", ownSite.ID}, {"name", "x"}}), 400,
       "domain not found"},
      {"POST", "/api/v1/subdomains",
       json::serialize(json::object{{"domain_id", ownDomain.ID}, {"site_id", theirSite.ID}, {"name", "x"}}), 400,
       "site not found"},
  };
  for (const auto& k : cases) {
    agent->clearRequests();
    auto a = callAs(t.token, k.method, k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.path << " " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.path;
    backgroundPool().waitIdle();
    EXPECT_TRUE(agentCalls().empty()) << k.path;
  }
  EXPECT_TRUE(db().find<models::DomainAlias>(alias.ID));
  EXPECT_TRUE(db().find<models::Subdomain>(sub.ID));
  // The count also covers the POST cases: a subdomain created by one of them would make it 2.
  auto subs = db().count<models::Subdomain>();
  ASSERT_TRUE(subs);
  EXPECT_EQ(*subs, 1);

  // Lists show only the caller's; a caller without a customer row gets an empty list.
  auto list = callAs(t.token, "GET", "/api/v1/domain-aliases");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.data().as_array().empty());
  // This user has the customer role but no customer row. Reading gives an empty list with 200,
  // while deleting is refused with 403 rather than the 404 another customer gets.
  auto noCustomer = tokenFor(addUser("customer"));
  list = callAs(noCustomer, "GET", "/api/v1/subdomains");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.data().as_array().empty());
  EXPECT_EQ(callAs(noCustomer, "DELETE", fmt::format("/api/v1/subdomains/{}", sub.ID)).status, 403);
  // The administrator's list is an object with a total, whereas the customers' lists above are
  // plain arrays.
  list = callAs(admin, "GET", fmt::format("/api/v1/admin/subdomains?customer_id={}", other.customerID));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data().at("total"), 1);
}

// Creates a subdomain and removes it again. The parent domain and the site have different names on
// purpose: the full name and the zone must come from the domain, the directory and the re-send
// from the site's user.
TEST_F(AliasesAndSubdomains, SubdomainDirectoryRecordAndRemoval) {
  addIP("172.20.0.1");
  addIP("203.0.113.9");
  auto t = addTenant();
  auto s = addSite(t, "host.example");
  auto d = addDomain("Parent.example", t.customerID, s.ID);
  auto a = callAs(t.token, "POST", "/api/v1/subdomains",
                  json::serialize(json::object{{"domain_id", d.ID}, {"site_id", s.ID}, {"name", "Blog"}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Subdomain erstellt");
  const auto& row = a.data().as_object();
  EXPECT_EQ(row.at("full_name"), "Blog.Parent.example") << "nothing is lower-cased";
  // The row holds the path with "public_html/" in front, while the agent's mkdir below gets only
  // "Blog".
  EXPECT_EQ(row.at("document_root"), "public_html/Blog");
  EXPECT_EQ(row.at("php_version"), "8.4");
  EXPECT_EQ(row.at("active"), true);

  backgroundPool().waitIdle();
  auto mkdirs = agentBodies("POST", "/api/v1/filemanager/mkdir");
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].at("username"), json::value(s.LinuxUsername));
  EXPECT_EQ(mkdirs[0].at("path"), "Blog");
  // The record goes into the parent's zone, so the zone in the path is "Parent.example" while the
  // record itself is named "Blog.Parent.example.", with the final dot.
  auto patches = agentBodies("PATCH", "/api/v1/dns/zones/Parent.example/records");
  ASSERT_EQ(patches.size(), 1u);
  const auto& rr = patches[0].at("rrsets").at(0).as_object();
  EXPECT_EQ(rr.at("name"), "Blog.Parent.example.");
  EXPECT_EQ(rr.at("changetype"), "REPLACE");
  EXPECT_EQ(rr.at("ttl"), 3600);
  EXPECT_EQ(rr.at("records").at(0).at("content"), "203.0.113.9");
  EXPECT_EQ(agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure").size(), 1u);

  // Drops the requests of the creation, so that the single PATCH expected below can only be the
  // one from the removal.
  agent->clearRequests();
  auto del = callAs(t.token, "DELETE", fmt::format("/api/v1/subdomains/{}", row.at("id").as_int64()));
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.message(), "Subdomain gelöscht");
  backgroundPool().waitIdle();
  patches = agentBodies("PATCH", "/api/v1/dns/zones/Parent.example/records");
  ASSERT_EQ(patches.size(), 1u);
  // Removal uses the same records route as creation. Only the changetype differs, and the name
  // must be spelled exactly as it was when the record was set.
  EXPECT_EQ(patches[0].at("rrsets").at(0).at("changetype"), "DELETE");
  EXPECT_EQ(patches[0].at("rrsets").at(0).at("name"), "Blog.Parent.example.");
  EXPECT_TRUE(agentBodies("POST", "/api/v1/filemanager/mkdir").empty());
}

// Two gates on the administrator's route: the form of the label and the package of the customer
// who owns the domain. Being an administrator lifts neither.
TEST_F(AliasesAndSubdomains, SubdomainNamesAndTheDomainCustomersPackage) {
  auto unsubscribed = addTenant({}, 1, false);
  auto noPerm = addTenant([](models::Package& p) { p.PermCreateSubdomains = false; });
  auto t = addTenant();
  auto site = addSite(t, "ok.example");
  auto okDomain = addDomain("ok.example", t.customerID, site.ID);
  auto d1 = addDomain("nosub.example", unsubscribed.customerID);
  auto d2 = addDomain("noperm.example", noPerm.customerID);
  struct Case {
    std::uint64_t domainID;
    std::string name;
    int status;
    std::string error;
  };
  // The length limit lies between 63 characters, accepted, and 64, refused. Inner dots are fine,
  // as in "a.b-c", but an empty label or a final dot is not. The accepted names stand last because
  // their background calls are not waited for and could otherwise show up in the check of a later
  // refusal.
  const Case cases[] = {
      {okDomain.ID, "-blog", 400, "invalid subdomain name"},
      {okDomain.ID, "blog-", 400, "invalid subdomain name"},
      {okDomain.ID, "a..b", 400, "invalid subdomain name"},
      {okDomain.ID, "bl_og", 400, "invalid subdomain name"},
      {okDomain.ID, "blog.", 400, "invalid subdomain name"},
      {okDomain.ID, std::string(64, 'a'), 400, "invalid subdomain name"},
      {d1.ID, "blog", 403, "no_subscription"},  // the domain's customer, also for administrators
      {d2.ID, "blog", 403, "permission_denied"},
      {okDomain.ID, "a.b-c", 201, ""},
      {okDomain.ID, std::string(63, 'z'), 201, ""},
  };
  for (const auto& k : cases) {
    agent->clearRequests();
    auto a = callAs(admin, "POST", "/api/v1/admin/subdomains",
                    json::serialize(json::object{{"domain_id", k.domainID}, {"site_id", site.ID}, {"name", k.name}}));
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.raw;
    if (!k.error.empty()) {
      EXPECT_EQ(a.error(), k.error) << k.name;
      backgroundPool().waitIdle();
      EXPECT_TRUE(agentCalls().empty()) << k.name;
    }
  }
  // Sends a name that the loop has just created, so this relies on the "a.b-c" case having passed.
  auto dup = callAs(admin, "POST", "/api/v1/admin/subdomains",
                    json::serialize(json::object{{"domain_id", okDomain.ID}, {"site_id", site.ID}, {"name", "a.b-c"}}));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.error(), "domain already in use");
}

// A subdomain whose full name another customer holds (a domain or an alias's domain row,
// or a name below one) is refused with the domain routes' 409 before any agent call, on
// the customer's and the administrator's route alike.
TEST_F(AliasesAndSubdomains, SubdomainUnderANameAnotherOwnerHoldsIsRefused) {
  auto t = addTenant();
  auto other = addTenant();
  auto site = addSite(t, "mine.example");
  auto mine = addDomain("mine.example", t.customerID, site.ID);
  // Two names below the caller's domain, one held by the other customer and one by the caller.
  // They show that the owner of the name decides, not the mere existence of a domain row.
  addDomain("shop.mine.example", other.customerID);
  addDomain("own.mine.example", t.customerID);
  struct Case {
    std::string token, path, name;
    int status;
  } cases[] = {
      {t.token, "/api/v1/subdomains", "shop", 409},
      {t.token, "/api/v1/subdomains", "SHOP", 409},
      {t.token, "/api/v1/subdomains", "blog.shop", 409},
      {admin, "/api/v1/admin/subdomains", "shop", 409},
      {t.token, "/api/v1/subdomains", "own", 201},  // the caller's own name
      {t.token, "/api/v1/subdomains", "free", 201},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.name);
    agent->clearRequests();
    auto a = callAs(k.token, "POST", k.path,
                    json::serialize(json::object{{"domain_id", mine.ID}, {"site_id", site.ID}, {"name", k.name}}));
    EXPECT_EQ(a.status, k.status) << a.raw;
    // Comes before the continue so that the calls of an accepted case are over before the next
    // round clears the list.
    backgroundPool().waitIdle();
    if (k.status != 409) continue;
    EXPECT_EQ(a.error(), "domain already in use");
    EXPECT_EQ(a.message(), "Diese Domain ist bereits vergeben");
    EXPECT_TRUE(agentCalls().empty());
  }
  // The two rows are "own" and "free".
  auto n = db().count<models::Subdomain>();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

// A name the caller already has as an alias, subdomain or domain is refused with 409 before
// anything is written or sent, in other capitals and with a final dot, on both routes; a new
// name still goes through, and an alias may come back after its deletion (its domain row
// stays).
TEST_F(AliasesAndSubdomains, NamesRepeatedByTheSameCustomerAreRefused) {
  auto t = addTenant();
  auto site = addSite(t, "mine.example");
  auto mine = addDomain("mine.example", t.customerID, site.ID);
  addDomain("extra.example", t.customerID);
  addAlias("alias.mine.example", mine);
  models::Subdomain sub;
  sub.DomainID = mine.ID;
  sub.SiteID = site.ID;
  sub.CustomerID = t.customerID;
  sub.Name = "blog";
  sub.FullName = "blog.mine.example";
  ASSERT_TRUE(db().insert(sub));

  // These enumerators share their names with model types. Inside this test the plain names mean
  // the routes, and the models are reached through models::.
  enum Route { Domain, Alias, Subdomain };
  struct Case {
    Route route;
    bool asAdmin;
    std::string name;  // a label for subdomains
    int status;
  };
  const Case cases[] = {
      {Alias, false, "alias.mine.example", 409},
      {Alias, false, "ALIAS.Mine.example.", 409},
      {Alias, true, "alias.mine.example", 409},
      {Subdomain, false, "blog", 409},
      {Subdomain, false, "BLOG", 409},
      {Subdomain, true, "blog", 409},
      {Domain, false, "extra.example", 409},
      {Domain, true, "Extra.Example", 409},
      {Alias, false, "other.mine.example", 201},
      {Subdomain, false, "news", 201},
      {Domain, true, "another.example", 201},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("route {} admin {} name {}", static_cast<int>(k.route), k.asAdmin, k.name));
    // Accepted cases leave the loop body before the wait further down, so their background calls
    // have to end here, before the list is cleared.
    backgroundPool().waitIdle();
    agent->clearRequests();
    const std::string& token = k.asAdmin ? admin : t.token;
    const std::string prefix = k.asAdmin ? "/api/v1/admin" : "/api/v1";
    json::object body;
    switch (k.route) {
      case Domain:
        // On the administrator's route the caller is not the owner, so customer_id is what ties
        // the new domain to this customer.
        body = {{"name", k.name}, {"customer_id", t.customerID}};
        break;
      case Alias:
        body = {{"domain_id", mine.ID}, {"name", k.name}};
        break;
      case Subdomain:
        body = {{"domain_id", mine.ID}, {"site_id", site.ID}, {"name", k.name}};
        break;
    }
    const char* path = k.route == Domain ? "/domains" : k.route == Alias ? "/domain-aliases" : "/subdomains";
    auto a = callAs(token, "POST", prefix + path, json::serialize(body));
    EXPECT_EQ(a.status, k.status) << a.raw;
    if (k.status != 409) continue;
    EXPECT_EQ(a.error(), "domain already in use");
    EXPECT_EQ(a.message(), "Diese Domain ist bereits vergeben");
    backgroundPool().waitIdle();
    EXPECT_TRUE(agentCalls().empty());
  }
  // A table name cannot be a bound parameter, so it is formatted into the text, which is fine only
  // for the literals passed below. A failed query gives -1, a value no real count can have.
  auto count = [&](const char* table) {
    auto n = db().query(fmt::format("SELECT count(*) FROM {} WHERE customer_id = $1", table), {t.customerID});
    EXPECT_TRUE(n);
    return n ? (*n)[0][0].as<std::int64_t>() : -1;
  };
  // One alias inserted at the start plus "other.mine.example". The subdomains add up the same way
  // from "blog" and "news".
  EXPECT_EQ(count("domain_aliases"), 2);
  EXPECT_EQ(count("subdomains"), 2);
  EXPECT_EQ(count("domains"), 4);  // mine, extra, another and the new alias's row

  // Deleted, the alias may be made again although its domain row stayed.
  auto row = db().first<models::DomainAlias>(db::where("name = 'alias.mine.example'"));
  ASSERT_TRUE(row);
  ASSERT_EQ(callAs(t.token, "DELETE", fmt::format("/api/v1/domain-aliases/{}", row->ID)).status, 200);
  // Lets the background steps of the deletion finish first, so that they cannot interfere with
  // those of the new alias.
  backgroundPool().waitIdle();
  auto again = callAs(t.token, "POST", "/api/v1/domain-aliases",
                      json::serialize(json::object{{"domain_id", mine.ID}, {"name", "alias.mine.example"}}));
  EXPECT_EQ(again.status, 201) << again.raw;
}

// Names another owner holds, through every route that creates a name for a customer: the
// other customer's alias, subdomain and staging hosts, a server's host name and the panel's
// own host are refused with 409 before any agent call, also below them, in capitals and
// with a final dot; a free name still goes through.
class HeldNames : public AliasesAndSubdomains {
 protected:
  void SetUp() override {
    AliasesAndSubdomains::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto r = db().exec("TRUNCATE joomla_installations RESTART IDENTITY CASCADE");
    ASSERT_TRUE(r) << r.error().msg;
    // Given as a full URL with capitals, port and path, while the cases use the bare
    // "panel.mine.example". Only the host part may count, without regard to case.
    services::setPanelHost("https://Panel.Mine.example:8443/login");
  }
  void TearDown() override {
    backgroundPool().waitIdle();
    // The panel host is kept outside the fixture, so it has to be put back or later tests would
    // find the name below "mine.example" still held. w can be null when SetUp did not get through.
    if (w) services::setPanelHost(w->cfg.PanelBaseURL);
    AliasesAndSubdomains::TearDown();
  }
};

// Runs one set of held names through six routes. The held names lie below the caller's own domain,
// so owning "mine.example" must not be enough to take them.
TEST_F(HeldNames, EveryCreatingRouteRefusesAnotherOwnersName) {
  auto t = addTenant();
  auto other = addTenant();
  auto site = addSite(t, "mine.example");
  auto mine = addDomain("mine.example", t.customerID, site.ID);
  // The other customer holds names below the caller's own domain: an alias, a subdomain and
  // the hosts of two staging copies; one server is known under a name there too.
  auto theirs = addDomain("theirs.example", other.customerID);
  addAlias("alias.mine.example", theirs);
  // The row hangs on the caller's site but carries the other customer's id, and so do the two
  // installations below. The refusals therefore depend on CustomerID and not on who owns the site.
  models::Subdomain sub;
  sub.DomainID = theirs.ID;
  sub.SiteID = site.ID;
  sub.CustomerID = other.customerID;
  sub.Name = "sub";
  sub.FullName = "sub.mine.example";
  ASSERT_TRUE(db().insert(sub));
  models::WordPressInstallation wp;
  wp.SiteID = site.ID;
  wp.CustomerID = other.customerID;
  wp.AdminUser = "a";
  wp.StagingDomain = "wpstage.mine.example";
  ASSERT_TRUE(db().insert(wp));
  models::JoomlaInstallation jo;
  jo.SiteID = site.ID;
  jo.CustomerID = other.customerID;
  jo.AdminUser = "a";
  jo.StagingDomain = "jstage.mine.example";
  ASSERT_TRUE(db().insert(jo));
  models::Server node;
  node.Name = "node";
  node.Hostname = "node.mine.example";
  node.AgentURL = "https://203.0.113.7:50000";
  // An inactive server still holds its host name: the cases with "node" expect a refusal.
  node.Active = false;
  ASSERT_TRUE(db().insert(node));
  std::uint64_t resellerID = 0;
  auto reseller = addReseller(resellerID);

  enum Route { Domain, Alias, Subdomain, SiteCreate, SiteRename, Branding };
  struct Case {
    Route route;
    std::string name;  // a label for subdomains
    int status;
    std::string error;
  };
  const std::string inUse = "domain already in use";
  // Each route gets its own free name, since a name created by one route would be taken for the
  // next. Renaming a site reports "domain_taken" where the other routes say "domain already in
  // use", and it has no accepted case, so the site's domain must come out of the table unchanged.
  const Case cases[] = {
      {Domain, "alias.mine.example", 409, inUse},
      {Domain, "www.SUB.mine.example", 409, inUse},
      {Domain, "wpstage.mine.example", 409, inUse},
      {Domain, "JStage.Mine.example", 409, inUse},
      {Domain, "node.mine.example", 409, inUse},
      {Domain, "panel.mine.example", 409, inUse},
      {Domain, "free1.mine.example", 201, ""},
      {Alias, "ALIAS.mine.example.", 409, inUse},
      {Alias, "x.sub.mine.example.", 409, inUse},
      {Alias, "wpstage.mine.example", 409, inUse},
      {Alias, "a.panel.mine.example", 409, inUse},
      {Alias, "free2.mine.example", 201, ""},
      {Subdomain, "alias", 409, inUse},
      {Subdomain, "SUB", 409, inUse},
      {Subdomain, "x.jstage", 409, inUse},
      {Subdomain, "node", 409, inUse},
      {Subdomain, "panel", 409, inUse},
      {Subdomain, "free3", 201, ""},
      {SiteCreate, "sub.mine.example", 409, inUse},
      {SiteCreate, "Alias.Mine.example", 409, inUse},
      {SiteCreate, "shop.wpstage.mine.example", 409, inUse},
      {SiteCreate, "free4.mine.example", 201, ""},
      {SiteRename, "jstage.mine.example", 409, "domain_taken"},
      {SiteRename, "www.alias.mine.example", 409, "domain_taken"},
      {SiteRename, "panel.mine.example", 409, "domain_taken"},
      {Branding, "sub.mine.example", 409, inUse},
      {Branding, "wpstage.mine.example", 409, inUse},
      {Branding, "node.mine.example", 409, inUse},
      {Branding, "panel.mine.example", 409, inUse},
      {Branding, "free5.example", 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("route {} name {}", static_cast<int>(k.route), k.name));
    // An accepted case ends its round without waiting, so its agent calls must finish here before
    // the list is cleared.
    backgroundPool().waitIdle();
    agent->clearRequests();
    Answer a;
    switch (k.route) {
      case Domain:
        a = callAs(t.token, "POST", "/api/v1/domains", json::serialize(json::object{{"name", k.name}}));
        break;
      case Alias:
        a = callAs(t.token, "POST", "/api/v1/domain-aliases",
                   json::serialize(json::object{{"domain_id", mine.ID}, {"name", k.name}}));
        break;
      case Subdomain:
        a = callAs(t.token, "POST", "/api/v1/subdomains",
                   json::serialize(json::object{{"domain_id", mine.ID}, {"site_id", site.ID}, {"name", k.name}}));
        break;
      case SiteCreate:
        a = callAs(t.token, "POST", "/api/v1/sites",
                   json::serialize(json::object{{"domain", k.name}, {"php_version", "8.3"}}));
        break;
      case SiteRename:
        // The site's document root is sent back as it is stored, so the request does not ask for a
        // move of the directory along with the new name.
        a = callAs(t.token, "PUT", fmt::format("/api/v1/sites/{}", site.ID),
                   json::serialize(json::object{
                       {"domain", k.name}, {"document_root", site.DocumentRoot}, {"php_version", "8.3"}}));
        break;
      case Branding:
        a = callAs(reseller.token, "PUT", "/api/v1/reseller/branding",
                   json::serialize(json::object{{"branding_custom_domain", k.name}}));
        break;
    }
    EXPECT_EQ(a.status, k.status) << a.raw;
    if (k.status != 409) continue;
    EXPECT_EQ(a.error(), k.error);
    backgroundPool().waitIdle();
    EXPECT_TRUE(agentCalls().empty());
  }
  // None of the refused renames may have written the new domain before the refusal.
  EXPECT_EQ(siteRow(site.ID)->Domain, "mine.example");
}

}  // namespace
}  // namespace hd::test::sites
