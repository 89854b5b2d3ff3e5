// The file manager's streamed download through the panel on loopback: a generated file of
// the given size, sent by an in-process fake agent over TLS, copied by the real route table
// to an HTTP client that counts the bytes. Prints the throughput and how much the process's
// memory grew (agent, panel and client share it, so the growth is an upper bound).
// Usage: hostdeck-bench-filemanager [MiB]   (database from DB_*)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/guard_chains.hpp"
#include "app/wiring.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/auth/tokens.hpp"
#include "http/router.hpp"
#include "middleware/auth.hpp"
#include "http/server.hpp"
#include "models/accounts.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"
#include "services/http_client.hpp"
#include "bench_util.hpp"

using namespace hd;

namespace {

// `field` carries its colon, as in "VmHWM:". The number is in KiB, and 0 means the line was not
// found.
long fmRSSKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

int fmDie(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

// Downloads `url` with the bearer token and returns the number of body bytes, which are counted
// and not stored. The status is saved as the head arrives so that a failure can name it; "HTTP 0"
// means no head was received.
Result<std::uint64_t> fmDownload(const std::string& url, const std::string& token) {
  std::uint64_t bytes = 0;
  int got = 0;
  services::HTTPCallOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.onHead = [&](int status, const auto&) {
    got = status;
    return status == 200;
  };
  o.onBody = [&](std::string_view c) {
    bytes += c.size();
    return true;
  };
  auto r = services::HTTPClient().Do(
      {.method = "GET", .url = url, .headers = {{"Authorization", "Bearer " + token}}, .body = {}}, o);
  if (!r) return fail(fmt::format("HTTP {}: {}", got, r.error().msg));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  auto cfg = Load();
  if (!cfg) return fmDie("config", cfg.error());
  db::Options dbo;
  dbo.quiet = true;
  auto pool = db::connectDB(*cfg);
  if (!pool) return fmDie("connect", pool.error());
  db::DB database(*pool, dbo);
  // Migration comes first so that the tables exist. The next statement empties them and, through
  // CASCADE, the tables that refer to them, so point DB_* only at a database whose contents may be
  // lost.
  if (auto s = models::Migrate(database); !s) return fmDie("migrate", s.error());
  (void)database.exec("TRUNCATE users, customers, sites, servers RESTART IDENTITY CASCADE");

  // Built before the server is registered, because registration needs the encryption key held by
  // the wiring.
  auto wiring = app::buildWiring(*cfg, database);
  if (!wiring) return fmDie("wiring", wiring.error());
  auto agent = fake::FakeAgent::start({.token = "bench-agent"});
  if (!agent) return fmDie("fake agent", agent.error());
  models::Server server;
  // A fixed ID, which the site below repeats as its ServerID; change both together.
  server.ID = 1;
  server.Name = "bench";
  if (auto s = fake::registerServer(database, **agent, (*wiring)->encKey, server); !s) return fmDie("server", s.error());
  // The order of the inserts matters: the customer needs the user's ID, and the site needs the
  // customer's.
  models::User admin;
  admin.Email = "bench-admin@example.com";
  admin.Password = "$2b$10$unusedunusedunusedunuseduunusedunusedunusedunusedunuse";
  admin.Role = "admin";
  if (auto s = database.insert(admin); !s) return fmDie("user", s.error());
  models::Customer customer;
  customer.UserID = admin.ID;
  customer.Email = admin.Email;
  if (auto s = database.insert(customer); !s) return fmDie("customer", s.error());
  models::Site site;
  site.CustomerID = customer.ID;
  site.ServerID = 1;
  site.LinuxUsername = "benchsite";
  site.Domain = "bench.example";
  if (auto s = database.insert(site); !s) return fmDie("site", s.error());
  // The session token is made directly, so the run never logs in with the password set above.
  auto token = handlers::generateToken(database, cfg->JWTSecret, admin);
  if (!token) return fmDie("token", token.error());

  middleware::SetAPIKeyDB(database);
  auto engine = std::make_shared<http::Engine>();
  // The prefix given to the group must match the one in `base` below.
  app::RouteTable table(engine->Group("/api/v1"), app::guardChains(cfg->JWTSecret, database));
  app::registerRouteTable(table, **wiring);
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  http::Server srv(so, [engine](http::Request& q, http::ResponseWriter& w) { engine->Serve(q, w); });
  if (auto s = srv.listen(); !s) return fmDie("listen", s.error());
  std::thread serving([&] { (void)srv.serve(); });
  std::string base = fmt::format("http://127.0.0.1:{}/api/v1/filemanager/sites/{}", srv.port(), site.ID);

  // Fetches 1 MiB (1048576 bytes; the last part of the path is the size) so that first-use costs
  // fall outside the measurement. On failure the server is shut down and its thread joined before
  // returning, since destroying a joinable std::thread terminates the program.
  if (auto warm = fmDownload(base + "/download?path=/.generated/1048576", *token); !warm) {
    (void)srv.shutdown(std::chrono::seconds(2));
    serving.join();
    return fmDie("warm-up download", warm.error());
  }
  // Taken after the warm-up, so memory already in use by then is not counted as growth.
  long before = fmRSSKiB("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  auto got = fmDownload(fmt::format("{}/download?path=/.generated/{}", base, mib << 20), *token);
  double secs = bench::ms(std::chrono::steady_clock::now() - t0) / 1000;
  if (!got) {
    (void)srv.shutdown(std::chrono::seconds(2));
    serving.join();
    return fmDie("download", got.error());
  }
  // VmHWM is the highest resident size since the process began, not just during the download, so
  // an earlier peak above `before` is included in the growth.
  long peak = fmRSSKiB("VmHWM:");
  // Throughput is in units of 1,000,000 bytes, while the amount is in MiB: 1024 MiB in 2 s prints
  // as 537 MB/s.
  std::printf("%-34s %10.0f MB/s   (%llu MiB in %.2f s; goal: at least 100)\n", "download through the panel",
              static_cast<double>(*got) / 1e6 / secs, static_cast<unsigned long long>(*got >> 20), secs);
  std::printf("%-34s %10.1f MiB    (peak %ld KiB, before %ld KiB; goal: under 48)\n", "memory growth",
              static_cast<double>(peak - before) / 1024, peak, before);
  // A short count is reported but does not change the exit status.
  if (*got != (mib << 20)) std::printf("short download: %llu bytes\n", static_cast<unsigned long long>(*got));

  (void)srv.shutdown(std::chrono::seconds(2));
  // The panel copies from the agent, so the agent is stopped only after serving has ended.
  serving.join();
  (*agent)->stop();
  return 0;
}
