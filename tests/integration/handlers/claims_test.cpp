// Two tenants claiming one host name, or many creates claiming one quota, at the same
// instant, through the real route table with a slow fake agent: one owner, the others 409,
// and no agent write for a loser. The last test races a claim across two server processes
// on one database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <future>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "agent/server_bound.hpp"
#include "core/crypto.hpp"
#include "core/worker_pool.hpp"
#include "handlers/auth/tokens.hpp"
#include "handlers/installer/auto_database.hpp"
#include "middleware/caller_limit.hpp"
#include "services/claim.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/domains.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/importer/plesk/executor.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test::databases {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr int kTrials = 8;

// Agent routes whose answers come late, so that both requests are inside their create at once.
constexpr std::string_view kSlowCreates[] = {"/api/v1/sites",        "/api/v1/dns/zones",       "/api/v1/email/mailboxes",
                                             "/api/v1/databases",    "/api/v1/ftp/accounts",    "/api/v1/wordpress/clone",
                                             "/api/v1/joomla/clone"};

std::string freshLabel(std::string_view prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}-{}", prefix, ::getpid(), n++);
}

class Claims : public DatabaseTest {
  std::map<std::uint64_t, std::uint64_t> wordpressOf_, joomlaOf_;

 public:
  Answer post(const Tenant& who, const std::string& target, const json::object& body) {
    return as(who.token, "POST", target, json::serialize(body));
  }

  // Renames the tenant's own site, its other settings sent back as stored.
  Answer renameSite(const Tenant& who, const std::string& name) {
    auto site = db().find<models::Site>(who.siteID);
    EXPECT_TRUE(site.has_value());
    if (!site) return {};
    return as(who.token, "PUT", fmt::format("/api/v1/sites/{}", who.siteID),
              json::serialize(json::object{
                  {"domain", name}, {"document_root", site->DocumentRoot.empty() ? "public_html" : site->DocumentRoot}, {"php_version", site->PHPVersion}}));
  }

 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    // Many creates of one caller at once on purpose, each waiting its turn on one key: the
    // bounds of one caller's writes and of a wait (409 "busy") are another suite's (Liveness).
    middleware::setCallerWriteLimit(1000);
    middleware::setCallerRequestLimit(1000);
    // Nor are the request workers' shares of one managed server this suite's.
    savedServerLimits_ = agent::serverLimits();
    auto limits = savedServerLimits_;
    limits.requestCalls = limits.requestBudget = limits.slowCalls = 1000;
    agent::setServerLimits(limits);
    services::setClaimWait(2min);
    for (auto path : kSlowCreates) agent->slowDown("POST", std::string(path), 150ms);
    // Rows of earlier tests would count against the subscriptions whose ids come again.
    auto r = db().exec(
        "TRUNCATE domains, domain_aliases, subdomains, dns_zones, ftp_accounts, wordpress_installations, "
        "joomla_installations RESTART IDENTITY CASCADE");
    ASSERT_TRUE(r) << r.error().msg;
  }

  void TearDown() override {
    middleware::setCallerWriteLimit(middleware::kDefaultCallerWriteLimit);
    middleware::setCallerRequestLimit(middleware::kDefaultCallerRequestLimit);
    agent::setServerLimits(savedServerLimits_);
    services::setClaimWait(services::kDefaultClaimWait);
    DatabaseTest::TearDown();
  }
  agent::ServerLimits savedServerLimits_;

  static void withToolkits(models::Package& p) { p.PermWordPressToolkit = p.PermJoomlaToolkit = true; }

  // Every call started together (a barrier), answers in order.
  static std::vector<Answer> atOnce(const std::vector<std::function<Answer()>>& calls) {
    std::vector<Answer> out(calls.size());
    std::barrier start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        out[i] = calls[i]();
      });
    for (auto& t : threads) t.join();
    return out;
  }

  std::uint64_t addDomainRow(const Tenant& t, const std::string& name) {
    models::Domain d;
    d.Name = name;
    d.CustomerID = t.customer.ID;
    d.SubscriptionID = t.subscriptionID;
    d.SiteID = t.siteID;
    d.Status = "active";
    EXPECT_TRUE(db().insert(d));
    return d.ID;
  }

  // Customers whose rows carry the name or a name of its registrable domain, in any case,
  // with or without the final dot.
  std::int64_t owners(const std::string& registrable) {
    return countRows(fmt::format(
        "SELECT count(DISTINCT customer_id) FROM ("
        " SELECT customer_id, domain AS n FROM sites UNION ALL SELECT customer_id, name FROM domains"
        " UNION ALL SELECT customer_id, name FROM domain_aliases UNION ALL SELECT customer_id, zone_name FROM dns_zones"
        " UNION ALL SELECT customer_id, staging_domain FROM wordpress_installations"
        " UNION ALL SELECT customer_id, staging_domain FROM joomla_installations"
        ") x WHERE rtrim(lower(n), '.') = '{0}' OR rtrim(lower(n), '.') LIKE '%.{0}'",
        registrable));
  }

 public:
  // The tenant's live WordPress or Joomla installation (made once; its package must grant the
  // toolkit, `withToolkits`): what a staging clone copies.
  std::uint64_t installOf(const Tenant& who, bool joomla) {
    auto& id = (joomla ? joomlaOf_ : wordpressOf_)[who.customer.ID];
    if (id != 0) return id;
    if (joomla) {
      models::JoomlaInstallation r;
      r.SiteID = who.siteID;
      r.SubscriptionID = who.subscriptionID;
      r.CustomerID = who.customer.ID;
      r.AdminUser = "jadmin";
      r.Status = "active";
      EXPECT_TRUE(db().insert(r));
      return id = r.ID;
    }
    models::WordPressInstallation r;
    r.SiteID = who.siteID;
    r.SubscriptionID = who.subscriptionID;
    r.CustomerID = who.customer.ID;
    r.AdminUser = "wpadmin";
    r.Status = "active";
    EXPECT_TRUE(db().insert(r));
    return id = r.ID;
  }

 protected:
  std::size_t agentDeletes() {
    auto all = agent->requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const fake::RecordedRequest& r) { return r.method == "DELETE"; }));
  }
};

// One claimant's request: the route and its body for a name.
struct Claimant {
  std::string label;
  std::function<Answer(Claims&, const Tenant&, std::uint64_t domainID, const std::string& name)> send;
  bool createsSite = false;  // a win makes one site on the agent
  int wins = 201;
  std::string agentWrite = "";  // set: the agent route only a win reaches (POST)
};

Claimant site() {
  return {"site", [](Claims& t, const Tenant& who, std::uint64_t, const std::string& n) {
            return t.post(who, "/api/v1/sites", {{"domain", n}, {"php_version", "8.3"}});
          },
          true};
}
Claimant rename() {
  return {"rename", [](Claims& t, const Tenant& who, std::uint64_t, const std::string& n) { return t.renameSite(who, n); },
          false, 200};
}
Claimant domain(std::string_view prefix = "") {
  return {"domain", [prefix = std::string(prefix)](Claims& t, const Tenant& who, std::uint64_t, const std::string& n) {
            return t.post(who, "/api/v1/domains", {{"name", prefix + n}});
          }};
}
Claimant alias(std::string_view prefix = "") {
  return {"alias", [prefix = std::string(prefix)](Claims& t, const Tenant& who, std::uint64_t d, const std::string& n) {
            return t.post(who, "/api/v1/domain-aliases", {{"domain_id", d}, {"name", prefix + n}});
          }};
}
// A staging copy of the tenant's WordPress or Joomla installation onto the name.
Claimant stagingClone(bool joomla = false) {
  return {joomla ? "joomla clone" : "wordpress clone",
          [joomla](Claims& t, const Tenant& who, std::uint64_t, const std::string& n) {
            return t.post(who, fmt::format("/api/v1/{}/{}/clone", joomla ? "joomla" : "wordpress", t.installOf(who, joomla)),
                          {{"target_url", "https://" + n}});
          },
          false, 201, joomla ? "/api/v1/joomla/clone" : "/api/v1/wordpress/clone"};
}
Claimant zone(std::string_view prefix = "") {
  return {"zone", [prefix = std::string(prefix)](Claims& t, const Tenant& who, std::uint64_t, const std::string& n) {
            return t.post(who, "/api/v1/dns/zones", {{"zone_name", prefix + n}});
          }};
}

// Upper-cases the name's first letters: the same name in another spelling.
std::string shout(std::string n) {
  for (std::size_t i = 0; i < n.size() && i < 4; ++i) n[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[i])));
  return n;
}

TEST_F(Claims, TwoTenantsNeverOwnOneName) {
  struct Pair {
    std::string label;
    Claimant first, second;
    bool shoutSecond = false;
    // Set: the first claims the name above this private suffix, the second a fresh name
    // below it (one registrable domain, though the full list cuts between them).
    std::string privateSuffix = "";
  };
  const std::vector<Pair> pairs = {
      {"domain vs site", domain(), site()},
      {"alias vs site", alias(), site()},
      {"alias vs zone", alias(), zone()},
      {"zone p.x vs domain shop.p.x", zone(), domain("shop.")},
      {"domain with its zone vs zone", domain(), zone()},
      {"site vs site, other case", site(), site(), true},
      {"alias vs alias, other case", alias(), alias(), true},
      {"domain vs domain, other case", domain(), domain(), true},
      {"site above a hoster's suffix vs site below it", site(), site(), false, "us-east-1.amazonaws.com"},
      {"site rename vs domain below it", rename(), domain("shop.")},
      {"staging clone target vs domain", stagingClone(), domain()},
      {"staging clone target vs domain, other case", stagingClone(), domain(), true},
      {"site vs joomla staging clone target, other case", site(), stagingClone(true), true},
      {"staging clone target vs zone", stagingClone(), zone()},
  };
  auto a = addTenant(1, withToolkits);
  auto b = addTenant(1, withToolkits);
  const auto domainA = addDomainRow(a, freshLabel("base-a") + ".example");
  const auto domainB = addDomainRow(b, freshLabel("base-b") + ".example");
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.label);
    for (int trial = 0; trial < kTrials; ++trial) {
      const bool hoster = !p.privateSuffix.empty();
      const std::string name = hoster ? p.privateSuffix.substr(p.privateSuffix.find('.') + 1)
                                      : freshLabel("claim") + ".example";
      const std::string secondName = hoster ? freshLabel("claim") + "." + p.privateSuffix : name;
      agent->clearRequests();
      auto answers = atOnce({
          [&] { return p.first.send(*this, a, domainA, name); },
          [&] { return p.second.send(*this, b, domainB, p.shoutSecond ? shout(secondName) : secondName); },
      });
      const bool firstWon = answers[0].status == p.first.wins, secondWon = answers[1].status == p.second.wins;
      ASSERT_TRUE(firstWon != secondWon && (firstWon ? answers[1] : answers[0]).status == 409)
          << answers[0].raw << "\n" << answers[1].raw;
      for (const auto& ans : answers) {
        if (ans.status != 409) continue;
        const bool zoneRow = ans.error() == "zone already exists", renameRow = ans.error() == "domain_taken";
        EXPECT_TRUE(zoneRow || renameRow || ans.error() == "domain already in use") << ans.raw;
      }
      EXPECT_EQ(owners(name), 1);
      const bool siteWon = (firstWon && p.first.createsSite) || (secondWon && p.second.createsSite);
      EXPECT_EQ(agent->requests("POST", "/api/v1/sites").size(), siteWon ? 1u : 0u);
      for (const auto& [c, won] : {std::pair{&p.first, firstWon}, std::pair{&p.second, secondWon}})
        if (!c->agentWrite.empty()) {
          EXPECT_EQ(agent->requests("POST", c->agentWrite).size(), won ? 1u : 0u) << c->label;
        }
      EXPECT_EQ(agentDeletes(), 0u);
      EXPECT_TRUE(agent->requests("POST", "/api/v1/wordpress/delete-staging").empty());
      EXPECT_TRUE(agent->requests("POST", "/api/v1/joomla/delete-staging").empty());
      if (hoster) {  // the fixed name is claimed again in the next trial
        EXPECT_TRUE(db().exec(fmt::format("DELETE FROM sites WHERE rtrim(lower(domain), '.') = '{0}'"
                                          " OR rtrim(lower(domain), '.') LIKE '%.{0}'",
                                          name)));
      }
    }
  }

  // Control: one claimant alone.
  EXPECT_EQ(site().send(*this, a, domainA, freshLabel("alone") + ".example").status, 201);
  EXPECT_EQ(zone().send(*this, b, domainB, freshLabel("alone") + ".example").status, 201);
  EXPECT_EQ(stagingClone().send(*this, a, domainA, freshLabel("alone") + ".example").status, 201);
}

TEST_F(Claims, TwentyIdenticalCreatesMakeOneSiteAndOneSubscription) {
  auto t = addTenant();
  const std::string name = freshLabel("twenty") + ".example";
  std::vector<std::function<Answer()>> calls(20, [&] {
    return as(t.token, "POST", "/api/v1/sites", json::serialize(json::object{{"domain", name}, {"php_version", "8.3"}}));
  });
  agent->clearRequests();
  auto answers = atOnce(calls);
  int created = 0;
  for (const auto& ans : answers) {
    if (ans.status == 201) ++created;
    else EXPECT_EQ(ans.error(), "domain already in use") << ans.raw;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(agent->requests("POST", "/api/v1/sites").size(), 1u);
  EXPECT_EQ(agentDeletes(), 0u);

  // The same through provisioning for an existing customer.
  auto admin = adminToken();
  auto pkg = db().first<models::Package>();
  ASSERT_TRUE(pkg);
  const std::string sub = freshLabel("sub") + ".example";
  std::vector<std::function<Answer()>> provisions(20, [&] {
    return as(admin, "POST", "/api/v1/admin/subscriptions",
              json::serialize(json::object{{"customer_id", t.customer.ID}, {"package_id", pkg->ID}, {"domain", sub}}));
  });
  agent->clearRequests();
  answers = atOnce(provisions);
  created = 0;
  for (const auto& ans : answers) {
    if (ans.status == 201) ++created;
    else {
      EXPECT_EQ(ans.status, 409) << ans.raw;
      EXPECT_EQ(ans.error(), "domain already in use") << ans.raw;
      EXPECT_EQ(ans.raw.find("SQLSTATE"), std::string::npos) << ans.raw;
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(agent->requests("POST", "/api/v1/sites").size(), 1u);
  EXPECT_EQ(agentDeletes(), 0u);
}

// A database create of the name an install's automatic database takes next, and that install
// with auto_create_db, at the same instant: each takes its keys in one sorted step, so both
// answer at once, one of them with the name (they once waited on each other until a claim
// gave up after minutes with 500).
TEST_F(Claims, ADatabaseCreateAndAnInstallOfItsAutomaticNameBothAnswer) {
  auto t = addTenant(1, [](models::Package& p) { withToolkits(p); });
  const std::string prefix = fmt::format("c{}_", t.customer.ID);
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    std::string next;
    for (const auto& n : handlers::autoDatabaseNames(t.customer.ID, "wp", t.siteID))
      if (next.empty() && countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", n)) == 0) next = n;
    ASSERT_FALSE(next.empty());
    auto answers = atOnce({
        [&] {
          return as(t.token, "POST", "/api/v1/databases",
                    json::serialize(json::object{{"name_suffix", next.substr(prefix.size())}, {"site_id", t.siteID}}));
        },
        [&] {
          return as(t.token, "POST", "/api/v1/wordpress",
                    json::serialize(json::object{
                        {"site_id", t.siteID}, {"wp_path", fmt::format("/d{}", trial)}, {"auto_create_db", true}}));
        },
    });
    const auto& database = answers[0];
    const auto& install = answers[1];
    EXPECT_TRUE(database.status == 201 || (database.status == 409 && database.error() == "database name already in use"))
        << database.raw;
    EXPECT_EQ(install.status, 200) << install.raw;
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", next)), 1);
    w->installerTasks->waitIdle();
  }
}

// Provisioning draws a Linux user that is also its FTP login. Another customer's FTP login
// of that very name made at the same moment is either seen by the draw or refused, and
// nothing of provisioning ever removes it; answers carry no statement text.
TEST_F(Claims, ProvisioningAndAnFTPLoginOfOneName) {
  auto t = addTenant();
  auto other = addTenant();
  auto admin = adminToken();
  auto pkg = db().find<models::Package>(db().find<models::Subscription>(t.subscriptionID)->PackageID);
  ASSERT_TRUE(pkg);
  auto otherSite = db().find<models::Site>(other.siteID);
  ASSERT_TRUE(otherSite);
  // Every draw's suffix is "0101": the login below takes the first draw's name.
  w->provisioner->SetRandomSource([](std::size_t n) -> Result<std::string> {
    if (n == 2) return std::string(2, '\x01');
    return crypto::randomBytes(n);
  });
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string label = freshLabel("prov");
    std::string login;
    for (char ch : label)
      if (std::isalnum(static_cast<unsigned char>(ch)) && login.size() < 12) login.push_back(ch);
    login += "0101";
    agent->clearRequests();
    auto answers = atOnce({
        [&] {
          return as(admin, "POST", "/api/v1/admin/subscriptions",
                    json::serialize(json::object{
                        {"customer_id", t.customer.ID}, {"package_id", pkg->ID}, {"domain", label + ".example"}}));
        },
        [&] {
          return as(other.token, "POST", "/api/v1/ftp/accounts",
                    json::serialize(json::object{{"username", login}, {"home_dir", "/var/www/customers/" + otherSite->LinuxUsername}}));
        },
    });
    const auto& prov = answers[0];
    const auto& ftp = answers[1];
    EXPECT_EQ(prov.raw.find("SQLSTATE"), std::string::npos) << prov.raw;
    EXPECT_TRUE(agent->requests("DELETE", "/api/v1/ftp/accounts/" + login).empty()) << prov.raw;
    // One holder of the name among the rows.
    EXPECT_LE(countRows(fmt::format("SELECT count(*) FROM ftp_accounts WHERE username = '{}'", login)), 1);
    if (ftp.status == 201) {
      EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM subscriptions WHERE linux_username = '{}'", login)), 0);
    } else {
      EXPECT_EQ(ftp.status, 409) << ftp.raw;
    }
  }
  w->provisioner->SetRandomSource(crypto::randomBytes);
}

TEST_F(Claims, QuotaOfTwoAdmitsTwoOfTwentyPerKind) {
  struct Kind {
    std::string label;
    std::string table;
    std::function<std::string(const Tenant&, int)> target;
    std::function<json::object(const Tenant&, int, const std::string& base)> body;
  };
  auto limited = [](models::Package& p) {
    p.MaxDomains = p.MaxSubdomains = p.MaxDomainAliases = p.MaxDatabases = p.MaxMailboxes = p.MaxFTPAccounts = 2;
    p.MaxSites = 3;  // the tenant's own site and two more
  };
  const std::vector<Kind> kinds = {
      {"site", "sites", [](const Tenant&, int) { return std::string("/api/v1/sites"); },
       [](const Tenant&, int i, const std::string& base) { return json::object{{"domain", fmt::format("s{}.{}", i, base)}, {"php_version", "8.3"}}; }},
      {"domain", "domains", [](const Tenant&, int) { return std::string("/api/v1/domains"); },
       [](const Tenant&, int i, const std::string&) { return json::object{{"name", freshLabel(fmt::format("d{}-", i)) + ".example"}}; }},
      {"database", "databases", [](const Tenant&, int) { return std::string("/api/v1/databases"); },
       [](const Tenant&, int i, const std::string&) { return json::object{{"name_suffix", fmt::format("q{}", i)}}; }},
      {"mailbox", "mailboxes", [](const Tenant&, int) { return std::string("/api/v1/email/mailboxes"); },
       [](const Tenant&, int i, const std::string& base) {
         return json::object{{"email", fmt::format("m{}@{}", i, base)}, {"password", "Secret-Pass-1"}, {"quota_mb", 10}};
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.label);
    auto t = addTenant(1, limited);
    const std::string base = freshLabel("quota") + ".example";
    addDomainRow(t, base);
    if (k.label == "domain") {
      ASSERT_TRUE(db().exec(fmt::format("DELETE FROM domains WHERE customer_id = {}", t.customer.ID)));
    }
    std::vector<std::function<Answer()>> calls;
    for (int i = 0; i < 20; ++i)
      calls.push_back([&, i] { return as(t.token, "POST", k.target(t, i), json::serialize(k.body(t, i, base))); });
    auto answers = atOnce(calls);
    int created = 0, refused = 0;
    for (const auto& ans : answers) {
      if (ans.status == 201) ++created;
      else if (ans.status == 409 && ans.error() == "quota_exceeded") ++refused;
      else {
        ADD_FAILURE() << ans.raw;
      }
    }
    EXPECT_EQ(created, 2);
    EXPECT_EQ(refused, 18);
    const std::int64_t before = k.label == "site" ? 1 : 0;
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM {} WHERE customer_id = {}", k.table, t.customer.ID)), before + 2);
  }

  // The mail total: 10 mailboxes of 300 MB at once against 1000 MB.
  auto t = addTenant(1, [](models::Package& p) {
    p.MaxMailQuotaTotalMB = 1000;
    p.MaxMailboxQuotaMB = 500;
  });
  const std::string base = freshLabel("total") + ".example";
  addDomainRow(t, base);
  std::vector<std::function<Answer()>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back([&, i] {
      return as(t.token, "POST", "/api/v1/email/mailboxes",
                fmt::format(R"({{"email": "t{}@{}", "password": "Secret-Pass-1", "quota_mb": 300}})", i, base));
    });
  auto answers = atOnce(calls);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.status == 201; }), 3);
  EXPECT_LE(countRows(fmt::format("SELECT COALESCE(sum(quota_mb), 0) FROM mailboxes WHERE customer_id = {}", t.customer.ID)),
            1000);
}

// Each create counts its quota under the kind's key: while a test transaction holds that key
// and lowers the limit to what is already used, the create waits (its backend waits on the
// advisory lock, the request stays unanswered); once that commits, the create must see the
// new limit and refuse. A count read before the key would still see room and create.
TEST_F(Claims, EveryQuotaCreateCountsUnderItsKey) {
  struct Row {
    std::string label;
    std::string kind;    // quotaClaimKey's
    std::string column;  // the package's limit
    std::function<Answer(Claims&, const Tenant&, const std::string& base, int i)> create;
    int created = 201;   // the route's success
    bool leaveRoom = false;  // control: the held transaction keeps the limit
  };
  auto postAs = [](Claims& self, const Tenant& t, const char* target, json::object body) {
    return self.post(t, target, body);
  };
  const std::vector<Row> rows = {
      {"sites", "site", "max_sites",
       [&](Claims& self, const Tenant& t, const std::string& base, int i) {
         return postAs(self, t, "/api/v1/sites", {{"domain", fmt::format("s{}.{}", i, base)}, {"php_version", "8.3"}});
       }},
      {"domains", "domain", "max_domains",
       [&](Claims& self, const Tenant& t, const std::string&, int i) {
         return postAs(self, t, "/api/v1/domains", {{"name", freshLabel(fmt::format("wait{}-", i)) + ".example"}});
       }},
      {"aliases", "domain_alias", "max_domain_aliases",
       [&](Claims& self, const Tenant& t, const std::string& base, int i) {
         auto own = self.db().first<models::Domain>(db::where("name = $1", base));
         return postAs(self, t, "/api/v1/domain-aliases",
                       {{"domain_id", own ? own->ID : 0}, {"name", freshLabel(fmt::format("alias{}-", i)) + ".example"}});
       }},
      {"subdomains", "subdomain", "max_subdomains",
       [&](Claims& self, const Tenant& t, const std::string& base, int i) {
         auto own = self.db().first<models::Domain>(db::where("name = $1", base));
         return postAs(self, t, "/api/v1/subdomains",
                       {{"domain_id", own ? own->ID : 0}, {"site_id", t.siteID}, {"name", fmt::format("blog{}", i)}});
       }},
      {"databases", "database", "max_databases",
       [&](Claims& self, const Tenant& t, const std::string&, int i) {
         return postAs(self, t, "/api/v1/databases", {{"name_suffix", fmt::format("w{}", i)}});
       }},
      {"mailboxes", "mailbox", "max_mailboxes",
       [&](Claims& self, const Tenant& t, const std::string& base, int i) {
         return postAs(self, t, "/api/v1/email/mailboxes",
                       {{"email", fmt::format("w{}@{}", i, base)}, {"password", "Secret-Pass-1"}, {"quota_mb", 10}});
       }},
      {"FTP accounts", "ftp", "max_ftp_accounts",
       [&](Claims& self, const Tenant& t, const std::string&, int i) {
         auto site = self.db().find<models::Site>(t.siteID);
         return postAs(self, t, "/api/v1/ftp/accounts",
                       {{"username", fmt::format("wait{}_{}", t.customer.ID, i)},
                        {"home_dir", "/var/www/customers/" + (site ? site->LinuxUsername : std::string())}});
       }},
      {"cron jobs", "cronjob", "max_cron_jobs",
       [&](Claims& self, const Tenant& t, const std::string&, int i) {
         return postAs(self, t, "/api/v1/cron",
                       {{"site_id", t.siteID}, {"label", fmt::format("job{}", i)}, {"schedule", "*/5 * * * *"},
                        {"command", "php artisan schedule:run"}});
       },
       200},
      {"control: cron jobs with room left", "cronjob", "max_cron_jobs",
       [&](Claims& self, const Tenant& t, const std::string&, int i) {
         return postAs(self, t, "/api/v1/cron",
                       {{"site_id", t.siteID}, {"label", fmt::format("job{}", i)}, {"schedule", "*/5 * * * *"},
                        {"command", "php artisan schedule:run"}});
       },
       200, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Room for two: one made now, the second the create under test.
    auto t = addTenant(1, [](models::Package& p) {
      p.MaxSites = 3;  // the tenant's own site and two more
      p.MaxDomains = 3;  // the domain below and two more
      p.MaxDomainAliases = p.MaxSubdomains = p.MaxDatabases = p.MaxMailboxes = p.MaxFTPAccounts = p.MaxCronJobs = 2;
    });
    const std::string base = freshLabel("wait") + ".example";
    addDomainRow(t, base);
    auto first = row.create(*this, t, base, 0);
    ASSERT_EQ(first.status, row.created) << first.raw;

    const std::string key = services::quotaClaimKey(t.subscriptionID, row.kind);
    std::future<Answer> second;
    auto held = db().transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {key}); !r)
        return std::unexpected(r.error());
      if (!row.leaveRoom)
        if (auto r = tx.exec(fmt::format("UPDATE packages SET {0} = {0} - 1 WHERE id = "
                                         "(SELECT package_id FROM subscriptions WHERE id = $1)",
                                         row.column),
                             {t.subscriptionID});
            !r)
          return std::unexpected(r.error());
      second = std::async(std::launch::async, [&] { return row.create(*this, t, base, 1); });
      const bool waits = test::eventually([&] {
        return countRows(fmt::format(
                   "SELECT count(*) FROM pg_locks l, (SELECT hashtextextended('{}', 0) AS h) k "
                   "WHERE l.locktype = 'advisory' AND NOT l.granted AND l.objsubid = 1 "
                   "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                   "AND l.classid::bigint = ((k.h >> 32) & 4294967295) AND l.objid::bigint = (k.h & 4294967295)",
                   key)) > 0;
      });
      EXPECT_TRUE(waits) << "the create never waited for " << key;
      EXPECT_NE(second.wait_for(0s), std::future_status::ready) << "answered while the key was held";
      return ok();
    });
    ASSERT_TRUE(held) << held.error().msg;
    auto a = second.get();
    if (row.leaveRoom) {
      EXPECT_EQ(a.status, row.created) << a.raw;
    } else {
      EXPECT_EQ(a.status, 409) << a.raw;
      EXPECT_EQ(a.error(), "quota_exceeded") << a.raw;
    }
  }
}

// Installs count and insert under their quota claim, and an install that makes its own
// database counts it as a database there too.
TEST_F(Claims, InstallsOverALimitOfTwoAdmitTwo) {
  struct Row {
    std::string label;
    std::function<void(models::Package&)> limit;
    bool joomla = false;
    int calls = 20, admitted = 2;
  };
  const std::vector<Row> table = {
      {"wordpress installs", [](models::Package& p) { p.MaxWordPressInstalls = 2; }},
      {"joomla installs", [](models::Package& p) { p.MaxJoomlaInstalls = 2; }, true},
      {"wordpress installs' own databases", [](models::Package& p) { p.MaxDatabases = 2; }},
      {"joomla installs' own databases", [](models::Package& p) { p.MaxDatabases = 2; }, true},
      {"control: no limit", [](models::Package&) {}, false, 3, 3},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    auto t = addTenant(1, [&](models::Package& p) {
      withToolkits(p);
      row.limit(p);
    });
    agent->clearRequests();
    std::vector<std::function<Answer()>> calls;
    for (int i = 0; i < row.calls; ++i)
      calls.push_back([&, i] {
        return as(t.token, "POST", row.joomla ? "/api/v1/joomla" : "/api/v1/wordpress",
                  json::serialize(json::object{{"site_id", t.siteID},
                                               {row.joomla ? "joomla_path" : "wp_path", fmt::format("/p{}", i)},
                                               {"auto_create_db", true}}));
      });
    auto answers = atOnce(calls);
    int installed = 0;
    for (const auto& ans : answers) {
      if (ans.status == 200) ++installed;
      else {
        EXPECT_EQ(ans.status, 409) << ans.raw;
        EXPECT_EQ(ans.error(), "quota_exceeded") << ans.raw;
      }
    }
    EXPECT_EQ(installed, row.admitted);
    const auto table = row.joomla ? "joomla_installations" : "wordpress_installations";
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM {} WHERE customer_id = {}", table, t.customer.ID)), row.admitted);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE customer_id = {}", t.customer.ID)), row.admitted);
    // A refused install never reaches the agent, not even for its database.
    EXPECT_EQ(agent->requests("POST", "/api/v1/databases").size(), static_cast<std::size_t>(row.admitted));
    w->installerTasks->waitIdle();
  }
}

// Provisioning under a reseller counts what it makes against the reseller's pool, under the
// pool's claim: many at once never pass a pool's limit.
TEST_F(Claims, ProvisioningFillsAResellersPoolOnlyToItsLimit) {
  struct Row {
    std::string label;
    std::function<void(models::ResellerPlan&)> limit;
    bool existingCustomer = false;
    int calls = 20, admitted = 2;
  };
  const std::vector<Row> table = {
      {"sites of new customers", [](models::ResellerPlan& p) { p.MaxSites = 2; }},
      {"customers", [](models::ResellerPlan& p) { p.MaxCustomers = 2; }},
      // The customer's own subscription and site are in the pool already.
      {"subscriptions of an existing customer", [](models::ResellerPlan& p) { p.MaxSubscriptions = 3; }, true},
      {"domains of an existing customer", [](models::ResellerPlan& p) { p.MaxDomains = 2; }, true},
      {"control: no limit", [](models::ResellerPlan&) {}, false, 3, 3},
  };
  auto admin = adminToken();
  const auto pkg = db().find<models::Subscription>(addTenant(0).subscriptionID)->PackageID;
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    models::ResellerPlan plan;
    plan.Name = freshLabel("plan");
    row.limit(plan);
    ASSERT_TRUE(db().insert(plan));
    models::Reseller reseller;
    reseller.UserID = addUser("reseller").ID;
    reseller.ResellerPlanID = plan.ID;
    reseller.Email = freshLabel("reseller") + "@example.com";
    ASSERT_TRUE(db().insert(reseller));
    // An existing customer brings one customer, subscription and site into the pool.
    std::optional<Tenant> t;
    if (row.existingCustomer) t = addTenant(1, {}, reseller.ID);
    agent->clearRequests();
    std::vector<std::function<Answer()>> calls;
    for (int i = 0; i < row.calls; ++i)
      calls.push_back([&] {
        const std::string label = freshLabel("pool");
        json::object body{{"package_id", pkg}, {"domain", label + ".example"}};
        if (row.existingCustomer) {
          body["customer_id"] = t->customer.ID;
        } else {
          body["first_name"] = "Pat";
          body["last_name"] = "Pool";
          body["email"] = label + "@example.com";
          body["reseller_id"] = reseller.ID;
        }
        return as(admin, "POST", "/api/v1/admin/subscriptions", json::serialize(body));
      });
    auto answers = atOnce(calls);
    int created = 0;
    for (const auto& ans : answers) {
      if (ans.status == 201) ++created;
      else {
        EXPECT_EQ(ans.status, 409) << ans.raw;
        EXPECT_EQ(ans.error(), "quota_exceeded") << ans.raw;
      }
    }
    EXPECT_EQ(created, row.admitted);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM subscriptions s JOIN customers c ON c.id = s.customer_id"
                                    " WHERE c.reseller_id = {}",
                                    reseller.ID)),
              row.admitted + (row.existingCustomer ? 1 : 0));
    // A refused provisioning never reaches the agent.
    EXPECT_EQ(agent->requests("POST", "/api/v1/sites").size(), static_cast<std::size_t>(row.admitted));
    EXPECT_EQ(agentDeletes(), 0u);
  }
}

// Claims that share no key run side by side, each holding its transaction across its agent
// calls and asking the database more meanwhile: however many come at once, they never hold
// every pooled connection while each waits for another (the test pool has 8).
TEST_F(Claims, ManyProvisioningsOfDifferentNamesAtOnceAllFinish) {
  auto admin = adminToken();
  const auto pkg = db().find<models::Subscription>(addTenant(0).subscriptionID)->PackageID;
  agent->clearRequests();
  std::vector<std::function<Answer()>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back([&] {
      const std::string label = freshLabel("many");
      json::object body{{"package_id", pkg},        {"domain", label + ".example"}, {"first_name", "Pat"},
                        {"last_name", "Many"}, {"email", label + "@example.com"}};
      return as(admin, "POST", "/api/v1/admin/subscriptions", json::serialize(body));
    });
  auto done = std::async(std::launch::async, [&] { return atOnce(calls); });
  if (done.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    // Stuck threads cannot be joined: end the process rather than hang the run.
    ADD_FAILURE() << "provisionings at once never finished (pooled connections exhausted)";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  for (const auto& a : done.get()) EXPECT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(agent->requests("POST", "/api/v1/sites").size(), calls.size());
}

// The administrators' import creates its sites and domains under the name's claim: a
// customer's domain create of the same name at the same moment and the import never both
// win; the import's loser is a warning, and it never reaches the agent.
// The panel's new host is asked about again and stored under its name's claim, as every
// naming route's name: a domain a tenant's create gives them while the settings route checks
// (that create holding the name's key) is seen there, so the host never lands below a name
// whose zone a domain create then makes without asking again.
TEST_F(Claims, ThePanelsNewHostIsAskedUnderItsNamesClaim) {
  auto t = addTenant(1);
  auto admin = adminToken();
  auto before = db().query("SELECT value FROM panel_settings WHERE key = 'panel_url'");
  ASSERT_TRUE(before) << before.error().msg;
  struct Row {
    std::string label;
    bool tenantTakes;  // the held transaction writes the tenant's domain
    int status;
  };
  const Row rows[] = {
      {"a tenant's domain written meanwhile", true, 409},
      {"control: nothing written meanwhile", false, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string base = freshLabel("pnl") + ".example";
    std::future<Answer> put;
    auto held = db().transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {services::nameClaimKey(base)}); !r)
        return std::unexpected(r.error());
      if (row.tenantTakes) {
        models::Domain d;
        d.Name = base;
        d.CustomerID = t.customer.ID;
        d.SubscriptionID = t.subscriptionID;
        d.Status = "active";
        if (auto st = tx.insert(d); !st) return st;
      }
      put = std::async(std::launch::async, [&] {
        return as(admin, "PUT", "/api/v1/admin/settings/panel",
                  json::serialize(json::object{{"panel_url", "https://panel." + base}}));
      });
      EXPECT_TRUE(test::eventually([&] { return test::claimKeyWaiters(db()) > 0; }))
          << "the settings route never waited for the name's key";
      EXPECT_NE(put.wait_for(0s), std::future_status::ready) << "answered while the key was held";
      return ok();
    });
    ASSERT_TRUE(held) << held.error().msg;
    auto got = put.get();
    EXPECT_EQ(got.status, row.status) << got.raw;
  }
  backgroundPool().waitIdle();
  if (before->empty()) {
    EXPECT_TRUE(db().exec("DELETE FROM panel_settings WHERE key = 'panel_url'"));
  } else {
    EXPECT_TRUE(db().exec("UPDATE panel_settings SET value = $1 WHERE key = 'panel_url'",
                          {std::string((*before)[0][0].c_str())}));
  }
}

TEST_F(Claims, ImportSiteAndADomainCreateOfOneName) {
  auto b = addTenant();
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string name = freshLabel("import") + ".example";
    services::plesk::ImportPlan plan;
    services::plesk::CustomerPlan customer;
    customer.PleskLogin = freshLabel("imp");
    customer.Email = customer.PleskLogin + "@example.org";
    customer.Sites = {services::plesk::SitePlan{.Domain = trial % 2 ? shout(name) : name}};
    plan.Customers = {customer};
    agent->clearRequests();
    services::plesk::ExecuteResult imported;
    auto answers = atOnce({
        [&] {
          services::plesk::Executor ex(db(), w->resolver->DefaultServerClient(), nullptr, "https://panel.example");
          imported = ex.Execute(CancelToken::none(), plan);
          return Answer{};
        },
        [&] { return domain().send(*this, b, 0, name); },
    });
    const auto& created = answers[1];
    const bool importWon = countRows(fmt::format("SELECT count(*) FROM sites WHERE lower(domain) = '{}'", name)) == 1;
    EXPECT_EQ(owners(name), 1) << created.raw;
    if (importWon) {
      EXPECT_EQ(created.status, 409) << created.raw;
      EXPECT_EQ(agent->requests("POST", "/api/v1/sites").size(), 1u);
    } else {
      EXPECT_EQ(created.status, 201) << created.raw;
      EXPECT_TRUE(agent->requests("POST", "/api/v1/sites").empty());
      bool warned = false;
      for (const auto& line : imported.Warnings) warned = warned || line.find("held by another owner") != std::string::npos;
      EXPECT_TRUE(warned) << ::testing::PrintToString(imported.Warnings);
    }
    EXPECT_EQ(agentDeletes(), 0u);
  }
  // Control: the import alone makes its site and domain.
  const std::string alone = freshLabel("alone") + ".example";
  services::plesk::ImportPlan plan;
  services::plesk::CustomerPlan customer;
  customer.PleskLogin = freshLabel("imp");
  customer.Email = customer.PleskLogin + "@example.org";
  customer.Sites = {services::plesk::SitePlan{.Domain = alone}};
  plan.Customers = {customer};
  services::plesk::Executor ex(db(), w->resolver->DefaultServerClient(), nullptr, "https://panel.example");
  auto r = ex.Execute(CancelToken::none(), plan);
  EXPECT_EQ(r.SitesCreated, 1) << ::testing::PrintToString(r.Warnings);
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM domains WHERE name = '{}'", alone)), 1);
}

// A lost zone race never reaches the DNS server; a zone the server refuses takes only the
// refused request's row away, and a zone another row holds stays.
TEST_F(Claims, ZoneRaceKeepsTheWinnersZone) {
  auto a = addTenant();
  auto b = addTenant();
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string name = freshLabel("zone") + ".example";
    agent->clearRequests();
    auto answers = atOnce({[&] { return zone().send(*this, a, 0, name); }, [&] { return zone().send(*this, b, 0, shout(name)); }});
    std::vector<int> statuses{answers[0].status, answers[1].status};
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<int>{201, 409})) << answers[0].raw << answers[1].raw;
    EXPECT_EQ(agent->requests("POST", "/api/v1/dns/zones").size(), 1u);
    EXPECT_EQ(agentDeletes(), 0u);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE zone_name = '{}.'", name)), 1);
  }
  // The DNS server refuses (the zone is there already, no row holds it): a clear 409, no row
  // stays, nothing is deleted there.
  const std::string refused = freshLabel("refused") + ".example";
  agent->script("POST", "/api/v1/dns/zones", fake::Reply::error(409, "zone exists"));
  auto r = zone().send(*this, a, 0, refused);
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE zone_name = '{}.'", refused)), 0);
  EXPECT_EQ(agentDeletes(), 0u);
}


// Two server processes over one database: a site through one and a domain of the same
// name through the other, many times at once; the claim holds across processes.
TEST_F(Claims, TwoServerProcessesClaimOneNameOnce) {
  // No agent: the creates stay in the database, which is where the race is decided.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false"));
  auto a = addTenant(0);
  auto b = addTenant(0);
  auto tokenOf = [&](const models::User& u) {
    auto t = handlers::generateToken(db(), "test-secret", u);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  const auto tokenA = tokenOf(a.user), tokenB = tokenOf(b.user);
  const auto portA = freePort();
  ChildProcess first({serverBinary()}, serverEnv(dbName(), portA));
  ASSERT_TRUE(first.waitForLine("HTTP server listening")) << ::testing::PrintToString(first.lines());
  const auto portB = freePort();
  ChildProcess second({serverBinary()}, serverEnv(dbName(), portB));
  ASSERT_TRUE(second.waitForLine("HTTP server listening")) << ::testing::PrintToString(second.lines());

  for (int trial = 0; trial < 20; ++trial) {
    const std::string name = freshLabel("procs") + ".example";
    SimpleResponse ra, rb;
    std::barrier go(2);
    std::thread ta([&] {
      go.arrive_and_wait();
      ra = httpRequest(portA, "POST", "/api/v1/sites",
                       json::serialize(json::object{{"domain", name}, {"php_version", "8.3"}}),
                       {"Authorization: Bearer " + tokenA, "Content-Type: application/json"});
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      rb = httpRequest(portB, "POST", "/api/v1/domains", json::serialize(json::object{{"name", shout(name)}}),
                       {"Authorization: Bearer " + tokenB, "Content-Type: application/json"});
    });
    ta.join();
    tb.join();
    std::vector<int> statuses{ra.status, rb.status};
    std::sort(statuses.begin(), statuses.end());
    ASSERT_EQ(statuses, (std::vector<int>{201, 409})) << ra.body << "\n" << rb.body;
    EXPECT_EQ(owners(name), 1);
  }
  first.signal(SIGTERM);
  second.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
}

}  // namespace
}  // namespace hd::test::databases
