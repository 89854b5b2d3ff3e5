// Slow and hung managed servers over the real server (route table, guards, HTTP_WORKERS workers,
// admission of 5, the pool of 25, the callers' limits and the servers' bounds as main sets
// them), each managed server a fake agent of its own:
//  1. 30 customers of one server (the DNS server) create a site each at once, its agent taking
//     8 s per create: their answers (goal: the server's share 201, the rest 503 at once, no
//     wait) and the wall time, and meanwhile an unrelated customer's domain and database
//     creates on another server: their answers and worst wait (goal: all 201, tens of ms);
//     right after the start (1a), then once the DNS server served other servers' customers
//     (1b);
//  2. one hung server (every create and file listing held) flooded by four of its customers,
//     and a healthy one: the healthy server's customer's create and read medians, quiet vs
//     during (goal: within a small multiple, no 503), and the hung server's customers' answers;
//  3. two tenants at their limits with reads their agent answers after 2 s: a quiet
//     customer's p50/p99 of GET /api/v1/sites, quiet vs during;
//  4. forty hung servers, each flooded by two of its customers, beside a healthy server whose
//     quiet customer (new: its first agent call comes during the flood) creates and reads:
//     medians quiet vs during (goal: within a small multiple, no 503);
//  5. the DNS server (the lowest-id server) taking 2 s per zone, customers of two other servers
//     (5a), then of six (5b), flooding domain creates: a healthy server's customer's domain
//     creates, quiet vs during, and how many got their zone (goal: all 201 with their zone,
//     within a small multiple);
//  6. 11 of the panel's own customers (no reseller), each keeping 6 file-manager uploads open
//     and sending their bodies a byte every 3 s (slow_upload.hpp): a quiet customer's p50/p99
//     of GET /api/v1/sites, quiet vs during (goal: within a small multiple);
//  7. two hung servers flooded by their customers and six customers' slow uploads together:
//     a healthy server's quiet customer's GET /api/v1/sites and reads through its agent,
//     p50/p99 quiet vs during (goal: within a small multiple, no 503);
//  8. a customer of one server holding large answers: 16 MiB screenshots its clients never
//     read (raw sockets, as many as the server lets in) and 16 MiB file reads its agent sends
//     to the 15th MiB and then stalls (8a); 16 MiB file reads its agent sends steadily, 4 at
//     once (8b) (that agent in a process of its own: held_answers.hpp); meanwhile another
//     customer on a healthy server reads 8 MiB files through its agent: its answers and
//     p50/worst, quiet vs during, and the resident size at rest, during and after (goal: all
//     200 within a small multiple of quiet; the resident size within tens of MiB of the
//     answers' parse budget above rest);
//  9. a reseller's office: thirty customers of one reseller (one address), each opening a page
//     of three parallel reads (/auth/me, /sites, a log tail, /databases, /domains,
//     /email/mailboxes) every 0.5-1.5 s for 30 s, beside thirty of the panel's own customers
//     doing the same (goal: no 429);
// 10. a busy healthy server (log tails answered in 0.3 s): thirty, then a hundred, of its
//     customers opening such pages, then thirty while two hung servers are flooded (goal: no
//     503; the tails' p50/p99 beside one customer's quiet);
// 11. slow downloads: four customers of one server, eight log downloads each read at 16 KiB/s,
//     beside another customer of that server: its log tails, database creates and own
//     download, quiet vs during (goal: all 2xx);
// 12. after a restart: eighteen hung servers never asked yet, flooded by their customers,
//     registered before a healthy one, whose customer then reads through its agent (goal:
//     no 503 from its first request);
//  the process's resident size and threads during rows 9-10;
// 13. three, then four, customers each reading 16 MiB files their server sends steadily: their
//     answers and the resident size (parseMemoryRow);
// 14. the DNS server at 2 s per zone under the domain creates of eight other servers'
//     customers: a healthy server's customer's zones (manyOriginsRow);
//  and the background lanes (background_liveness.hpp): manual backups beside scheduled
//  ones, 16 webhook owners with hanging endpoints. The allocator and its return of freed
//  memory are main's.
// Usage: hostdeck-bench-server-liveness   (database from DB_*, as the server reads it;
//        BENCH_ROWS=9,10 runs only those rows)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "app/wiring.hpp"
#include "core/allocator.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/scheduler.hpp"
#include "core/text.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "background_liveness.hpp"
#include "bench_util.hpp"
#include "held_answers.hpp"
#include "live_server.hpp"
#include "slow_upload.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "services/http_client.hpp"
#include "services/pending_create.hpp"

namespace {

using namespace hd;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = bench::Ms;
namespace json = boost::json;

using bench::answers;
using bench::die;
using bench::pct;
using bench::Timed;
using Tenant = bench::BenchTenant;

struct Bench {
  db::DB db;
  std::string secret;
  crypto::Key key;
  int n = 0;
  std::unique_ptr<bench::LiveServer> server{};

  Timed send(const std::string& token, std::string method, const std::string& target, std::string body = {}) {
    return server->send(token, std::move(method), target, std::move(body));
  }
  std::uint64_t addServer(const fake::FakeAgent& agent, const std::string& name) {
    models::Server row;
    row.Name = name;
    auto s = fake::registerServer(db, agent, key, row);
    if (!s) die("register", s.error());
    return s->ID;
  }
  std::uint64_t addServer(const bench::AgentProcess& agent, const std::string& token, const std::string& name) {
    models::Server row;
    row.Name = name;
    row.Hostname = "localhost";
    row.AgentURL = agent.baseURL();
    row.AgentTLSFingerprint = agent.fingerprint();
    auto sealed = crypto::Encrypt(key, token);
    if (!sealed) die("seal", sealed.error());
    row.AgentToken = *sealed;
    if (auto s = db.insert(row); !s) die("register", s.error());
    return row.ID;
  }
  Tenant tenant(std::uint64_t serverID) { return bench::benchTenant(db, secret, serverID, ++n, true); }
  // A customer of reseller `resellerID`.
  Tenant customerOf(std::uint64_t resellerID, std::uint64_t serverID) {
    auto t = tenant(serverID);
    if (auto s = db.exec("UPDATE customers SET reseller_id = $1 WHERE id = $2", {resellerID, t.customerID}); !s)
      die("reseller's customer", s.error());
    return t;
  }
  std::uint64_t reseller() {
    auto u = bench::benchUser(db, "reseller", ++n);
    models::Reseller r;
    r.UserID = u.ID;
    r.Email = u.Email;
    if (auto s = db.insert(r); !s) die("reseller", s.error());
    return r.ID;
  }
};

// Whether BENCH_ROWS (a comma list of row numbers; unset: all) names `row`.
bool wanted(int row) {
  const char* rows = std::getenv("BENCH_ROWS");
  if (!rows || !*rows) return true;
  const std::string list = fmt::format(",{},", rows);
  return list.find(fmt::format(",{},", row)) != std::string::npos;
}

// Honest customers' pages: what they were answered, and their log tails' times.
struct PageFigures {
  std::map<int, int> statuses;
  std::map<int, int> tails;
  std::vector<Ms> tailTimes;
  int pages = 0;
};

// Each of `who` opens a page of three parallel reads of six every 0.5-1.5 s for `lasting`.
PageFigures openPages(Bench& b, const std::vector<Tenant>& who, std::chrono::seconds lasting) {
  PageFigures f;
  std::mutex mu;
  const auto end = Steady::now() + lasting;
  std::vector<std::thread> people;
  for (std::size_t p = 0; p < who.size(); ++p)
    people.emplace_back([&, p] {
      const auto& t = who[p];
      const std::string reads[] = {"/api/v1/auth/me",
                                   "/api/v1/sites",
                                   fmt::format("/api/v1/sites/{}/logs?type=access&lines=50", t.siteID),
                                   "/api/v1/databases",
                                   "/api/v1/domains",
                                   "/api/v1/email/mailboxes"};
      std::mt19937 rng(static_cast<unsigned>(p * 7919 + 1));
      std::this_thread::sleep_for(Ms(std::uniform_int_distribution<int>(0, 1000)(rng)));
      while (Steady::now() < end) {
        std::vector<int> order{0, 1, 2, 3, 4, 5};
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<std::thread> page;
        for (int k = 0; k < 3; ++k)
          page.emplace_back([&, i = order[static_cast<std::size_t>(k)]] {
            const auto r = b.send(t.token, "GET", reads[i]);
            std::lock_guard lk(mu);
            ++f.statuses[r.status];
            if (i == 2) {
              ++f.tails[r.status];
              f.tailTimes.push_back(r.took);
            }
          });
        for (auto& th : page) th.join();
        {
          std::lock_guard lk(mu);
          ++f.pages;
        }
        std::this_thread::sleep_for(Ms(std::uniform_int_distribution<int>(500, 1500)(rng)));
      }
    });
  for (auto& th : people) th.join();
  return f;
}

// A log download read at `rate` bytes a second over a socket of its own until `stop`; its
// status (0: none) once the head arrived.
class SlowDownload {
 public:
  SlowDownload(unsigned short port, const Tenant& who, std::size_t rate, const std::atomic<bool>& stop)
      : thread_([this, port, token = who.token, site = who.siteID, rate, &stop] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const int small = 16 << 10;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            const auto req = fmt::format(
                "GET /api/v1/sites/{}/logs/download HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                "Connection: close\r\n\r\n",
                site, token);
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string buf(rate, '\0');
            while (!stop.load()) {
              const auto n = ::recv(fd, buf.data(), buf.size(), 0);
              if (n == 0) break;
              if (n > 0 && status_ == 0 && n >= 12 && buf.starts_with("HTTP/1.1 ")) status_ = std::atoi(buf.data() + 9);
              if (n > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            }
          }
          ::close(fd);
        }) {}
  ~SlowDownload() { thread_.join(); }
  int status() const { return status_.load(); }

 private:
  std::atomic<int> status_{0};
  std::thread thread_;
};

// Runs `flood` on `clients` threads until `during` returns; the statuses they saw.
template <class Flood, class During>
std::map<int, int> whileFlooding(int clients, Flood flood, During during) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        int status = flood(t, i);
        if (status == 429) std::this_thread::sleep_for(20ms);
        std::lock_guard lk(mu);
        ++statuses[status];
      }
    });
  during();
  stop = true;
  for (auto& t : threads) t.join();
  return statuses;
}

// 9. Three, then four, customers (each its own caller) each reading about 16 MiB files their
//    server sends steadily, the agent in a process of its own: their answers (goal: all 200)
//    and the resident size at rest, during and after (goal: within tens of MiB of rest,
//    whatever the readers), the parse budget and the spool in use.
void parseMemoryRow(Bench& b) {
  const std::string token = "bench-parse-readers";
  bench::AgentProcess steady(token, true);
  const auto serverID = b.addServer(steady, token, "parse-readers");
  std::vector<Tenant> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(b.tenant(serverID));
  steady.answer(readers[0].linuxUser);
  constexpr std::uint64_t kFile = (16u << 20) - 32;
  // `who`'s file read, its answer read and dropped as it arrives; a 200 shorter than the file
  // counts as 0.
  auto fetch = [&](const Tenant& who) {
    int status = 0;
    std::uint64_t bytes = 0;
    services::HTTPCallOptions o;
    o.timeout = 180s;
    o.onHead = [&](int s, const auto&) {
      status = s;
      return true;
    };
    o.onBody = [&](std::string_view chunk) {
      bytes += chunk.size();
      return true;
    };
    auto r = services::HTTPClient(o).Do(
        {.method = "GET",
         .url = fmt::format("http://127.0.0.1:{}/api/v1/filemanager/sites/{}/read?path=/big.txt", b.server->port(),
                            who.siteID),
         .headers = {{"Authorization", "Bearer " + who.token}},
         .body = {}});
    return r && !(status == 200 && bytes < kFile) ? status : 0;
  };
  constexpr long kMiB = 1024;  // KiB in a MiB
  for (const std::size_t n : {std::size_t{3}, std::size_t{4}}) {
    std::this_thread::sleep_for(3s);  // freed memory handed back
    const long rest = bench::statusKiB("VmRSS:");
    std::atomic<bool> sampling{true};
    std::atomic<long> mostResident{0}, mostSpooled{0}, mostParsed{0};
    std::thread sampler([&] {
      while (sampling.load()) {
        mostResident = std::max(mostResident.load(), bench::statusKiB("VmRSS:"));
        mostSpooled = std::max(mostSpooled.load(), static_cast<long>(agent::answerSpool()->written() >> 10));
        mostParsed = std::max(mostParsed.load(), static_cast<long>(agent::parseMemoryShared() >> 10));
        std::this_thread::sleep_for(50ms);
      }
    });
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<Ms> times;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < 6; ++k) {
          const auto start = Steady::now();
          const int status = fetch(readers[i]);
          std::lock_guard lk(mu);
          ++statuses[status];
          times.push_back(std::chrono::duration_cast<Ms>(Steady::now() - start));
        }
      });
    for (auto& t : threads) t.join();
    sampling = false;
    sampler.join();
    std::this_thread::sleep_for(6s);
    const long after = bench::statusKiB("VmRSS:");
    std::printf("9%s. %zu customers each reading 16 MiB files their server sends steadily (6 reads each, one at a time):\n",
                n == 3 ? "a" : "b", n);
    std::printf("   answers (0: cut short):%s;  read p50 %lld ms, worst %lld ms\n", answers(statuses).c_str(),
                static_cast<long long>(pct(times, 0.5).count()), static_cast<long long>(pct(times, 1.0).count()));
    std::printf("   resident size at rest %ld MiB, during at most %ld MiB, 6 s after %ld MiB;  parse budget in use at most %ld MiB, spooled at most %ld MiB\n",
                rest / kMiB, mostResident.load() / kMiB, after / kMiB, mostParsed.load() / kMiB, mostSpooled.load() / kMiB);
  }
}

// 10. The DNS server (the lowest-id server) at 2 s per zone while the customers of eight other
//     servers flood domain creates; a healthy server's customer creates eight domains: its
//     answers, how many had their zone at once and how many were told it comes later, and
//     after the flood, the passes over pending creates until all its zones exist (goal: all
//     201; every zone made or told pending, then all made).
void manyOriginsRow(Bench& b, fake::FakeAgent& dnsAgent, fake::FakeAgent& floodAgent, std::uint64_t healthyID) {
  std::vector<std::uint64_t> floodServers;
  for (int i = 0; i < 8; ++i) floodServers.push_back(b.addServer(floodAgent, fmt::format("origin-{}", i)));
  std::vector<Tenant> flooders;
  for (std::size_t i = 0; i < 2 * floodServers.size(); ++i) flooders.push_back(b.tenant(floodServers[i % floodServers.size()]));
  const auto quiet = b.tenant(healthyID);
  std::atomic<int> names{0};
  auto domainCreate = [&](const Tenant& t, const char* prefix) {
    return b.send(t.token, "POST", "/api/v1/domains",
                  json::serialize(json::object{{"name", fmt::format("{}{}.example", prefix, names++)}}));
  };
  auto count = [&](const std::string& sql) {
    auto r = b.db.query(sql, {quiet.customerID});
    return r && !r->empty() ? static_cast<long long>((*r)[0][0].as<std::int64_t>()) : -1LL;
  };
  const std::string zonesSQL = "SELECT count(*) FROM dns_zones WHERE customer_id = $1";
  const std::string pendingSQL =
      "SELECT count(*) FROM pending_creates p JOIN domains d ON lower(d.name) = lower(p.name) "
      "WHERE p.kind = 'domain' AND p.steps = 'zone' AND d.customer_id = $1";
  dnsAgent.slowDown("POST", "/api/v1/dns/zones", 2s);
  std::vector<Ms> times;
  std::map<int, int> statuses;
  auto floodStatuses = whileFlooding(
      32, [&](int t, int) { return domainCreate(flooders[static_cast<std::size_t>(t) % flooders.size()], "origin").status; },
      [&] {
        std::this_thread::sleep_for(3s);  // the flood fills the origins' part of the DNS server's places
        for (int r = 0; r < 8; ++r) {
          auto c = domainCreate(quiet, "many-origins");
          times.push_back(c.took);
          ++statuses[c.status];
        }
      });
  dnsAgent.slowDown("POST", "/api/v1/dns/zones", 0ms);
  std::this_thread::sleep_for(2s);  // the creates' detached steps record what they left
  const long long atOnce = count(zonesSQL), told = count(pendingSQL);
  const auto start = Steady::now();
  int passes = 0;
  while (count(zonesSQL) < 8 && passes < 10) {
    (void)services::settlePendingCreates(b.db, *b.server->wiring()->resolver, app::pendingCreateKinds(*b.server->wiring()),
                                         CancelToken::none());
    ++passes;
  }
  const auto settled = std::chrono::duration_cast<Ms>(Steady::now() - start);
  std::printf("10. the DNS server at 2 s per zone, customers of 8 servers flooding domain creates (32 clients), a healthy server's customer's 8 domain creates:\n");
  std::printf("   answers:%s;  median %lld ms, worst %lld ms\n", answers(statuses).c_str(),
              static_cast<long long>(pct(times, 0.5).count()), static_cast<long long>(pct(times, 1.0).count()));
  std::printf("   with their zone at once %lld of 8, told it comes later %lld;  after %d pass(es) over pending creates (%lld ms) %lld of 8\n",
              atOnce, told, passes, static_cast<long long>(settled.count()), count(zonesSQL));
  std::printf("   the flooding customers' answers:%s\n", answers(floodStatuses).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == bench::kAgentProcessArg)
    return bench::serveAgentProcess(argc > 2 && argv[2] == bench::kSteadyReadsArg);
  keepFreedMemoryForReuse();
  Scheduler workers;
  returnFreedMemoryPeriodically(workers);
  auto cfg = Load();
  if (!cfg) die("config", cfg.error());
  Bench b{bench::migratedDB(*cfg), cfg->JWTSecret, crypto::DeriveKey(cfg->JWTSecret)};

  auto agentOf = [](const char* token) {
    fake::Options fo;
    fo.token = token;
    fo.threads = 8;
    auto a = fake::FakeAgent::start(fo);
    if (!a) die("fake agent", a.error());
    return std::move(*a);
  };
  auto slowCreates = agentOf("bench-slow"), healthy = agentOf("bench-healthy"), hung = agentOf("bench-hung"),
       slowReads = agentOf("bench-reads");
  const auto slowID = b.addServer(*slowCreates, "slow-creates"), healthyID = b.addServer(*healthy, "healthy"),
             hungID = b.addServer(*hung, "hung"), readsID = b.addServer(*slowReads, "slow-reads");
  slowCreates->slowDown("POST", "/api/v1/sites", 8s);
  // Held past the client's 30 s: a server that does not answer.
  hung->slowDown("POST", "/api/v1/databases", 120s);
  hung->slowDown("GET", "/api/v1/filemanager/list", 120s);
  slowReads->slowDown("GET", "/api/v1/filemanager/list", 2s);

  b.server = std::make_unique<bench::LiveServer>(*cfg, b.db);
  int names = 0;
  auto domainCreate = [&](const Tenant& t) {
    return b.send(t.token, "POST", "/api/v1/domains",
                  json::serialize(json::object{{"name", fmt::format("unrelated{}.example", names++)}}));
  };
  auto databaseCreate = [&](const Tenant& t) {
    return b.send(t.token, "POST", "/api/v1/databases", json::serialize(json::object{{"name_suffix", fmt::format("d{}", names++)}}));
  };
  auto fileList = [&](const Tenant& t) {
    return b.send(t.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", t.siteID));
  };

  // 1. Thirty site creates on an 8 s agent (the DNS server), an unrelated writer meanwhile:
  //    first right after the start, then once the DNS server has served other servers'
  //    customers (its own calls then hold only their part of its places).
  for (int pass = 0; pass < 2 && wanted(1); ++pass) {
    std::vector<Tenant> creators;
    for (int i = 0; i < 30; ++i) creators.push_back(b.tenant(slowID));
    const auto writer = b.tenant(healthyID);
    std::map<int, int> statuses, writerStatuses;
    std::vector<Ms> writerTimes;
    std::mutex mu;
    std::atomic<int> done{0};
    const auto start = Steady::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; ++i)
      threads.emplace_back([&, i] {
        auto r = b.send(creators[static_cast<std::size_t>(i)].token, "POST", "/api/v1/sites",
                        json::serialize(json::object{{"domain", fmt::format("thirty{}-{}.example", pass, i)},
                                                     {"php_version", "8.3"}}));
        std::lock_guard lk(mu);
        ++statuses[r.status];
        ++done;
      });
    while (done.load() < 30) {
      for (auto r : {domainCreate(writer), databaseCreate(writer)}) {
        writerTimes.push_back(r.took);
        ++writerStatuses[r.status];
      }
      std::this_thread::sleep_for(100ms);
    }
    for (auto& t : threads) t.join();
    const auto wall = std::chrono::duration_cast<Ms>(Steady::now() - start);
    std::printf("1%s. 30 site creates by 30 customers of one server (the DNS server), agent 8 s per create, %s:\n",
                pass == 0 ? "a" : "b",
                pass == 0 ? "right after the start" : "the DNS server having served other servers' customers");
    std::printf("   answers:%s  wall %.1f s\n", answers(statuses).c_str(), wall.count() / 1000.0);
    std::printf("   unrelated writer (domain and database creates on another server): %zu calls, p50 %lld ms, worst %lld ms, answers:%s\n",
                writerTimes.size(), static_cast<long long>(pct(writerTimes, 0.5).count()),
                static_cast<long long>(pct(writerTimes, 1.0).count()), answers(writerStatuses).c_str());
  }

  // 2. A hung server flooded by four of its customers; a healthy server's customer.
  if (wanted(2)) {
    std::vector<Tenant> flooders;
    for (int i = 0; i < 4; ++i) flooders.push_back(b.tenant(hungID));
    const auto quiet = b.tenant(healthyID);
    std::vector<Ms> quietCreates, quietReads, floodCreates, floodReads;
    std::map<int, int> quietStatuses, duringStatuses;
    auto rounds = [&](std::vector<Ms>& creates, std::vector<Ms>& reads, std::map<int, int>& statuses) {
      for (int r = 0; r < 20; ++r) {
        auto c = databaseCreate(quiet);
        auto l = fileList(quiet);
        creates.push_back(c.took);
        reads.push_back(l.took);
        ++statuses[c.status];
        ++statuses[l.status];
      }
    };
    rounds(quietCreates, quietReads, quietStatuses);
    auto hungStatuses = whileFlooding(
        32,
        [&](int t, int i) {
          const auto& who = flooders[static_cast<std::size_t>(t) % flooders.size()];
          return (t + i) % 2 == 0 ? databaseCreate(who).status : fileList(who).status;
        },
        [&] {
          std::this_thread::sleep_for(3s);  // the flood fills the hung server's share
          rounds(floodCreates, floodReads, duringStatuses);
        });
    std::printf("2. one hung server flooded by four of its customers (32 clients), a healthy server's customer:\n");
    std::printf("   creates median quiet %lld ms, during %lld ms;  reads median quiet %lld ms, during %lld ms\n",
                static_cast<long long>(pct(quietCreates, 0.5).count()), static_cast<long long>(pct(floodCreates, 0.5).count()),
                static_cast<long long>(pct(quietReads, 0.5).count()), static_cast<long long>(pct(floodReads, 0.5).count()));
    std::printf("   healthy customer's answers quiet:%s  during:%s\n", answers(quietStatuses).c_str(),
                answers(duringStatuses).c_str());
    std::printf("   the hung server's customers' answers:%s\n", answers(hungStatuses).c_str());
  }

  // 3. Two tenants at their limits with slow reads; a quiet customer's list.
  if (wanted(3)) {
    const auto t1 = b.tenant(readsID), t2 = b.tenant(readsID), quiet = b.tenant(readsID);
    std::vector<Ms> quietTimes, floodTimes;
    auto reads = [&](std::vector<Ms>& out) {
      for (int i = 0; i < 100; ++i) out.push_back(b.send(quiet.token, "GET", "/api/v1/sites").took);
    };
    reads(quietTimes);
    auto floodStatuses = whileFlooding(
        96, [&](int t, int) { return fileList(t % 2 == 0 ? t1 : t2).status; },
        [&] {
          std::this_thread::sleep_for(3s);
          reads(floodTimes);
        });
    std::printf("3. two tenants at their limits with reads their agent answers after 2 s (96 clients), a quiet customer's GET /api/v1/sites:\n");
    std::printf("   quiet p50 %lld ms p99 %lld ms;  during p50 %lld ms p99 %lld ms\n",
                static_cast<long long>(pct(quietTimes, 0.5).count()), static_cast<long long>(pct(quietTimes, 0.99).count()),
                static_cast<long long>(pct(floodTimes, 0.5).count()), static_cast<long long>(pct(floodTimes, 0.99).count()));
    std::printf("   the two tenants' answers:%s\n", answers(floodStatuses).c_str());
  }

  // 4. Forty hung servers, two customers of each flooding; a healthy server's quiet customers.
  if (wanted(4)) {
    constexpr int kHung = 40;
    std::vector<std::unique_ptr<fake::FakeAgent>> hungAgents;
    std::vector<Tenant> flooders;
    for (int h = 0; h < kHung; ++h) {
      fake::Options fo;
      fo.token = fmt::format("bench-hung-{}", h);
      fo.threads = 2;
      auto a = fake::FakeAgent::start(fo);
      if (!a) die("fake agent", a.error());
      hungAgents.push_back(std::move(*a));
      hungAgents.back()->slowDown("POST", "/api/v1/databases", 120s);
      hungAgents.back()->slowDown("GET", "/api/v1/filemanager/list", 120s);
      const auto id = b.addServer(*hungAgents.back(), fmt::format("hung-{}", h));
      for (int c = 0; c < 2; ++c) flooders.push_back(b.tenant(id));
    }
    const auto quiet = b.tenant(healthyID), fresh = b.tenant(healthyID);
    std::vector<Ms> quietCreates, quietReads, floodCreates, floodReads;
    std::map<int, int> quietStatuses, duringStatuses;
    auto rounds = [&](const Tenant& who, std::vector<Ms>& creates, std::vector<Ms>& reads, std::map<int, int>& statuses) {
      for (int r = 0; r < 20; ++r) {
        auto c = databaseCreate(who);
        auto l = fileList(who);
        creates.push_back(c.took);
        reads.push_back(l.took);
        ++statuses[c.status];
        ++statuses[l.status];
      }
    };
    rounds(quiet, quietCreates, quietReads, quietStatuses);
    auto hungStatuses = whileFlooding(
        2 * kHung,
        [&](int t, int i) {
          const auto& who = flooders[static_cast<std::size_t>(t) % flooders.size()];
          return (t + i) % 2 == 0 ? databaseCreate(who).status : fileList(who).status;
        },
        [&] {
          std::this_thread::sleep_for(8s);  // past slowAfter: the hung servers are known slow
          rounds(fresh, floodCreates, floodReads, duringStatuses);
        });
    std::printf("4. forty hung servers flooded by two customers each (80 clients), a healthy server's new customer:\n");
    std::printf("   creates median quiet %lld ms, during %lld ms;  reads median quiet %lld ms, during %lld ms\n",
                static_cast<long long>(pct(quietCreates, 0.5).count()), static_cast<long long>(pct(floodCreates, 0.5).count()),
                static_cast<long long>(pct(quietReads, 0.5).count()), static_cast<long long>(pct(floodReads, 0.5).count()));
    std::printf("   healthy customers' answers quiet:%s  during:%s\n", answers(quietStatuses).c_str(),
                answers(duringStatuses).c_str());
    std::printf("   the hung servers' customers' answers:%s\n", answers(hungStatuses).c_str());
    for (auto& a : hungAgents) a->stop();
  }

  // 5. The DNS server's places: customers of two servers flood domain creates while the DNS
  //    server takes 2 s per zone; a healthy server's customer's domain creates (5a); the same
  //    with the customers of six servers flooding (5b): its creates wait their turn for a
  //    place and get their zones.
  std::vector<std::uint64_t> sixServers;
  for (int i = 0; i < 6; ++i) sixServers.push_back(b.addServer(*healthy, fmt::format("flooding-{}", i)));
  for (int pass = 0; pass < 2 && wanted(5); ++pass) {
    const std::vector<std::uint64_t> floodServers = pass == 0 ? std::vector<std::uint64_t>{hungID, readsID} : sixServers;
    slowCreates->slowDown("POST", "/api/v1/dns/zones", 2s);
    std::vector<Tenant> flooders;
    for (std::size_t i = 0; i < 2 * floodServers.size(); ++i) flooders.push_back(b.tenant(floodServers[i % floodServers.size()]));
    const auto quiet = b.tenant(healthyID);
    std::vector<Ms> quietTimes, floodTimes;
    std::map<int, int> quietStatuses, duringStatuses;
    auto zones = [&] {
      auto n = b.db.count<models::DNSZone>(db::where("customer_id = $1", quiet.customerID));
      return n ? *n : -1;
    };
    auto creates = [&](std::vector<Ms>& times, std::map<int, int>& statuses) {
      for (int r = 0; r < 5; ++r) {
        auto c = domainCreate(quiet);
        times.push_back(c.took);
        ++statuses[c.status];
      }
    };
    creates(quietTimes, quietStatuses);
    const auto quietZones = zones();
    auto floodStatuses = whileFlooding(
        32, [&](int t, int) { return domainCreate(flooders[static_cast<std::size_t>(t) % flooders.size()]).status; },
        [&] {
          std::this_thread::sleep_for(3s);  // the flood fills its share of the DNS server's places
          creates(floodTimes, duringStatuses);
        });
    const auto duringZones = zones() - quietZones;
    slowCreates->slowDown("POST", "/api/v1/dns/zones", 0ms);
    std::printf("5%s. the DNS server at 2 s per zone, customers of %zu servers flooding domain creates (32 clients), a healthy server's customer's domain creates:\n",
                pass == 0 ? "a" : "b", floodServers.size());
    std::printf("   median quiet %lld ms, during %lld ms;  worst quiet %lld ms, during %lld ms\n",
                static_cast<long long>(pct(quietTimes, 0.5).count()), static_cast<long long>(pct(floodTimes, 0.5).count()),
                static_cast<long long>(pct(quietTimes, 1.0).count()), static_cast<long long>(pct(floodTimes, 1.0).count()));
    std::printf("   healthy customer's answers quiet:%s  during:%s;  with their zone quiet %lld of 5, during %lld of 5\n",
                answers(quietStatuses).c_str(), answers(duringStatuses).c_str(), static_cast<long long>(quietZones),
                static_cast<long long>(duringZones));
    std::printf("   the flooding customers' answers:%s\n", answers(floodStatuses).c_str());
  }

  // A quiet customer of the healthy server: its reads without an agent call (and, with
  // `listings`, through the healthy server's agent), `n` of each a `gap` apart.
  auto quietReads = [&](const Tenant& who, bool listings, int n, std::chrono::milliseconds gap, std::vector<Ms>& sites,
                        std::vector<Ms>& lists, std::map<int, int>& statuses) {
    for (int i = 0; i < n; ++i) {
      auto s = b.send(who.token, "GET", "/api/v1/sites");
      sites.push_back(s.took);
      ++statuses[s.status];
      if (listings) {
        auto l = fileList(who);
        lists.push_back(l.took);
        ++statuses[l.status];
      }
      std::this_thread::sleep_for(gap);
    }
  };
  auto p50p99 = [](const std::vector<Ms>& v) {
    return fmt::format("p50 {} ms p99 {} ms", pct(v, 0.5).count(), pct(v, 0.99).count());
  };
  constexpr auto kTrickle = 3s;  // a byte of each upload's body this often
  auto endings = [](const std::map<int, int>& m) { return m.empty() ? std::string(" none yet") : answers(m); };

  // 6. Eleven of the panel's own customers, six slow uploads each; a quiet customer's list.
  if (wanted(6)) {
    std::vector<Tenant> uploaders;
    for (int i = 0; i < 11; ++i) uploaders.push_back(b.tenant(healthyID));
    const auto quiet = b.tenant(healthyID);
    std::vector<Ms> quietTimes, floodTimes, unused;
    std::map<int, int> quietStatuses, duringStatuses;
    quietReads(quiet, false, 100, 0ms, quietTimes, unused, quietStatuses);
    std::size_t openDuring = 0;
    std::map<int, int> ended;
    {
      bench::SlowUploaders flood(b.server->port(), uploaders, 6, kTrickle);
      std::this_thread::sleep_for(kTrickle + 1s);  // every upload under way, a byte sent
      openDuring = flood.open();
      // Spread past the server's limit on the whole body (30 s, then 4 KiB/s: about 55 s for
      // 100 kB), so uploads it closes are opened anew.
      quietReads(quiet, false, 100, 600ms, floodTimes, unused, duringStatuses);
      ended = flood.ended();
    }
    std::printf("6. 11 own customers x 6 file-manager uploads, a byte every %lld s (66 connections, reopened when closed), a quiet customer's GET /api/v1/sites:\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kTrickle).count()));
    std::printf("   quiet %s;  during %s\n", p50p99(quietTimes).c_str(), p50p99(floodTimes).c_str());
    std::printf("   quiet customer's answers quiet:%s  during:%s\n", answers(quietStatuses).c_str(), answers(duringStatuses).c_str());
    std::printf("   uploads open, unanswered, once the flood was on: %zu;  how uploads ended (0: closed unanswered):%s\n",
                openDuring, endings(ended).c_str());
  }

  // 7. Two hung servers flooded by their customers, and six customers' slow uploads; a quiet
  //    customer of the healthy server: its list and its reads through its agent.
  if (wanted(7)) {
    std::vector<std::unique_ptr<fake::FakeAgent>> hungAgents;
    std::vector<Tenant> flooders, uploaders;
    for (int h = 0; h < 2; ++h) {
      hungAgents.push_back(agentOf(fmt::format("bench-hung2-{}", h).c_str()));
      hungAgents.back()->slowDown("POST", "/api/v1/databases", 120s);
      hungAgents.back()->slowDown("GET", "/api/v1/filemanager/list", 120s);
      const auto id = b.addServer(*hungAgents.back(), fmt::format("hung2-{}", h));
      for (int c = 0; c < 3; ++c) flooders.push_back(b.tenant(id));
    }
    for (int i = 0; i < 6; ++i) uploaders.push_back(b.tenant(healthyID));
    const auto quiet = b.tenant(healthyID);
    std::vector<Ms> quietSites, quietLists, floodSites, floodLists;
    std::map<int, int> quietStatuses, duringStatuses;
    quietReads(quiet, true, 50, 0ms, quietSites, quietLists, quietStatuses);
    std::size_t openDuring = 0;
    std::map<int, int> ended;
    std::map<int, int> hungStatuses;
    {
      bench::SlowUploaders uploads(b.server->port(), uploaders, 6, kTrickle);
      hungStatuses = whileFlooding(
          32,
          [&](int t, int i) {
            const auto& who = flooders[static_cast<std::size_t>(t) % flooders.size()];
            return (t + i) % 2 == 0 ? databaseCreate(who).status : fileList(who).status;
          },
          [&] {
            std::this_thread::sleep_for(kTrickle + 1s);  // the hung servers' share taken, every upload under way
            openDuring = uploads.open();
            // Past the server's limit on the whole body, as in row 6.
            quietReads(quiet, true, 50, 1100ms, floodSites, floodLists, duringStatuses);
          });
      ended = uploads.ended();
    }
    std::printf("7. two hung servers flooded by three customers each (32 clients) and 6 customers x 6 slow uploads, a healthy server's quiet customer:\n");
    std::printf("   GET /api/v1/sites quiet %s;  during %s\n", p50p99(quietSites).c_str(), p50p99(floodSites).c_str());
    std::printf("   reads through the healthy server's agent quiet %s;  during %s\n", p50p99(quietLists).c_str(),
                p50p99(floodLists).c_str());
    std::printf("   quiet customer's answers quiet:%s  during:%s\n", answers(quietStatuses).c_str(), answers(duringStatuses).c_str());
    std::printf("   the hung servers' customers' answers:%s\n", answers(hungStatuses).c_str());
    std::printf("   uploads open, unanswered, once the flood was on: %zu;  how uploads ended (0: closed unanswered):%s\n",
                openDuring, endings(ended).c_str());
    for (auto& a : hungAgents) a->stop();
  }

  // 8. A customer of one server holds large answers (8a: screenshots its clients never read
  //    and file reads its agent stalls in; 8b: file reads its agent sends steadily, several
  //    at once); another customer on a healthy server reads 8 MiB files meanwhile.
  if (wanted(8)) {
    auto reader = agentOf("bench-reader");
    const auto readerID = b.addServer(*reader, "reader");
    const auto quiet = b.tenant(readerID);
    constexpr std::uint64_t kFile = 8u << 20, kHeld = (16u << 20) - 32;
    // `who`'s file read, its answer read and dropped as it arrives; a 200 shorter than `least`
    // counts as 0.
    auto fetch = [&](const Tenant& who, std::uint64_t least) -> bench::Timed {
      int status = 0;
      std::uint64_t bytes = 0;
      services::HTTPCallOptions o;
      o.timeout = 180s;
      o.onHead = [&](int s, const auto&) {
        status = s;
        return true;
      };
      o.onBody = [&](std::string_view chunk) {
        bytes += chunk.size();
        return true;
      };
      const auto start = Steady::now();
      auto r = services::HTTPClient(o).Do(
          {.method = "GET",
           .url = fmt::format("http://127.0.0.1:{}/api/v1/filemanager/sites/{}/read?path=/big.txt", b.server->port(),
                              who.siteID),
           .headers = {{"Authorization", "Bearer " + who.token}},
           .body = {}});
      const auto took = std::chrono::duration_cast<Ms>(Steady::now() - start);
      return {r && !(status == 200 && bytes < least) ? status : 0, took};
    };
    auto reads = [&](int n, std::vector<Ms>& times, std::map<int, int>& statuses) {
      for (int i = 0; i < n; ++i) {
        reader->script("GET", "/api/v1/filemanager/read", fake::Reply::generatedJSON(kFile));
        auto r = fetch(quiet, kFile);
        times.push_back(r.took);
        ++statuses[r.status];
        std::this_thread::sleep_for(100ms);
      }
    };
    constexpr long kMiB = 1024;  // KiB in a MiB
    // The reader's reads quiet, then while `holding` holds its answers: it runs the reads it is
    // given once its load is on and tells the holding customer's answers.
    auto measure = [&](const char* title, const std::function<std::string(const std::function<void()>&)>& holding) {
      std::vector<Ms> quietTimes, duringTimes;
      std::map<int, int> quietStatuses, duringStatuses;
      reads(30, quietTimes, quietStatuses);
      std::this_thread::sleep_for(3s);  // freed memory handed back
      const long rest = bench::statusKiB("VmRSS:");
      std::atomic<bool> sampling{true};
      std::atomic<long> mostResident{0}, mostSpooled{0}, mostParsed{0};
      std::thread sampler([&] {
        while (sampling.load()) {
          mostResident = std::max(mostResident.load(), bench::statusKiB("VmRSS:"));
          mostSpooled = std::max(mostSpooled.load(), static_cast<long>(agent::answerSpool()->written() >> 10));
          mostParsed = std::max(mostParsed.load(), static_cast<long>(agent::parseMemoryShared() >> 10));
          std::this_thread::sleep_for(50ms);
        }
      });
      const auto holder = holding([&] { reads(30, duringTimes, duringStatuses); });
      sampling = false;
      sampler.join();
      std::this_thread::sleep_for(6s);  // held answers given up, freed memory handed back
      const long after = bench::statusKiB("VmRSS:");
      std::printf("%s\n", title);
      std::printf("   reads p50 quiet %lld ms, during %lld ms;  worst quiet %lld ms, during %lld ms\n",
                  static_cast<long long>(pct(quietTimes, 0.5).count()), static_cast<long long>(pct(duringTimes, 0.5).count()),
                  static_cast<long long>(pct(quietTimes, 1.0).count()), static_cast<long long>(pct(duringTimes, 1.0).count()));
      std::printf("   reader's answers quiet:%s  during:%s\n", answers(quietStatuses).c_str(), answers(duringStatuses).c_str());
      std::printf("   resident size at rest %ld MiB, during at most %ld MiB, 6 s after %ld MiB;  parse budget in use at most %ld MiB, spooled at most %ld MiB\n",
                  rest / kMiB, mostResident.load() / kMiB, after / kMiB, mostParsed.load() / kMiB, mostSpooled.load() / kMiB);
      std::printf("   the holding customer's %s\n", holder.c_str());
    };

    {
      const std::string heavyToken = "bench-heavy";
      bench::AgentProcess heavyAgent(heavyToken);
      const auto heavy = b.tenant(b.addServer(heavyAgent, heavyToken, "heavy"));
      heavyAgent.answer(heavy.linuxUser);
      measure("8a. a customer holding 16 MiB screenshots its clients never read and 16 MiB file reads its server stalls in, another server's customer reading 8 MiB files:",
              [&](const std::function<void()>& during) {
                bench::UnreadAnswers unread(b.server->port(), heavy, fmt::format("/api/v1/sites/{}/thumbnail", heavy.siteID),
                                            static_cast<int>(middleware::callerRequestLimit()));
                const auto heavyReads = whileFlooding(
                    4,
                    [&](int, int) {
                      return b.send(heavy.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/read?path=/big.txt", heavy.siteID))
                          .status;
                    },
                    [&] {
                      std::this_thread::sleep_for(8s);  // screenshots held, reads stalled past slowAfter
                      during();
                    });
                return fmt::format("screenshots (as their answers began; 0: closed first):{}  file reads:{}",
                                   answers(unread.answers()), answers(heavyReads));
              });
    }
    {
      const std::string steadyToken = "bench-steady";
      bench::AgentProcess steadyAgent(steadyToken, true);
      const auto steady = b.tenant(b.addServer(steadyAgent, steadyToken, "steady"));
      steadyAgent.answer(steady.linuxUser);
      measure("8b. a customer whose server sends its 16 MiB file reads steadily, 4 at once, another server's customer reading 8 MiB files:",
              [&](const std::function<void()>& during) {
                const auto steadyReads = whileFlooding(
                    4, [&](int, int) { return fetch(steady, kHeld).status; },
                    [&] {
                      std::this_thread::sleep_for(4s);  // the steady reads under way, holding the budget
                      during();
                    });
                return fmt::format("file reads (0: cut short):{}", answers(steadyReads));
              });
    }
    reader->stop();
  }

  // 9-10: honest crowds. A server whose agent answers log tails in 0.3 s, with threads for
  // a hundred customers' reads.
  auto crowdAgent = [&](const char* token) {
    fake::Options fo;
    fo.token = token;
    fo.threads = 64;
    auto a = fake::FakeAgent::start(fo);
    if (!a) die("fake agent", a.error());
    return std::move(*a);
  };
  auto tailsOf = [](const PageFigures& f) {
    return fmt::format("tails p50 {} ms p99 {} ms, answers:{}", pct(f.tailTimes, 0.5).count(), pct(f.tailTimes, 0.99).count(),
                       answers(f.tails));
  };
  auto process = [] {
    return fmt::format("resident {} MiB, threads {}", bench::statusKiB("VmRSS:") / 1024, bench::statusKiB("Threads:"));
  };
  if (wanted(9)) {
    auto office = crowdAgent("bench-office");
    const auto officeID = b.addServer(*office, "office");
    const auto resellerID = b.reseller();
    std::vector<Tenant> family, own;
    for (int i = 0; i < 30; ++i) family.push_back(b.customerOf(resellerID, officeID));
    for (int i = 0; i < 30; ++i) own.push_back(b.tenant(officeID));
    for (const auto* group : {&family, &own})
      for (const auto& t : *group) office->slowDown("GET", "/api/v1/logs/" + t.linuxUser, 300ms);
    const auto ownPages = openPages(b, own, 30s);
    std::string during;
    std::thread sampler([&] {
      std::this_thread::sleep_for(20s);
      during = process();
    });
    const auto familyPages = openPages(b, family, 30s);
    sampler.join();
    std::printf("9. a reseller's office: 30 customers of one reseller at one address, a page of 3 parallel reads every 0.5-1.5 s for 30 s:\n");
    std::printf("   30 own customers (control): %d pages, answers:%s\n", ownPages.pages, answers(ownPages.statuses).c_str());
    std::printf("   30 customers of one reseller: %d pages, answers:%s;  %s\n", familyPages.pages,
                answers(familyPages.statuses).c_str(), during.c_str());
    office->stop();
  }

  if (wanted(10)) {
    auto busy = crowdAgent("bench-busy");
    const auto busyID = b.addServer(*busy, "busy");
    std::vector<Tenant> crowd;
    for (int i = 0; i < 100; ++i) {
      crowd.push_back(b.tenant(busyID));
      busy->slowDown("GET", "/api/v1/logs/" + crowd.back().linuxUser, 300ms);
    }
    const auto quiet = openPages(b, {crowd[0]}, 15s);
    std::printf("10. a busy healthy server, log tails answered in 0.3 s, its customers opening pages (3 parallel reads every 0.5-1.5 s) for 30 s:\n");
    std::printf("   one customer alone (quiet): %s\n", tailsOf(quiet).c_str());
    for (std::size_t n : {std::size_t{30}, std::size_t{100}}) {
      std::string during;
      std::thread sampler([&] {
        std::this_thread::sleep_for(20s);
        during = process();
      });
      const auto f = openPages(b, std::vector<Tenant>(crowd.begin(), crowd.begin() + static_cast<std::ptrdiff_t>(n)), 30s);
      sampler.join();
      std::printf("   %zu customers: %d pages, answers:%s;  %s;  %s\n", n, f.pages, answers(f.statuses).c_str(),
                  tailsOf(f).c_str(), during.c_str());
    }
    // Beside two hung servers flooded by their customers, the machine busy.
    std::vector<std::unique_ptr<fake::FakeAgent>> hungAgents;
    std::vector<Tenant> flooders;
    for (int h = 0; h < 2; ++h) {
      hungAgents.push_back(agentOf(fmt::format("bench-hung10-{}", h).c_str()));
      hungAgents.back()->slowDown("POST", "/api/v1/databases", 120s);
      hungAgents.back()->slowDown("GET", "/api/v1/filemanager/list", 120s);
      const auto id = b.addServer(*hungAgents.back(), fmt::format("hung10-{}", h));
      for (int c = 0; c < 3; ++c) flooders.push_back(b.tenant(id));
    }
    PageFigures f;
    auto hungStatuses = whileFlooding(
        32,
        [&](int t, int i) {
          const auto& who = flooders[static_cast<std::size_t>(t) % flooders.size()];
          return (t + i) % 2 == 0 ? databaseCreate(who).status : fileList(who).status;
        },
        [&] {
          std::this_thread::sleep_for(6s);  // past slowAfter: the hung servers are known slow
          f = openPages(b, std::vector<Tenant>(crowd.begin(), crowd.begin() + 30), 30s);
        });
    std::printf("   30 customers beside two hung servers flooded (32 clients): %d pages, answers:%s;  %s\n", f.pages,
                answers(f.statuses).c_str(), tailsOf(f).c_str());
    std::printf("   the hung servers' customers' answers:%s\n", answers(hungStatuses).c_str());
    for (auto& a : hungAgents) a->stop();
    busy->stop();
  }

  if (wanted(11)) {
    auto dl = crowdAgent("bench-dl");
    const auto dlID = b.addServer(*dl, "dl");
    // A site whose domain reads "generated-<bytes>.example" has a log of that size at the agent.
    auto withLog = [&](const Tenant& t, std::uint64_t bytes) {
      if (auto s = b.db.exec("UPDATE sites SET domain = $1 WHERE id = $2",
                             {fmt::format("generated-{}.{}.example", bytes, t.siteID), t.siteID});
          !s)
        die("log size", s.error());
    };
    std::vector<Tenant> downloaders;
    for (int i = 0; i < 4; ++i) {
      downloaders.push_back(b.tenant(dlID));
      withLog(downloaders.back(), 8u << 20);
    }
    const auto v = b.tenant(dlID);
    withLog(v, 1u << 20);
    std::vector<Ms> quietTimes, duringTimes;
    std::map<int, int> quietStatuses, duringStatuses;
    auto rounds = [&](int n, std::vector<Ms>& times, std::map<int, int>& statuses) {
      for (int r = 0; r < n; ++r) {
        for (auto got : {b.send(v.token, "GET", fmt::format("/api/v1/sites/{}/logs?type=access&lines=50", v.siteID)),
                         databaseCreate(v)}) {
          times.push_back(got.took);
          ++statuses[got.status];
        }
        if (r % 10 == 0) {
          const auto got = b.send(v.token, "GET", fmt::format("/api/v1/sites/{}/logs/download", v.siteID));
          times.push_back(got.took);
          ++statuses[got.status];
        }
        std::this_thread::sleep_for(200ms);
      }
    };
    rounds(20, quietTimes, quietStatuses);
    std::map<int, int> heads;
    {
      std::atomic<bool> stop{false};
      std::vector<std::unique_ptr<SlowDownload>> slow;
      for (const auto& t : downloaders)
        for (int k = 0; k < 8; ++k) slow.push_back(std::make_unique<SlowDownload>(b.server->port(), t, 16u << 10, stop));
      std::this_thread::sleep_for(5s);  // every download under way
      rounds(100, duringTimes, duringStatuses);
      for (const auto& d : slow) ++heads[d->status()];
      stop = true;
    }
    std::printf("11. four customers of server \"dl\", 8 log downloads (8 MiB) each read at 16 KiB/s, another customer of \"dl\" (log tails, database creates, its own download):\n");
    std::printf("   its calls p50 quiet %lld ms, during %lld ms;  worst quiet %lld ms, during %lld ms\n",
                static_cast<long long>(pct(quietTimes, 0.5).count()), static_cast<long long>(pct(duringTimes, 0.5).count()),
                static_cast<long long>(pct(quietTimes, 1.0).count()), static_cast<long long>(pct(duringTimes, 1.0).count()));
    std::printf("   its answers quiet:%s  during:%s\n", answers(quietStatuses).c_str(), answers(duringStatuses).c_str());
    std::printf("   the slow downloads' answers (0: none yet):%s;  spooled at the end of the run %llu MiB\n",
                answers(heads).c_str(), static_cast<unsigned long long>(agent::answerSpool()->written() >> 20));
    dl->stop();
  }

  if (wanted(12)) {
    // Servers never asked since the start are as after a restart: untried.
    std::vector<std::unique_ptr<fake::FakeAgent>> hungAgents;
    std::vector<Tenant> flooders;
    for (int h = 0; h < 18; ++h) {
      fake::Options fo;
      fo.token = fmt::format("bench-restart-{}", h);
      fo.threads = 2;
      auto a = fake::FakeAgent::start(fo);
      if (!a) die("fake agent", a.error());
      hungAgents.push_back(std::move(*a));
      hungAgents.back()->slowDown("POST", "/api/v1/databases", 120s);
      hungAgents.back()->slowDown("GET", "/api/v1/filemanager/list", 120s);
      const auto id = b.addServer(*hungAgents.back(), fmt::format("restart-hung-{}", h));
      for (int c = 0; c < 2; ++c) flooders.push_back(b.tenant(id));
    }
    auto fresh = agentOf("bench-restart-healthy");
    auto fresh2 = agentOf("bench-restart-quiet");
    const auto quietID = b.addServer(*fresh2, "restart-quiet");
    const auto freshID = b.addServer(*fresh, "restart-healthy");
    const auto quiet = b.tenant(quietID), late = b.tenant(freshID);
    std::vector<Ms> quietTimes, duringTimes;
    std::map<int, int> quietStatuses, duringStatuses;
    auto reads = [&](const Tenant& who, std::vector<Ms>& times, std::map<int, int>& statuses) {
      for (int r = 0; r < 30; ++r) {
        const auto got = fileList(who);
        times.push_back(got.took);
        ++statuses[got.status];
        std::this_thread::sleep_for(100ms);
      }
    };
    reads(quiet, quietTimes, quietStatuses);
    auto hungStatuses = whileFlooding(
        36,
        [&](int t, int i) {
          const auto& who = flooders[static_cast<std::size_t>(t) % flooders.size()];
          return (t + i) % 2 == 0 ? databaseCreate(who).status : fileList(who).status;
        },
        [&] {
          std::this_thread::sleep_for(2s);  // the untried servers' first calls out, not yet past slowAfter
          reads(late, duringTimes, duringStatuses);
        });
    std::printf("12. after a restart: 18 hung servers never asked yet, flooded by two customers each (36 clients), a healthy server registered after them, its customer's reads:\n");
    std::printf("   reads p50 quiet %lld ms, during %lld ms;  worst quiet %lld ms, during %lld ms\n",
                static_cast<long long>(pct(quietTimes, 0.5).count()), static_cast<long long>(pct(duringTimes, 0.5).count()),
                static_cast<long long>(pct(quietTimes, 1.0).count()), static_cast<long long>(pct(duringTimes, 1.0).count()));
    std::printf("   its answers quiet (another server's fresh customer):%s  during:%s\n", answers(quietStatuses).c_str(),
                answers(duringStatuses).c_str());
    std::printf("   the hung servers' customers' answers:%s\n", answers(hungStatuses).c_str());
    for (auto& a : hungAgents) a->stop();
    fresh->stop();
    fresh2->stop();
  }

  if (wanted(13)) parseMemoryRow(b);
  if (wanted(14)) manyOriginsRow(b, *slowCreates, *healthy, healthyID);

  // Manual backups on a server whose agent takes 120 s per run beside a scheduled job; webhook
  // owners with hanging endpoints.
  if (wanted(-1)) {  // the background lanes: in a whole run only
    auto slowBackups = agentOf("bench-backups");
    const auto slowBackupsID = b.addServer(*slowBackups, "slow-backups");
    slowBackups->slowDown("POST", "/api/v1/backup/run", 120s);
    bench::manualBackupsBesideScheduled(b.db, b.secret, *b.server, b.tenant(slowBackupsID), b.tenant(healthyID));
    bench::hangingWebhookOwners(b.db, [&] { return b.tenant(healthyID); });
    slowBackups->stop();
  }

  b.server.reset();
  for (auto* a : {slowCreates.get(), healthy.get(), hung.get(), slowReads.get()}) a->stop();
  workers.stop();
  return 0;
}
