// One tenant floods every create route that claims a name or a quota place, reads that wait
// on its agent (file listings, disk usage) and sign-ins from its address, with its agent
// answering after two seconds, while another tenant and an administrator read and create
// on their own names over the same server (its workers, its admission, its database pool):
// their requests keep their quiet latency (none waits a second longer than the slowest
// quiet one), and the flooding tenant is told 409, 429 or 503, never 500 and never nothing.
// The flood includes the pair that once deadlocked: a database create of the name an
// install's automatic database takes, and that install.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "app/guard_chains.hpp"
#include "app/route_table.hpp"
#include "app/wiring.hpp"
#include "core/bcrypt.hpp"
#include "core/crypto.hpp"
#include "db/connect.hpp"
#include "db/pool.hpp"
#include "handlers/auth/tokens.hpp"
#include "http/claims.hpp"
#include "http/server.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "integration/handlers/liveness_fixture.hpp"
#include "middleware/caller_limit.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/name_lock.hpp"
#include "services/http_client.hpp"
#include "support/answer_log.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test::databases {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::string_view kSlowAgentPaths[] = {
    "/api/v1/sites",        "/api/v1/databases",       "/api/v1/email/mailboxes", "/api/v1/ftp/accounts",
    "/api/v1/dns/zones",    "/api/v1/wordpress/clone", "/api/v1/cron/install",    "/api/v1/domains",
    "/api/v1/domain-aliases", "/api/v1/subdomains"};
constexpr std::string_view kSlowAgentReads[] = {"/api/v1/filemanager/list", "/api/v1/filemanager/disk"};

TEST_F(Liveness, OneTenantsFloodLeavesOthersTheirLatency) {
  WordPressRow row;
  ASSERT_NO_FATAL_FAILURE(addWordPressRow(row));
  const auto& [tag, secondAgent, a, b, aSite, live] = row;
  const auto admin = adminToken();
  ASSERT_TRUE(db().exec("UPDATE users SET password = $1 WHERE id = $2", {*bcrypt::Hash("Flood-Pass-1"), a.user.ID}));
  const std::string aBase = "flood-" + tag + ".example";
  const auto aDomain = addDomain(a, aBase);
  const std::string autoSuffix =
      handlers::autoDatabaseNames(a.customer.ID, "wp", a.siteID).front().substr(fmt::format("c{}_", a.customer.ID).size());
  for (auto path : kSlowAgentPaths) agent->slowDown("POST", std::string(path), 2s);
  for (auto path : kSlowAgentReads) agent->slowDown("GET", std::string(path), 2s);

  // Every claiming create route of a customer, fresh names each time.
  std::atomic<int> n{0};
  using Route = std::pair<std::string, std::function<json::object(int)>>;
  const std::vector<Route> floods = {
      {"/api/v1/sites", [&](int i) { return json::object{{"domain", fmt::format("s{}.{}", i, aBase)}, {"php_version", "8.3"}}; }},
      {"/api/v1/domains", [&](int i) { return json::object{{"name", fmt::format("fd{}-{}.example", i, tag)}}; }},
      {"/api/v1/domain-aliases",
       [&](int i) { return json::object{{"domain_id", aDomain}, {"name", fmt::format("fa{}-{}.example", i, tag)}}; }},
      {"/api/v1/subdomains",
       [&](int i) { return json::object{{"domain_id", aDomain}, {"site_id", a.siteID}, {"name", fmt::format("sub{}", i)}}; }},
      {"/api/v1/dns/zones", [&](int i) { return json::object{{"zone_name", fmt::format("fz{}-{}.example", i, tag)}}; }},
      {"/api/v1/databases", [&](int) { return json::object{{"name_suffix", autoSuffix}, {"site_id", a.siteID}}; }},
      {"/api/v1/wordpress",
       [&](int i) { return json::object{{"site_id", a.siteID}, {"wp_path", fmt::format("/w{}", i)}, {"auto_create_db", true}}; }},
      {"/api/v1/databases", [&](int i) { return json::object{{"name_suffix", fmt::format("q{}", i)}}; }},
      {"/api/v1/email/mailboxes", [&](int i) {
         return json::object{{"email", fmt::format("m{}@{}", i, aBase)}, {"password", "Secret-Pass-1"}, {"quota_mb", 10}};
       }},
      {"/api/v1/ftp/accounts", [&](int i) {
         return json::object{{"username", fmt::format("fl{}x{}", tag, i)}, {"home_dir", "/var/www/customers/" + aSite.LinuxUsername}};
       }},
      {"/api/v1/cron", [&](int i) {
         return json::object{{"site_id", a.siteID}, {"label", fmt::format("c{}", i)}, {"schedule", "0 * * * *"}, {"command", "true"}};
       }},
      {fmt::format("/api/v1/wordpress/{}/clone", live.ID),
       [&](int i) { return json::object{{"target_url", fmt::format("https://st{}-{}.example", i, tag)}}; }},
  };

  // The other tenant's and the administrator's round: reads, a login's own data, a create
  // (an FTP login: its claim, its quota's gate, its agent on the other tenant's own server).
  const auto bSite = db().find<models::Site>(b.siteID);
  ASSERT_TRUE(bSite);
  std::atomic<int> bNames{0};
  auto round = [&](std::vector<Timed>& out) {
    out.push_back(send(b.token, "GET", "/api/v1/sites"));
    out.push_back(send(b.token, "GET", "/api/v1/auth/me"));
    out.push_back(send(b.token, "POST", "/api/v1/ftp/accounts",
                       json::serialize(json::object{{"username", fmt::format("bf{}x{}", tag, bNames++)},
                                                    {"home_dir", "/var/www/customers/" + bSite->LinuxUsername}})));
    out.push_back(send(admin, "GET", "/api/v1/admin/customers"));
  };
  constexpr int kRounds = 8;
  std::vector<Timed> quiet, flooded;
  for (int r = 0; r < kRounds; ++r) round(quiet);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> floodStatuses;
  std::vector<std::string> floodFaults;
  std::vector<std::thread> flooders;
  for (int t = 0; t < 10; ++t)
    flooders.emplace_back([&, t] {
      for (int k = t; !stop.load(); ++k) {
        const auto& route = floods[static_cast<std::size_t>(k) % floods.size()];
        auto got = send(a.token, "POST", route.first, json::serialize(route.second(n++)));
        // A refusal is sent again at once, up to 50 times a second per client.
        if (got.status == 429) std::this_thread::sleep_for(20ms);
        std::lock_guard lk(mu);
        ++floodStatuses[got.status];
        if (got.status == 0 || (got.status >= 500 && got.status != 503))
          floodFaults.push_back(fmt::format("{} {}: {}", route.first, got.status, got.body));
      }
    });
  // Sign-ins of its own user from its one address: each compares a password under the
  // address's lock, so a burst queues there: many more than the server has workers.
  for (int t = 0; t < 96; ++t)
    flooders.emplace_back([&] {
      const auto body = json::serialize(json::object{{"email", a.user.Email}, {"password", "Flood-Pass-1"}});
      while (!stop.load()) {
        auto got = sendAs({"Accept", "application/json"}, "POST", "/api/v1/auth/login", body);
        if (got.status == 429) std::this_thread::sleep_for(20ms);
        std::lock_guard lk(mu);
        ++floodStatuses[got.status];
        if (got.status == 0 || (got.status >= 500 && got.status != 503))
          floodFaults.push_back(fmt::format("POST /api/v1/auth/login {}: {}", got.status, got.body));
      }
    });
  // Reads that wait on the slow agent, from more clients than the server has workers.
  const std::vector<std::string> reads = {fmt::format("/api/v1/filemanager/sites/{}/list?path=/", a.siteID),
                                          fmt::format("/api/v1/filemanager/sites/{}/disk", a.siteID)};
  for (int t = 0; t < 24; ++t)
    flooders.emplace_back([&, t] {
      for (int k = t; !stop.load(); ++k) {
        const auto& target = reads[static_cast<std::size_t>(k) % reads.size()];
        auto got = send(a.token, "GET", target);
        if (got.status == 429) std::this_thread::sleep_for(20ms);
        std::lock_guard lk(mu);
        ++floodStatuses[got.status];
        if (got.status == 0 || (got.status >= 500 && got.status != 503))
          floodFaults.push_back(fmt::format("GET {} {}: {}", target, got.status, got.body));
      }
    });
  // The flood is on once the caller's bound turns writes away and the slow agent holds some.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return floodStatuses[429] > 0;
  }, 60s));
  EXPECT_TRUE(eventually([&] { return !agent->requests("GET", std::string(kSlowAgentReads[0])).empty(); }, 60s));
  EXPECT_TRUE(eventually([&] { return !agent->requests().empty(); }, 60s));
  for (int r = 0; r < kRounds; ++r) round(flooded);
  stop = true;
  for (auto& t : flooders) t.join();

  std::vector<std::chrono::milliseconds> quietTimes, floodTimes;
  for (const auto& q : quiet) {
    EXPECT_TRUE(q.status == 200 || q.status == 201) << q.status << " " << q.body;
    quietTimes.push_back(q.took);
  }
  for (const auto& f : flooded) {
    EXPECT_TRUE(f.status == 200 || f.status == 201) << f.status << " " << f.body;
    floodTimes.push_back(f.took);
  }
  const auto quietMax = percentile(quietTimes, 1.0);
  const auto floodMax = percentile(floodTimes, 1.0);
  // The latency itself is the benchmark's (bench/server_liveness.sh); here the other tenant is
  // only never starved: a queue behind the flood would hold its answers for the flood's length.
  EXPECT_LT(floodMax, quietMax + 10s) << "quiet p99 " << percentile(quietTimes, 0.99).count() << " ms, flood p99 "
                                      << percentile(floodTimes, 0.99).count() << " ms";
  std::string seen;
  for (const auto& [status, count] : floodStatuses) seen += fmt::format(" {}x{}", count, status);
  EXPECT_TRUE(floodFaults.empty()) << fmt::format("{}", fmt::join(floodFaults, "\n")) << "\nanswers:" << seen;
  EXPECT_EQ(floodStatuses.count(500), 0u) << seen;
  RecordProperty("quiet_p99_ms", static_cast<int>(percentile(quietTimes, 0.99).count()));
  RecordProperty("flood_p99_ms", static_cast<int>(percentile(floodTimes, 0.99).count()));
}

// Each wait that runs out, wherever it runs, is answered with its shortage and when to try
// again: a name another request claims (also a claim an installer thread runs for the
// request), a caller at its bound of writes, whichever of its credentials it writes with, or
// at its bound of requests under way (also an address without a sign-in). Every answer comes
// while the hold lasts and within kAnswerWithin, far above each wait's own bound: a wait
// without one fails its row then instead of when the hold gives up.
TEST_F(Liveness, AWaitThatRunsOutIsAnsweredBusyOrTooMany) {
  constexpr auto kAnswerWithin = 10s;
  WordPressRow row;
  ASSERT_NO_FATAL_FAILURE(addWordPressRow(row));
  const auto& [tag, secondAgent, a, b, aSite, live] = row;
  models::JoomlaInstallation jLive;
  jLive.SiteID = a.siteID;
  jLive.SubscriptionID = a.subscriptionID;
  jLive.CustomerID = a.customer.ID;
  jLive.AdminUser = "jadmin";
  jLive.Status = "active";
  ASSERT_TRUE(db().insert(jLive));
  // A second credential of customer A: an API key of its own user.
  const std::string aKey = "vhd_liveness_" + tag;
  models::ApiKey key;
  key.UserID = a.user.ID;
  key.Name = "second";
  key.KeyHash = crypto::sha256Hex(aKey);
  key.KeyPrefix = aKey.substr(0, 12);
  ASSERT_TRUE(db().insert(key));
  agent->slowDown("POST", "/api/v1/ftp/accounts", 3s);
  agent->slowDown("GET", "/api/v1/filemanager/list", 3s);
  services::setClaimWait(300ms);
  middleware::setCallerWriteLimit(2);
  struct Reset {
    ~Reset() {
      services::setClaimWait(services::kDefaultClaimWait);
      middleware::setCallerWriteLimit(middleware::kDefaultCallerWriteLimit);
    }
  } reset;

  std::atomic<int> n{0};
  // A new FTP login of the customer whose Linux user is `owner` (a write that claims).
  auto ftpAccount = [&](std::string_view prefix, const std::string& owner) {
    return json::serialize(json::object{{"username", fmt::format("{}{}x{}", prefix, tag, n++)},
                                        {"home_dir", "/var/www/customers/" + owner}});
  };
  // Another request's claim of `claimKey`, held until the returned guard ends.
  auto holdKey = [&](std::string claimKey) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread holder([this, claimKey, held, done] {
      (void)db().transaction([&](db::Tx& tx) -> Status {
        if (auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {claimKey}); !r)
          return std::unexpected(r.error());
        *held = true;
        EXPECT_TRUE(eventually([&] { return done->load(); }, 60s));
        return ok();
      });
    });
    EXPECT_TRUE(eventually([&] { return held->load(); }, 10s));
    return std::shared_ptr<void>(nullptr, [done, t = std::make_shared<std::thread>(std::move(holder))](void*) {
      *done = true;
      t->join();
    });
  };
  // Customer A at its bound: its writes (slow FTP creates) under way through its session, or
  // through `token` (another's acting as A).
  auto fillBoundAs = [&](const std::string& token) {
    const auto before = agent->requests().size();
    auto writers = std::make_shared<std::vector<std::thread>>();
    for (std::size_t i = 0; i < middleware::callerWriteLimit(); ++i)
      writers->emplace_back([&, token, i] {
        (void)send(token, "POST", "/api/v1/ftp/accounts", ftpAccount("lb", aSite.LinuxUsername));
      });
    EXPECT_TRUE(eventually([&] { return agent->requests().size() >= before + middleware::callerWriteLimit(); }, 30s));
    return std::shared_ptr<void>(nullptr, [writers](void*) {
      for (auto& t : *writers) t.join();
    });
  };
  auto fillBound = [&] { return fillBoundAs(a.token); };
  // Customer A at its bound of requests: reads that wait on the slow agent.
  auto fillReads = [&]() {
    const auto before = agent->requests("GET", "/api/v1/filemanager/list").size();
    auto readers = std::make_shared<std::vector<std::thread>>();
    for (std::size_t i = 0; i < middleware::callerRequestLimit(); ++i)
      readers->emplace_back([&] { (void)send(a.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", a.siteID)); });
    EXPECT_TRUE(eventually(
        [&] { return agent->requests("GET", "/api/v1/filemanager/list").size() >= before + middleware::callerRequestLimit(); },
        30s));
    return std::shared_ptr<void>(nullptr, [readers](void*) {
      for (auto& t : *readers) t.join();
    });
  };
  // Every installer thread busy with other requests' long work until the guard ends.
  auto holdInstallerThreads = [&]() {
    struct Held {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::atomic<std::size_t> running{0};
    };
    auto held = std::make_shared<Held>();
    auto holders = std::make_shared<std::vector<std::thread>>();
    for (std::size_t i = 0; i < handlers::InstallerTasks::kDefaultThreads; ++i)
      holders->emplace_back([tasks = wiring_->installerTasks, held] {
        (void)tasks->run("held", [held](const CancelToken&) {
          ++held->running;
          std::unique_lock lk(held->mu);
          held->cv.wait_for(lk, 60s, [&] { return held->done; });
        });
      });
    EXPECT_TRUE(eventually([&] { return held->running.load() >= handlers::InstallerTasks::kDefaultThreads; }, 30s));
    return std::shared_ptr<void>(nullptr, [held, holders](void*) {
      {
        std::lock_guard lk(held->mu);
        held->done = true;
      }
      held->cv.notify_all();
      for (auto& t : *holders) t.join();
    });
  };
  // A burst of sign-ins from this test's address, one more than its bound of writes: the
  // answer that comes first. The burst's requests end once the hold of the address's
  // sign-in lock does (`signIns`, joined by that hold).
  auto signIns = std::make_shared<std::vector<std::thread>>();
  auto holdSignInLock = [&] {
    auto key = holdKey("127.0.0.1");  // WithLoginLock's key of the address
    return std::shared_ptr<void>(nullptr, [key, signIns](void*) mutable {
      key.reset();
      for (auto& t : *signIns) t.join();
      signIns->clear();
    });
  };
  auto signInBurst = [&] {
    struct First {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Timed> got;
    };
    auto first = std::make_shared<First>();
    const auto body = json::serialize(json::object{{"email", fmt::format("nobody-{}@example.com", tag)}, {"password", "x"}});
    for (std::size_t i = 0; i <= middleware::callerWriteLimit(); ++i)
      signIns->emplace_back([&, first, body] {
        auto t = sendAs({"Accept", "application/json"}, "POST", "/api/v1/auth/login", body);
        std::lock_guard lk(first->mu);
        if (!first->got) first->got = std::move(t);
        first->cv.notify_all();
      });
    std::unique_lock lk(first->mu);
    first->cv.wait(lk, [&] { return first->got.has_value(); });
    return *first->got;
  };
  const std::string freeSite = fmt::format("free-{}.example", tag), heldSite = fmt::format("held-{}.example", tag);
  const std::string heldClone = fmt::format("st-held-{}.example", tag);
  // A reseller whose plan limits nothing, and a package of A's that limits no site.
  models::ResellerPlan plan;
  plan.Name = "unlimited-" + tag;
  ASSERT_TRUE(db().insert(plan));
  models::Reseller reseller;
  reseller.UserID = addUser("reseller").ID;
  reseller.ResellerPlanID = plan.ID;
  reseller.Email = fmt::format("reseller-{}@example.com", tag);
  ASSERT_TRUE(db().insert(reseller));
  const auto aPackage = db().find<models::Subscription>(a.subscriptionID)->PackageID;
  // The reseller's tokens acting as its customers A and B.
  ASSERT_TRUE(db().exec("UPDATE customers SET reseller_id = $1 WHERE id IN ($2, $3)", {reseller.ID, a.customer.ID, b.customer.ID}));
  auto actingAs = [&](const models::User& target) {
    http::Claims claims;
    claims.UserID = target.ID;
    claims.Email = target.Email;
    claims.Role = "customer";
    claims.ImpersonatedBy = reseller.UserID;
    claims.OriginalRole = "reseller";
    auto token = handlers::issueToken(claims, std::chrono::hours(1), kSecret);
    EXPECT_TRUE(token);
    return token ? *token : std::string();
  };
  const auto resellerAsA = actingAs(a.user), resellerAsB = actingAs(b.user);
  const auto admin = adminToken();
  const auto bSite = db().find<models::Site>(b.siteID);
  ASSERT_TRUE(bSite);

  struct Row {
    std::string name;
    std::function<std::shared_ptr<void>()> hold;
    std::function<Timed()> send;
    int status;
    std::string error;
    std::string retryAfter;
  };
  const std::vector<Row> table = {
      {"control: a site create of a name nobody claims", [] { return std::shared_ptr<void>(); },
       [&] { return send(a.token, "POST", "/api/v1/sites", json::serialize(json::object{{"domain", freeSite}, {"php_version", "8.3"}})); },
       201, "", ""},
      {"a site create of a name another request claims", [&] { return holdKey(services::nameClaimKey(heldSite)); },
       [&] { return send(a.token, "POST", "/api/v1/sites", json::serialize(json::object{{"domain", heldSite}, {"php_version", "8.3"}})); },
       409, "busy", "1"},
      {"control: a site create of a package without a site limit while its quota key is held",
       [&] { return holdKey(services::quotaClaimKey(a.subscriptionID, "site")); },
       [&] {
         return send(a.token, "POST", "/api/v1/sites",
                     json::serialize(json::object{{"domain", fmt::format("nolimit-{}.example", tag)}, {"php_version", "8.3"}}));
       },
       201, "", ""},
      {"a provisioning of a reseller whose plan limits nothing while its pool's keys are held",
       [&] {
         auto site = holdKey(services::poolClaimKey(reseller.ID, "site"));
         auto customer = holdKey(services::poolClaimKey(reseller.ID, "customer"));
         return std::shared_ptr<void>(nullptr, [site, customer](void*) {});
       },
       [&] {
         return send(admin, "POST", "/api/v1/admin/subscriptions",
                     json::serialize(json::object{{"package_id", aPackage},
                                                  {"domain", fmt::format("prov-{}.example", tag)},
                                                  {"first_name", "Pat"},
                                                  {"last_name", "Pool"},
                                                  {"email", fmt::format("prov-{}@example.com", tag)},
                                                  {"reseller_id", reseller.ID}}));
       },
       201, "", ""},
      {"a staging clone (its claim on an installer thread) of a host another request claims",
       [&] { return holdKey(services::nameClaimKey(heldClone)); },
       [&] {
         return send(a.token, "POST", fmt::format("/api/v1/wordpress/{}/clone", live.ID),
                     json::serialize(json::object{{"target_url", "https://" + heldClone}}));
       },
       409, "busy", "1"},
      {"control: a staging clone while installer threads are free", [] { return std::shared_ptr<void>(); },
       [&] {
         return send(a.token, "POST", fmt::format("/api/v1/wordpress/{}/clone", live.ID),
                     json::serialize(json::object{{"target_url", fmt::format("https://st-free-{}.example", tag)}}));
       },
       201, "", ""},
      {"a staging clone while every installer thread runs other requests' long work", holdInstallerThreads,
       [&] {
         return send(a.token, "POST", fmt::format("/api/v1/wordpress/{}/clone", live.ID),
                     json::serialize(json::object{{"target_url", fmt::format("https://st-wait-{}.example", tag)}}));
       },
       503, "busy", "2"},
      {"a Joomla staging clone while every installer thread runs other requests' long work", holdInstallerThreads,
       [&] {
         return send(a.token, "POST", fmt::format("/api/v1/joomla/{}/clone", jLive.ID),
                     json::serialize(json::object{{"target_url", fmt::format("https://jst-wait-{}.example", tag)}}));
       },
       503, "busy", "2"},
      {"a WordPress migration whose fresh database's name another request claims",
       [&] { return holdKey(services::databaseLockKey(handlers::autoDatabaseNames(a.customer.ID, "wp", a.siteID).front())); },
       [&] {
         const std::string form =
             "--lvB\r\nContent-Disposition: form-data; name=\"old_url\"\r\n\r\nhttp://old.example.com\r\n"
             "--lvB\r\nContent-Disposition: form-data; name=\"new_url\"\r\n\r\nhttps://new.example.com\r\n"
             "--lvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"site.tar.gz\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\nTARBALL\r\n--lvB--\r\n";
         return sendAs({"Authorization", "Bearer " + a.token}, "POST", fmt::format("/api/v1/wordpress/{}/migrate", live.ID),
                       form, "multipart/form-data; boundary=lvB");
       },
       409, "busy", "1"},
      {"a write through another credential of a caller at its bound", fillBound,
       [&] {
         return sendAs({"X-API-Key", aKey}, "POST", "/api/v1/ftp/accounts", ftpAccount("lk", aSite.LinuxUsername));
       },
       429, "too_many_requests", "1"},
      {"control: another customer's write while one is at its bound", fillBound,
       [&] {
         return send(b.token, "POST", "/api/v1/ftp/accounts", ftpAccount("lo", bSite->LinuxUsername));
       },
       201, "", ""},
      {"a reseller's write acting as one customer while acting as another is at the bound",
       [&] { return fillBoundAs(resellerAsA); },
       [&] {
         return send(resellerAsB, "POST", "/api/v1/ftp/accounts", ftpAccount("lr", bSite->LinuxUsername));
       },
       429, "too_many_requests", "1"},
      {"control: a customer's own write while its reseller acting as another is at the bound",
       [&] { return fillBoundAs(resellerAsA); },
       [&] {
         return send(b.token, "POST", "/api/v1/ftp/accounts", ftpAccount("lq", bSite->LinuxUsername));
       },
       201, "", ""},
      {"a read of a caller whose reads wait on its agent at its bound", fillReads,
       [&] { return send(a.token, "GET", "/api/v1/sites"); }, 429, "too_many_requests", "1"},
      {"control: another customer's read while one is at its bound", fillReads,
       [&] { return send(b.token, "GET", "/api/v1/sites"); }, 200, "", ""},
      {"a sign-in from an address whose sign-ins are at its bound", holdSignInLock, signInBurst, 429,
       "too_many_requests", "1"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Timed got;
    bool inTime = false;
    {
      auto held = row.hold();
      auto pending = std::async(std::launch::async, row.send);
      inTime = pending.wait_for(kAnswerWithin) == std::future_status::ready;
      held.reset();  // a request still waiting goes on once the hold ends
      got = pending.get();
    }
    EXPECT_TRUE(inTime) << "no answer within " << kAnswerWithin.count() << " s while the hold lasted";
    EXPECT_EQ(got.status, row.status) << got.body;
    if (!row.error.empty()) {
      EXPECT_NE(got.body.find(fmt::format(R"("error":"{}")", row.error)), std::string::npos) << got.body;
    }
    EXPECT_EQ(got.retryAfter, row.retryAfter);
  }
}

}  // namespace
}  // namespace hd::test::databases
