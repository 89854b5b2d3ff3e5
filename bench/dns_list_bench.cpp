// Administrators' zone list at scale: N zone rows and the same N zones on a fake DNS agent
// (the agent's list answered whole, as the DNS server sends it), the list called in-process
// (handler only, no guards). Reports the list's latency, the agent's zone-list latency it
// contains once (one streamed read serves the import and the serials), the time left beside
// the agent, the SQL statements one list sends, the serials the answer shows, and the most
// resident memory one list added; then a customer's list of 30 zones among them: its latency
// and how many times it read the server's every zone.
// Usage: hostdeck-bench-dns [zones] [runs]   (database from DB_*, as the server reads it)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/dns_zone_list.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/dns/dns.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Steady = std::chrono::steady_clock;



// VmRSS / VmHWM of this process in kB; writing 5 to clear_refs starts VmHWM again from now.
long statusKB(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0) v = std::atol(line + n);
  std::fclose(f);
  return v;
}
long residentKB() { return statusKB("VmRSS:"); }
long peakResidentKB() { return statusKB("VmHWM:"); }
void resetPeakResident() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int zones = argc > 1 ? std::atoi(argv[1]) : 10000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;

  auto cfg = Load();
  if (!cfg) return die("config", cfg.error());
  std::atomic<int> statements{0};
  db::Options opts;
  opts.quiet = true;
  opts.onStatement = [&](std::string_view) { statements.fetch_add(1); };
  auto pool = db::connectDB(*cfg);
  if (!pool) return die("connect", pool.error());
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) return die("migrate", s.error());
  if (auto r = database.exec("TRUNCATE dns_zones, domains, servers RESTART IDENTITY"); !r) return die("truncate", r.error());
  // A customer of 30 zones (the other rows name customers 1000..1099).
  models::User user;
  user.Email = "bench-customer@example.com";
  if (auto s = database.insert(user); !s) return die("user", s.error());
  models::Customer customer;
  customer.UserID = user.ID;
  customer.Email = user.Email;
  if (auto s = database.insert(customer); !s) return die("customer", s.error());
  constexpr int kOwnZones = 30;

  fake::Options fo;
  fo.token = "bench-dns";
  fo.threads = 4;
  auto agent = fake::FakeAgent::start(fo);
  if (!agent) return die("fake agent", agent.error());
  auto key = crypto::DeriveKey("bench-dns-secret");
  models::Server row;
  row.Roles = "dns";
  if (auto s = fake::registerServer(database, **agent, key, row); !s) return die("register", s.error());
  auto client = agent::NewClient((*agent)->baseURL(), fo.token, (*agent)->fingerprint());

  std::printf("seeding %d zone rows and %d agent zones...\n", zones, zones);
  if (auto r = database.exec(
          "INSERT INTO dns_zones (subscription_id, customer_id, zone_name, kind, created_at, updated_at) "
          "SELECT 0, i % 100 + 1000, format('zone-%s.example.', lpad(i::text, 7, '0')), 'Native', now(), now() "
          "FROM generate_series(0, $1 - 1) i",
          {static_cast<std::int64_t>(zones)});
      !r)
    return die("insert", r.error());
  if (auto r = database.exec(
          "INSERT INTO dns_zones (subscription_id, customer_id, zone_name, kind, created_at, updated_at) "
          "SELECT 0, $1, format('own-%s.example.', i), 'Native', now(), now() FROM generate_series(1, $2) i",
          {customer.ID, static_cast<std::int64_t>(kOwnZones)});
      !r)
    return die("insert", r.error());
  (void)database.exec("ANALYZE dns_zones");
  // The agent's answer as a DNS server writes it: the members the list reads and a few more.
  boost::json::array listed;
  listed.reserve(static_cast<std::size_t>(zones));
  for (int i = 0; i < zones; ++i) {
    auto name = fmt::format("zone-{:07}.example.", i);
    listed.push_back(boost::json::object{{"id", name}, {"name", name}, {"kind", "Native"}, {"account", ""},
                                         {"dnssec", false}, {"serial", 2026010100 + i % 99}});
  }
  for (int i = 1; i <= kOwnZones; ++i) {
    auto name = fmt::format("own-{}.example.", i);
    listed.push_back(boost::json::object{{"id", name}, {"name", name}, {"kind", "Native"}, {"account", ""},
                                         {"dnssec", false}, {"serial", 2026010100 + i}});
  }
  // The agent's answer made once and copied into each call's script before the call is
  // measured: the fake agent shares this process, so its own copies must not count as the list's.
  const fake::Reply listReply = fake::Reply::data(listed);
  listed = boost::json::array();
  const auto scriptList = [&] { (*agent)->script("GET", "/api/v1/dns/zones", listReply); };

  handlers::DNSHandler dns(database, agent::NewResolver(database, agent::NewPool(), key));
  struct CountingSink : AnswerSink {
    std::size_t bytes = 0, serials = 0;
    std::string carry;
    bool write(std::string_view c) override {
      bytes += c.size();
      std::string piece = carry + std::string(c);
      for (std::size_t at = piece.find("\"serial\":"); at != std::string::npos; at = piece.find("\"serial\":", at + 1))
        if (at + 9 > carry.size()) ++serials;
      carry = piece.substr(piece.size() > 8 ? piece.size() - 8 : 0);
      return true;
    }
  };
  std::size_t lastBytes = 0, lastSerials = 0;
  auto once = [&](int& stmts) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/v1/admin/dns/zones";
    CountingSink sink;
    http::Context c(req, sink);
    int before = statements.load();
    auto t0 = Steady::now();
    dns.AdminList(c);
    auto took = Steady::now() - t0;
    stmts = statements.load() - before;
    lastBytes = sink.bytes;
    lastSerials = sink.serials;
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    return took;
  };

  // The customer's list, each call with the agent's list at hand should it read it.
  std::vector<double> own;
  std::size_t ownSerials = 0;
  const auto readsBefore = (*agent)->requests("GET", "/api/v1/dns/zones").size();
  for (int i = 0; i < runs; ++i) {
    (*agent)->clearScripts();
    scriptList();
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/v1/dns/zones";
    AnswerSink sink;  // a short answer, sent whole
    http::Context c(req, sink);
    http::SetAuth(c, http::Claims{.UserID = user.ID, .Email = user.Email, .Role = "customer"});
    auto t0 = Steady::now();
    dns.CustomerList(c);
    own.push_back(ms(Steady::now() - t0));
    ownSerials = 0;
    for (auto at = sink.body.find("\"serial\":"); at != std::string::npos; at = sink.body.find("\"serial\":", at + 1))
      ++ownSerials;
    if (sink.status != 200) std::fprintf(stderr, "customer list answered %d\n", sink.status);
  }
  const auto ownReads = (*agent)->requests("GET", "/api/v1/dns/zones").size() - readsBefore;
  // Eight such lists at once, after a change of a zone through the panel (none fresh).
  constexpr int kAtOnce = 8;
  (*agent)->clearScripts();
  for (int i = 0; i < kAtOnce; ++i) scriptList();
  (void)client->DNSDeleteZone(CancelToken::none(), "none.example.");
  const auto atOnceBefore = (*agent)->requests("GET", "/api/v1/dns/zones").size();
  auto t0 = Steady::now();
  {
    std::vector<std::thread> lists;
    for (int i = 0; i < kAtOnce; ++i)
      lists.emplace_back([&] {
        http::Request req;
        req.method = "GET";
        req.target = req.path = "/api/v1/dns/zones";
        AnswerSink sink;
        http::Context c(req, sink);
        http::SetAuth(c, http::Claims{.UserID = user.ID, .Email = user.Email, .Role = "customer"});
        dns.CustomerList(c);
      });
    for (auto& t : lists) t.join();
  }
  const double atOnce = ms(Steady::now() - t0);
  const auto atOnceReads = (*agent)->requests("GET", "/api/v1/dns/zones").size() - atOnceBefore;
  (*agent)->clearScripts();

  int stmts = 0;
  scriptList();
  once(stmts);  // the first list imports nothing (every zone has its row) and warms the caches
  std::vector<double> list, agentList;
  long grown = 0, agentGrown = 0;
  for (int i = 0; i < runs; ++i) {
    scriptList();
    ::malloc_trim(0);  // heap freed before (the answer's making) must not hide what the list takes
    long before = residentKB();
    resetPeakResident();
    list.push_back(ms(once(stmts)));
    grown = std::max(grown, peakResidentKB() - before);
    scriptList();
    ::malloc_trim(0);
    before = residentKB();
    resetPeakResident();
    auto t0 = Steady::now();
    (void)agent::eachListedZone(*client, CancelToken::none(), [](const agent::ListedZone&) {});
    agentList.push_back(ms(Steady::now() - t0));
    agentGrown = std::max(agentGrown, peakResidentKB() - before);
  }
  double p99 = percentile(list, 0.99), agentP50 = percentile(agentList, 0.5);
  std::printf("%-40s %10.1f ms\n", "admin list p50", percentile(list, 0.5));
  std::printf("%-40s %10.1f ms\n", "admin list p99", p99);
  std::printf("%-40s %10.1f ms\n", "agent zone list p50 (streamed, once)", agentP50);
  std::printf("%-40s %10.1f ms\n", "admin list p99 beside the agent", p99 - agentP50);
  std::printf("%-40s %10d\n", "SQL statements per list", stmts);
  std::printf("%-40s %10zu of %d, %zu bytes\n", "serials shown", lastSerials, zones, lastBytes);
  std::printf("%-40s %10ld MB\n", "resident memory one list added, at most", grown / 1024);
  std::printf("%-40s %10ld MB\n", "of it the fake agent's answer, at most", agentGrown / 1024);
  std::printf("%-40s %10.1f ms\n", "customer (30 zones) list, first", own.front());
  std::printf("%-40s %10.1f ms\n", "customer (30 zones) list p50", percentile(own, 0.5));
  std::printf("%-40s %10.1f ms\n", "customer (30 zones) list p99", percentile(own, 0.99));
  std::printf("%-40s %10zu of %d lists\n", "customer lists reading every zone", ownReads, runs);
  std::printf("%-40s %10zu of %d\n", "customer serials shown", ownSerials, kOwnZones);
  std::printf("%-40s %10.1f ms, %zu reads of every zone\n", "8 customer lists at once, all answered", atOnce,
              atOnceReads);
  (*agent)->stop();
  return 0;
}
