// The certificate registry at scale. Reconcile: 50,000 registry rows (each with a second
// name) and 3 mail servers on fake agents: statements sent (goal: two), time, and that each
// server got the whole list in one call. TLS health: 200 rows whose names are loopback
// addresses on one port, 150 answered by TLS listeners and 50 by sockets that take the
// connection and never speak (each probe waits out its handshake limit): the route's time
// (goal: under 45 s) and every row reported.
// Usage: hostdeck-bench-tls [registry rows]   (database from DB_*)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agent/resolver.hpp"
#include "bench_util.hpp"
#include "core/crypto.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/tls_health/tls_health.hpp"
#include "http/context.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "services/tls_registry.hpp"

namespace {

using namespace hd;
using Steady = std::chrono::steady_clock;

[[noreturn]] void tlsBenchDie(const std::string& what, const std::string& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.c_str());
  std::exit(1);
}

// A socket that completes TCP connections (the kernel does) and never answers.
int silentListener(const std::string& host, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    tlsBenchDie("silent listener " + host, std::strerror(errno));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int registryRows = argc > 1 ? std::atoi(argv[1]) : 50000;
  std::atomic<int> statements{0};
  db::DB database = bench::openCountingDB(statements, "TRUNCATE cert_registry, servers RESTART IDENTITY CASCADE");
  const crypto::Key key = crypto::DeriveKey("bench");
  auto resolver = agent::NewResolver(database, agent::NewPool(), key);

  // Reconcile.
  std::vector<std::unique_ptr<fake::FakeAgent>> mail;
  for (int i = 0; i < 3; ++i) {
    auto a = fake::FakeAgent::start({.token = "bench", .threads = 2});
    if (!a) tlsBenchDie("fake agent", a.error().msg);
    models::Server row;
    row.Name = fmt::format("mail-{}", i);
    row.Roles = "mail";
    if (auto s = fake::registerServer(database, **a, key, row); !s) tlsBenchDie("server", s.error().msg);
    mail.push_back(std::move(*a));
  }
  std::printf("seeding %d registry rows...\n", registryRows);
  std::vector<models::CertRegistry> rows;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < registryRows; ++i) {
    models::CertRegistry r;
    r.Domain = fmt::format("site{:06}.example", i);
    r.SetSANList({"www." + r.Domain});
    r.ObtainedAt = now;
    r.ExpiresAt = now + std::chrono::hours(24 * 60);
    rows.push_back(std::move(r));
  }
  bench::insertChunked(database, rows);
  (void)database.exec("VACUUM ANALYZE cert_registry");

  int before = statements.load();
  auto t0 = Steady::now();
  services::TLSReconciler(database, resolver).ReconcileAll(CancelToken::none());
  double took = bench::ms(Steady::now() - t0);
  int stmts = statements.load() - before;
  bool whole = true;
  for (const auto& a : mail) {
    auto calls = a->requests("POST", "/api/v1/mail/sni/reconcile");
    if (calls.size() != 1) whole = false;
  }
  std::printf("reconcile %d rows, 3 servers   %8.1f ms   statements %d (goal 2)   one call per server: %s\n",
              registryRows, took, stmts, whole ? "yes" : "NO");

  // TLS health.
  if (auto r = database.exec("TRUNCATE cert_registry RESTART IDENTITY"); !r) tlsBenchDie("truncate", r.error().msg);
  std::vector<std::unique_ptr<fake::FakeAgent>> live;
  unsigned short port = 0;
  for (int i = 1; i <= 150; ++i) {
    auto a = fake::FakeAgent::start({.host = fmt::format("127.0.1.{}", i), .port = port, .threads = 1});
    if (!a) tlsBenchDie("tls listener", a.error().msg);
    port = (*a)->port();
    live.push_back(std::move(*a));
  }
  std::vector<int> silent;
  for (int i = 1; i <= 50; ++i) silent.push_back(silentListener(fmt::format("127.0.2.{}", i), port));
  std::vector<models::CertRegistry> probed;
  for (int i = 1; i <= 200; ++i) {
    models::CertRegistry r;
    r.Domain = i <= 150 ? fmt::format("127.0.1.{}", i) : fmt::format("127.0.2.{}", i - 150);
    r.ObtainedAt = now;
    r.ExpiresAt = now + std::chrono::hours(24 * 60);
    probed.push_back(std::move(r));
  }
  bench::insertChunked(database, probed);

  handlers::TLSHealthHandler h(database, port);
  http::Request req;
  req.method = "GET";
  req.target = req.path = "/api/v1/admin/tls/health";
  bench::AnswerSink sink;
  http::Context c(req, sink);
  t0 = Steady::now();
  h.Health(c);
  took = bench::ms(Steady::now() - t0);
  std::size_t reported = 0, unreachable = 0;
  if (sink.status == 200) {
    auto doc = boost::json::parse(sink.body);
    for (const auto& e : doc.at("data").as_array()) {
      ++reported;
      if (e.at("probe_status") == "unreachable") ++unreachable;
    }
  }
  std::printf("tls health 200 rows, 50 silent     %8.1f s    status %d   rows %zu   unreachable %zu (goal < 45 s)\n",
              took / 1000, sink.status, reported, unreachable);
  for (int fd : silent) ::close(fd);
  return 0;
}
