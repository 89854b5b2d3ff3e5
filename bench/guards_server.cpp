// Benchmark server for the guard chains: the frame's global layers, "/health", and one
// small route behind the signed-in chain (Auth, MaintenanceMode) of the route table, on the
// database named by the usual environment (DB_*, JWT_SECRET). At start it adds a user with
// an API key and prints "token=<session token>" and "api_key=<key>" before serving.
// Usage: hostdeck-bench-guards PORT   (serves until SIGINT or SIGTERM)
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/route_table.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "middleware/auth.hpp"
#include "app/guard_chains.hpp"
#include "middleware/token.hpp"
#include "models/accounts.hpp"
#include "models/migrate.hpp"

// Prepares the database and credentials, prints them, then serves from a second thread while the
// main thread waits for a signal. Returns 2 on wrong usage, 1 when a checked set-up step fails and
// 0 after a signalled stop.
int main(int argc, char** argv) {
  using namespace hd;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  // Blocked before this function starts its serving thread, because new threads inherit the mask.
  // Otherwise a signal could end the process instead of reaching sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto cfg = Load();
  if (!cfg) return std::fprintf(stderr, "%s\n", cfg.error().msg.c_str()), 1;
  db::Options quiet;
  quiet.quiet = true;
  // Must precede the DB object, which is built without options of its own.
  db::setDefaultOptions(quiet);
  auto pool = db::connectDB(*cfg);
  if (!pool) return std::fprintf(stderr, "%s\n", pool.error().msg.c_str()), 1;
  db::DB database(*pool);
  if (auto s = models::Migrate(database); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;

  models::User user;
  user.Email = "bench-guards@example.com";
  user.Role = "customer";
  if (auto s = database.insert(user); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;
  // 24 random bytes become 48 hex digits, so the key has 51 characters with its prefix.
  std::string key = "hd_" + crypto::hexEncode(*crypto::randomBytes(24));
  models::ApiKey apiKey;
  apiKey.UserID = user.ID;
  apiKey.Name = "bench";
  // The row gets only the hash and the first 8 characters ("hd_" and 5 digits), so the printed
  // line is where a client obtains the whole key.
  apiKey.KeyHash = crypto::sha256Hex(key);
  apiKey.KeyPrefix = key.substr(0, 8);
  if (auto s = database.insert(apiKey); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;
  http::Claims claims;
  claims.UserID = user.ID;
  claims.Email = user.Email;
  claims.Role = user.Role;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  claims.IssuedAt = now;
  // The token is valid for one hour; a longer run needs a restart.
  claims.ExpiresAt = now + std::chrono::hours(1);
  std::printf("token=%s\napi_key=%s\n", middleware::SignToken(claims, cfg->JWTSecret)->c_str(), key.c_str());
  // Output to a pipe is buffered, so without the flush a waiting script might not see the
  // credentials while the server runs.
  std::fflush(stdout);

  middleware::SetAPIKeyDB(database);
  auto engine = std::make_shared<http::Engine>();
  if (auto s = http::installGlobalLayers(*engine, {"http://localhost:3000"}); !s) return 1;
  engine->GET("/health", http::healthHandler);
  app::RouteTable table(engine->Group("/api/v1"), app::guardChains(cfg->JWTSecret, database));
  table.group("", app::Chain::SignedIn).GET("/bench/me", [](http::Context& c) {
    // Used without a null check: the route relies on the signed-in chain having set the claims.
    const auto* caller = http::GetClaims(c);
    http::Success(c, 200, boost::json::object{{"user_id", caller->UserID}, {"role", caller->Role}}, "OK");
  });

  http::ServerOptions opts;
  // Listens on loopback only.
  opts.addr = std::string("127.0.0.1:") + argv[1];
  http::Server server(opts, [engine](http::Request& r, http::ResponseWriter& w) { engine->Serve(r, w); });
  if (auto s = server.listen(); !s) return std::fprintf(stderr, "%s\n", s.error().msg.c_str()), 1;
  std::thread serving([&] { (void)server.serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  (void)server.shutdown(std::chrono::seconds(5));
  // Returns once serve() has ended after the shutdown; the thread must be joined before it is
  // destroyed.
  serving.join();
  return 0;
}
