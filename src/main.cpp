// Process entry: start-up in a fixed order, then serve until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <thread>

#include "agent/answer_bound.hpp"
#include "agent/server_bound.hpp"
#include "core/allocator.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "core/worker_pool.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "extensions/registry.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "app/router.hpp"
#include "http/ip.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "middleware/auth.hpp"
#include "middleware/caller_limit.hpp"
#include "models/migrate.hpp"
#include "services/dns_client.hpp"
#include "services/http_pull.hpp"
#include "services/notifier.hpp"

namespace {

// Requests in progress at SIGTERM get this long to finish; those still open then are
// cancelled and get the second bound to return.
constexpr auto kDrainTime = std::chrono::seconds(10);
constexpr auto kCancelledRequestsWait = std::chrono::seconds(5);

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
  errno = saved;
}

// Once subscribed, SIGINT and SIGTERM no longer end the process by themselves; only the
// first one is read.
void subscribeSignals() {
  if (::pipe(signalPipe) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void waitForSignal() {
  char c;
  while (::read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

// Every connection, agent call and database connection holds a descriptor: take all the
// hard limit allows rather than the usual soft limit of 1,024.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  hd::log::info("open file limit", {{"limit", static_cast<std::uint64_t>(rl.rlim_cur)}});
}

}  // namespace

int main() {
  using namespace hd;
  ::signal(SIGPIPE, SIG_IGN);
  keepFreedMemoryForReuse();
  // Extensions run as the same user: they must not read our secrets from /proc/<pid>/environ.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  log::info("starting Velmora Hostdeck management-api");
  raiseOpenFileLimit();

  auto cfg = Load();
  // A resolver address that cannot be read would fail every lookup later: refuse it now.
  if (auto dns = services::checkResolverSettings(); cfg && !dns)
    cfg = std::unexpected(wrap("config validation failed", dns.error()));
  if (!cfg) {
    log::error("failed to load configuration", {{"error", cfg.error()}});
    return 1;
  }

  auto db = db::connectDB(*cfg);
  if (!db) {
    log::error("failed to connect to database", {{"error", db.error()}});
    return 1;
  }
  log::info("database connected");

  db::Options dbOptions;
  dbOptions.quiet = cfg->IsProduction();  // the data layer's own lines only outside production
  db::setDefaultOptions(dbOptions);
  db::DB database(*db);
  if (auto s = models::Migrate(database); !s) {
    log::error("database migration failed", {{"error", s.error()}});
    return 1;
  }
  models::RunStartupFixups(database);
  models::SeedDefaultDNSTemplate(database);
  log::info("database migrations applied");

  // The periodic workers: the backup worker here, the others in the wiring; stopped once the
  // server no longer serves.
  Scheduler workers;
  returnFreedMemoryPeriodically(workers);
  // Before any request: it first fails the jobs a previous process left running.
  handlers::StartBackupWorker(workers, database, cfg->JWTSecret);
  auto extensionRegistry = extensions::NewRegistry(database, crypto::DeriveKey(cfg->JWTSecret));
  extensionRegistry->LoadAll();
  extensions::SetDefaultRegistry(extensionRegistry);

  // The notifier is seeded before the router is built, which hands it to the event emitter.
  auto notifier = services::NewNotifier(database, crypto::DeriveKey(cfg->JWTSecret));
  notifier->SeedDefaults();

  middleware::SetAPIKeyDB(database);
  auto router = app::buildRouter(*cfg, database, &workers, notifier, extensionRegistry);
  if (!router) {
    log::error("failed to build router", {{"error", router.error()}});
    return 1;
  }
  std::shared_ptr<const http::Engine> engine = *router;

  http::ServerOptions opts;
  opts.addr = ":" + cfg->ServerPort;
  http::useBodyRules(opts, engine);
  opts.inlineRequest = [](const http::Request& r) { return r.path == "/health" && r.method == "GET"; };
  // A trusted proxy carries many clients' connections: only the bound of all holds it.
  opts.connectionBoundExempt = [engine](const std::string& address) {
    auto ip = http::ParseIP(address);
    return ip && engine->Trusted().Contains(*ip);
  };
  // As many handlers at once as the pool keeps connections: more would only queue for one.
  opts.maxActiveRequests = static_cast<std::size_t>(db::kProcessPoolLimits.maxIdle);
  // A bounded pool: a burst of requests queues instead of growing a thread per request.
  opts.maxWorkers = static_cast<std::size_t>(cfg->HTTPWorkers);
  // Agents' answers held for slow clients keep their files on the disk the spooled request
  // bodies use, within the same share.
  opts.spoolDisk = std::make_shared<hd::SpoolDisk>(opts.spoolDir, opts.spoolDiskLimit);
  agent::setAnswerSpool(opts.spoolDisk);
  // One caller's writes hold at most half the pool's hold tickets: another caller's claim
  // always finds one.
  middleware::setCallerWriteLimit(std::min<std::size_t>(
      middleware::kDefaultCallerWriteLimit, static_cast<std::size_t>(std::max(1, (*db)->holdTickets() / 2))));
  // And its requests of any kind (reads wait on the agent too) a small share of the workers.
  middleware::setCallerRequestLimit(middleware::callerRequestShare(opts.maxWorkers));
  // A reseller's family together, and one managed server's calls on request workers, a
  // quarter each, all managed servers' calls together half: a few tenants or any number of
  // hung servers leave the others most workers.
  middleware::setCallerFamilyLimit(middleware::callerFamilyShare(opts.maxWorkers));
  {
    auto limits = agent::serverLimits();
    limits.requestCalls = agent::serverRequestShare(opts.maxWorkers);
    limits.requestBudget = agent::serverRequestBudget(opts.maxWorkers);
    limits.slowCalls = agent::serverSlowCalls(opts.maxWorkers);
    agent::setServerLimits(limits);
  }
  log::info("request pools", {{"http_workers", static_cast<std::uint64_t>(opts.maxWorkers)},
                              {"io_threads", static_cast<std::int64_t>(opts.ioThreads)},
                              {"active_requests", static_cast<std::uint64_t>(opts.maxActiveRequests)},
                              {"caller_writes", static_cast<std::uint64_t>(middleware::callerWriteLimit())},
                              {"caller_requests", static_cast<std::uint64_t>(middleware::callerRequestLimit())},
                              {"family_requests", static_cast<std::uint64_t>(middleware::callerFamilyLimit())},
                              {"background_workers", static_cast<std::uint64_t>(kBackgroundWorkers)},
                              {"installer_workers", static_cast<std::uint64_t>(handlers::InstallerTasks::kDefaultThreads)},
                              {"installer_detached_workers",
                               static_cast<std::uint64_t>(handlers::InstallerTasks::kDefaultDetachedThreads)},
                              {"http_pull_workers", static_cast<std::uint64_t>(services::kHTTPPullWorkers)}});
  http::Server server(opts, [engine](http::Request& req, http::ResponseWriter& w) { engine->Serve(req, w); });
  subscribeSignals();

  std::thread serving([&] {
    // Bound before the line, so whoever waits for it can connect at once; a port that is
    // taken still gets the line, then the error.
    auto s = server.listen();
    log::info("HTTP server listening", {{"addr", opts.addr}});
    if (s) s = server.serve();
    if (!s) {
      log::error("HTTP server error", {{"error", s.error()}});
      std::_Exit(1);
    }
  });

  waitForSignal();
  log::info("shutdown signal received");
  extensionRegistry->StopAll();
  extensions::SetDefaultRegistry(nullptr);  // hooks of requests still finishing are dropped
  // The workers' sleeps and agent calls end at once when they stop; a run stuck in a
  // statement is not waited for.
  std::optional<bool> workersStopped;
  if (auto s = server.shutdown(kDrainTime); !s) {
    // Requests still open at the drain time (a client that stopped mid-body, an agent call)
    // are cancelled and their connections closed: that is the stop working, not failing.
    // Installer work and manual backup runs such a request waits for end with the workers.
    log::warn("open requests cancelled at shutdown", {{"error", s.error()}});
    workersStopped = workers.stopFor(std::chrono::seconds(2));
    if (!server.waitClosed(kCancelledRequestsWait)) {
      log::error("graceful shutdown failed", {{"error", "requests still running after their cancellation"}});
      std::_Exit(1);
    }
  }
  serving.join();
  if (!workersStopped) workersStopped = workers.stopFor(std::chrono::seconds(2));
  // Detached tasks (backups first: they raise notifications and webhooks on the background
  // pool) still running at return would meet the process's objects being destroyed: wait
  // for them a moment, else end without running destructors.
  bool tasksDone = *workersStopped && handlers::backupPool().shutdownFor(std::chrono::seconds(2)) &&
                   backgroundPool().shutdownFor(std::chrono::seconds(3));
  log::info("server stopped gracefully");
  if (!tasksDone) std::_Exit(0);
  return 0;
}
