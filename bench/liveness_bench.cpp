// Claims under load, over the real server (route table, guards, 64 workers, admission of 5,
// the pool of 25) with a fake agent that answers every create after 2 s:
//  1. 30 sites of 30 customers at once under one registrable domain (c<N>.sharedhoster.test)
//     against 30 under 30 registrable domains: wall time of each and their ratio (goal:
//     within 1.5x), and the answers (goal: no 500);
//  2. another customer's and an administrator's reads and creates, quiet and while one
//     customer floods every claiming create route: p50, p99 and max of each (goal: p99
//     within a small multiple of quiet, nothing a second over the quiet maximum), and the
//     flooding customer's answers (goal: 409/429/503, no 500).
// Usage: hostdeck-bench-liveness   (database from DB_*, as the server reads it)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "live_server.hpp"
#include "core/bcrypt.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"

namespace {

using namespace hd;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
namespace json = boost::json;

using bench::answers;
using bench::die;
using bench::pct;
using bench::Timed;

struct Bench {
  db::DB db;
  std::string secret;
  std::uint64_t serverID = 0;
  int n = 0;
  std::unique_ptr<bench::LiveServer> server{};

  Timed send(const std::string& token, std::string method, const std::string& target, std::string body = {}) {
    return server->send(token, std::move(method), target, std::move(body), 120s);
  }
  using Tenant = bench::BenchTenant;
  std::string tokenOf(const models::User& u) { return bench::benchToken(db, secret, u); }
  models::User user(std::string_view role) { return bench::benchUser(db, role, ++n); }
  Tenant tenant(bool withSite) { return bench::benchTenant(db, secret, serverID, ++n, withSite); }
};

// 30 customers' sites at once; wall time and answers.
std::pair<Ms, std::map<int, int>> thirtySites(Bench& b, const std::function<std::string(int)>& name) {
  std::vector<Bench::Tenant> ts;
  for (int i = 0; i < 30; ++i) ts.push_back(b.tenant(false));
  std::map<int, int> statuses;
  std::mutex mu;
  const auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 30; ++i)
    threads.emplace_back([&, i] {
      auto r = b.send(ts[static_cast<std::size_t>(i)].token, "POST", "/api/v1/sites",
                      json::serialize(json::object{{"domain", name(i)}, {"php_version", "8.3"}}));
      std::lock_guard lk(mu);
      ++statuses[r.status];
    });
  for (auto& t : threads) t.join();
  return {std::chrono::duration_cast<Ms>(Steady::now() - start), statuses};
}

}  // namespace

int main() {
  auto cfg = Load();
  if (!cfg) die("config", cfg.error());
  Bench b{bench::migratedDB(*cfg), cfg->JWTSecret};

  fake::Options fo;
  fo.token = "bench-liveness";
  fo.threads = 8;
  auto agent = fake::FakeAgent::start(fo);
  if (!agent) die("fake agent", agent.error());
  auto server = fake::registerServer(b.db, **agent, crypto::DeriveKey(cfg->JWTSecret));
  if (!server) die("register", server.error());
  b.serverID = server->ID;
  for (auto path : {"/api/v1/sites", "/api/v1/databases", "/api/v1/email/mailboxes", "/api/v1/ftp/accounts",
                    "/api/v1/dns/zones", "/api/v1/wordpress/clone", "/api/v1/cron/install", "/api/v1/domains",
                    "/api/v1/domain-aliases", "/api/v1/subdomains"})
    (*agent)->slowDown("POST", path, 2s);
  // Reads that wait on the agent as long: a file listing, a disk usage.
  for (auto path : {"/api/v1/filemanager/list", "/api/v1/filemanager/disk"}) (*agent)->slowDown("GET", path, 2s);

  b.server = std::make_unique<bench::LiveServer>(*cfg, b.db);

  // 1. One registrable domain against thirty.
  auto [shared, sharedAnswers] = thirtySites(b, [](int i) { return fmt::format("c{}.sharedhoster.test", i); });
  auto [separate, separateAnswers] = thirtySites(b, [](int i) { return fmt::format("c{}-separate.test", i); });
  std::printf("30 sites of 30 customers, agent 2 s per create:\n");
  std::printf("  under one registrable domain  %6.2f s  answers:%s\n", shared.count() / 1000.0, answers(sharedAnswers).c_str());
  std::printf("  under 30 registrable domains  %6.2f s  answers:%s\n", separate.count() / 1000.0,
              answers(separateAnswers).c_str());
  std::printf("  ratio %.2f (goal <= 1.5)\n", static_cast<double>(shared.count()) / static_cast<double>(separate.count()));

  // 2. Quiet against flood.
  auto a = b.tenant(true);
  auto other = b.tenant(true);
  auto adminUser = b.user("admin");
  auto admin = b.tokenOf(adminUser);
  models::Domain ad;
  ad.Name = "flood-bench.example";
  ad.CustomerID = a.customerID;
  ad.SubscriptionID = a.subscriptionID;
  ad.SiteID = a.siteID;
  ad.Status = "active";
  if (auto s = b.db.insert(ad); !s) die("domain", s.error());
  models::WordPressInstallation live;
  live.SiteID = a.siteID;
  live.SubscriptionID = a.subscriptionID;
  live.CustomerID = a.customerID;
  live.AdminUser = "wpadmin";
  live.Status = "active";
  if (auto s = b.db.insert(live); !s) die("install", s.error());
  const std::string autoSuffix = fmt::format("wp{}", a.siteID);
  std::vector<std::pair<std::string, std::function<json::object(int)>>> floods = {
      {"/api/v1/sites", [](int i) { return json::object{{"domain", fmt::format("s{}.flood-bench.example", i)}, {"php_version", "8.3"}}; }},
      {"/api/v1/domains", [](int i) { return json::object{{"name", fmt::format("fd{}.example", i)}}; }},
      {"/api/v1/domain-aliases", [&](int i) { return json::object{{"domain_id", ad.ID}, {"name", fmt::format("fa{}.example", i)}}; }},
      {"/api/v1/subdomains", [&](int i) { return json::object{{"domain_id", ad.ID}, {"site_id", a.siteID}, {"name", fmt::format("sub{}", i)}}; }},
      {"/api/v1/dns/zones", [](int i) { return json::object{{"zone_name", fmt::format("fz{}.example", i)}}; }},
      {"/api/v1/databases", [&](int) { return json::object{{"name_suffix", autoSuffix}, {"site_id", a.siteID}}; }},
      {"/api/v1/wordpress", [&](int i) { return json::object{{"site_id", a.siteID}, {"wp_path", fmt::format("/w{}", i)}, {"auto_create_db", true}}; }},
      {"/api/v1/databases", [](int i) { return json::object{{"name_suffix", fmt::format("q{}", i)}}; }},
      {"/api/v1/email/mailboxes", [](int i) {
         return json::object{{"email", fmt::format("m{}@flood-bench.example", i)}, {"password", "Secret-Pass-1"}, {"quota_mb", 10}};
       }},
      {"/api/v1/ftp/accounts", [&](int i) {
         return json::object{{"username", fmt::format("floodftp{}", i)}, {"home_dir", "/var/www/customers/" + a.linuxUser}};
       }},
      {"/api/v1/cron", [&](int i) {
         return json::object{{"site_id", a.siteID}, {"label", fmt::format("c{}", i)}, {"schedule", "0 * * * *"}, {"command", "true"}};
       }},
      {fmt::format("/api/v1/wordpress/{}/clone", live.ID),
       [](int i) { return json::object{{"target_url", fmt::format("https://st{}.example", i)}}; }},
  };
  int names = 0;
  auto rounds = [&](int count, std::vector<Ms>& reads, std::vector<Ms>& creates, std::map<int, int>& statuses) {
    for (int r = 0; r < count; ++r) {
      for (auto t : {b.send(other.token, "GET", "/api/v1/sites"), b.send(other.token, "GET", "/api/v1/auth/me"),
                     b.send(admin, "GET", "/api/v1/admin/customers")}) {
        reads.push_back(t.took);
        ++statuses[t.status];
      }
      auto c = b.send(other.token, "POST", "/api/v1/domains",
                      json::serialize(json::object{{"name", fmt::format("other{}.example", names++)}}));
      creates.push_back(c.took);
      ++statuses[c.status];
    }
  };
  // The other tenant's creates go to the same slow agent: 2 s of each is the agent's.
  std::vector<Ms> quietReads, quietCreates, floodReads, floodCreates;
  std::map<int, int> quietStatuses, floodStatuses, flooderStatuses;
  rounds(25, quietReads, quietCreates, quietStatuses);

  std::atomic<bool> stop{false};
  std::atomic<int> seq{0};
  std::mutex mu;
  std::vector<std::thread> flooders;
  for (int t = 0; t < 32; ++t)
    flooders.emplace_back([&, t] {
      for (int k = t; !stop.load(); ++k) {
        const auto& route = floods[static_cast<std::size_t>(k) % floods.size()];
        auto r = b.send(a.token, "POST", route.first, json::serialize(route.second(seq++)));
        if (r.status == 429) std::this_thread::sleep_for(20ms);  // sent again at once, 50 a second per client
        std::lock_guard lk(mu);
        ++flooderStatuses[r.status];
      }
    });
  // And reads that wait on the slow agent, from more clients than the server has workers.
  const std::vector<std::string> slowReads = {fmt::format("/api/v1/filemanager/sites/{}/list?path=/", a.siteID),
                                              fmt::format("/api/v1/filemanager/sites/{}/disk", a.siteID)};
  for (int t = 0; t < 96; ++t)
    flooders.emplace_back([&, t] {
      for (int k = t; !stop.load(); ++k) {
        auto r = b.send(a.token, "GET", slowReads[static_cast<std::size_t>(k) % slowReads.size()]);
        if (r.status == 429) std::this_thread::sleep_for(20ms);
        std::lock_guard lk(mu);
        ++flooderStatuses[r.status];
      }
    });
  // And sign-ins of its own user from its address, each a password comparison under the
  // address's lock.
  const auto pass = bcrypt::Hash("Bench-Pass-1");
  if (!pass) die("hash", pass.error());
  if (auto s = b.db.exec("UPDATE users SET password = $1 WHERE email = $2", {*pass, a.email}); !s) die("password", s.error());
  const auto signIn = json::serialize(json::object{{"email", a.email}, {"password", "Bench-Pass-1"}});
  for (int t = 0; t < 96; ++t)
    flooders.emplace_back([&] {
      while (!stop.load()) {
        auto r = b.send("", "POST", "/api/v1/auth/login", signIn);
        if (r.status == 429) std::this_thread::sleep_for(20ms);
        std::lock_guard lk(mu);
        ++flooderStatuses[r.status];
      }
    });
  std::this_thread::sleep_for(3s);  // the flood settles
  rounds(25, floodReads, floodCreates, floodStatuses);
  stop = true;
  for (auto& t : flooders) t.join();

  auto line = [](const char* what, const std::vector<Ms>& v) {
    std::printf("  %-34s p50 %5lld ms  p99 %5lld ms  max %5lld ms\n", what, static_cast<long long>(pct(v, 0.5).count()),
                static_cast<long long>(pct(v, 0.99).count()), static_cast<long long>(pct(v, 1.0).count()));
  };
  std::printf("another customer and an administrator (25 rounds each), quiet then one customer flooding (32 clients of creates, 96 of slow reads, 96 of sign-ins):\n");
  line("reads, quiet", quietReads);
  line("reads, flood", floodReads);
  line("own domain creates, quiet", quietCreates);
  line("own domain creates, flood", floodCreates);
  std::printf("  their answers quiet:%s  flood:%s\n", answers(quietStatuses).c_str(), answers(floodStatuses).c_str());
  std::printf("  the flooding customer's answers:%s\n", answers(flooderStatuses).c_str());

  b.server.reset();
  (*agent)->stop();
  return 0;
}
