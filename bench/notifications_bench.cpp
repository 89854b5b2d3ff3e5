// The notification send log and the notification worker at scale:
//   log     a page of 25 from 100,000 rows, plain and with a search; goal p99 under 30 ms
//           with two statements per request (count and page)
//   worker  one run over 10,000 subscriptions and 10,000 certificate domains that were all
//           mailed today; goal under 1 s, at most one batch of rows held at once
//           (db::kRowBatch), and statements beyond those of a seed of 100 only per batch
// The log handler is called in-process (no HTTP), so the times are the handler's and the
// database's. Exit code 1 when a goal is missed.
//
//   hostdeck-bench-notifications "host=127.0.0.1 port=5432 user=postgres dbname=bench"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "db/db.hpp"
#include "db/id_batches.hpp"
#include "handlers/notification/notification.hpp"
#include "http/context.hpp"
#include "models/migrate.hpp"
#include "services/notification_worker.hpp"
#include "services/notifier.hpp"
#include "services/notifier_slot.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Clock = std::chrono::steady_clock;

std::atomic<long> statements{0};

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  std::exit(1);
}

void exec(db::DB& d, const std::string& sql, const db::Params& p = {}) {
  if (auto r = d.exec(sql, p); !r) die(sql.substr(0, 40), r.error());
}


struct Timing {
  double p50, p99;
  long statementsPerRequest;
};

Timing timeLog(handlers::NotificationHandler& h, const std::string& query, int n) {
  std::vector<double> ms;
  long before = statements;
  for (int i = 0; i < n; ++i) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/admin/notifications/log";
    req.query = query;
    req.target = req.path + "?" + query;
    AnswerSink out;
    http::Context c(req, out);
    auto t = Clock::now();
    h.ListLog(c);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (out.status != 200) {
      std::fprintf(stderr, "log answered %d: %s\n", out.status, out.body.c_str());
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], (statements - before) / n};
}

// `n` customers with a login user, each with a subscription expiring in three days at 96 %
// of its quota and a domain whose certificate expires in five, all mailed today.
void seedWorker(db::DB& d, int n) {
  exec(d, "TRUNCATE users, customers, packages, subscriptions, domains, notification_logs RESTART IDENTITY CASCADE");
  exec(d, "INSERT INTO users (email, password, role, language, created_at, updated_at) "
          "SELECT 'u' || i || '@bench.example', 'x', 'customer', 'de', now(), now() FROM generate_series(1, $1) i",
       {n});
  exec(d, "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
          "SELECT i, 'F', 'L', 'c' || i || '@bench.example', now(), now() FROM generate_series(1, $1) i",
       {n});
  exec(d, "INSERT INTO packages (name, disk_quota_mb, created_at, updated_at) VALUES ('bench', 1000, now(), now())");
  exec(d, "INSERT INTO subscriptions (customer_id, package_id, status, main_domain, linux_username, home_dir, "
          "disk_usage_mb, expires_at, created_at, updated_at) SELECT i, 1, 'active', 's' || i || '.example', 'web' || i, "
          "'/var/www/web' || i, 960, "
          "now() + interval '3 days', now(), now() FROM generate_series(1, $1) i",
       {n});
  exec(d, "INSERT INTO domains (customer_id, subscription_id, name, ssl_enabled, ssl_expiry, created_at, updated_at) "
          "SELECT i, i, 'd' || i || '.example', true, now() + interval '5 days', now(), now() "
          "FROM generate_series(1, $1) i",
       {n});
  for (const char* ev : {"subscription_expiring", "disk_quota_critical"})
    exec(d, "INSERT INTO notification_logs (recipient, event_key, subject, status, error, created_at, customer_id) "
            "SELECT 'a@bench.example', $2, 's', 'sent', '', now(), i FROM generate_series(1, $1) i",
         {n, std::string(ev)});
  exec(d, "INSERT INTO notification_logs (recipient, event_key, subject, status, error, created_at, customer_id, item) "
          "SELECT 'a@bench.example', 'ssl_expiring', 's', 'sent', '', now(), i, 'd' || i || '.example' "
          "FROM generate_series(1, $1) i",
       {n});
  exec(d, "ANALYZE");
}

struct Run {
  double seconds;
  long statements, mails;
  std::size_t rows, mostHeld;
};

Run runWorker(db::DB& d, services::Notifier& n) {
  auto logsBefore = d.count<models::NotificationLog>().value();
  long before = statements;
  auto t = Clock::now();
  auto read = services::runNotificationChecks(d, n);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  return {s, statements - before, static_cast<long>(d.count<models::NotificationLog>().value() - logsBefore),
          read.candidates, read.mostRowsHeld};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONNINFO\n", argv[0]);
    return 2;
  }
  log::setSink([](std::string_view) {});
  auto pool = db::Pool::open(argv[1]);
  if (!pool) die("database", pool.error());
  db::DB plain(*pool, db::Options{.quiet = true, .onStatement = {}});
  if (auto s = models::Migrate(plain); !s) die("migrate", s.error());
  db::DB d(*pool, db::Options{.quiet = true, .onStatement = [](std::string_view) { ++statements; }});
  auto notifier = services::NewNotifier(plain, crypto::DeriveKey("bench-secret"));
  notifier->SeedDefaults();
  services::setCurrentNotifier(notifier);
  bool ok = true;

  exec(plain, "TRUNCATE notification_logs RESTART IDENTITY");
  exec(plain,
       "INSERT INTO notification_logs (recipient, event_key, subject, status, error, created_at) "
       "SELECT 'user' || i || '@example.com', (ARRAY['ssl_expiring','disk_quota_warning','subscription_expiring'])[1 + i % 3], "
       "'Betreff ' || i, CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'sent' END, '', now() - (i || ' seconds')::interval "
       "FROM generate_series(1, 100000) i");
  exec(plain, "ANALYZE notification_logs");
  handlers::NotificationHandler h(d, notifier, crypto::DeriveKey("bench-secret"));
  std::printf("%-34s %9s %9s %11s\n", "log (100,000 rows, 25 per page)", "p50 ms", "p99 ms", "statements");
  for (auto [name, query] : {std::pair{"plain", "page=3"}, {"search", "page=2&search=user42"},
                             {"search, sorted by recipient", "search=disk&sort=recipient&order=desc"}}) {
    timeLog(h, query, 20);  // warm up
    auto t = timeLog(h, query, 300);
    std::printf("%-34s %9.2f %9.2f %11ld\n", name, t.p50, t.p99, t.statementsPerRequest);
    ok = ok && t.p99 < 30 && t.statementsPerRequest == 2;
  }

  std::printf("\n%-34s %9s %11s %7s %9s %9s\n", "worker run (all mailed today)", "s", "statements", "mails", "rows",
              "held");
  seedWorker(plain, 100);
  auto small = runWorker(d, *notifier);
  std::printf("%-34s %9.3f %11ld %7ld %9zu %9zu\n", "100 subscriptions and domains", small.seconds, small.statements,
              small.mails, small.rows, small.mostHeld);
  constexpr long kLarge = 10000;
  seedWorker(plain, kLarge);
  auto large = runWorker(d, *notifier);
  std::printf("%-34s %9.3f %11ld %7ld %9zu %9zu\n", "10,000 subscriptions and domains", large.seconds,
              large.statements, large.mails, large.rows, large.mostHeld);
  // Per check and batch: the batch and the day's log rows of its customers.
  const long perBatch = 2 * 4 * (kLarge / static_cast<long>(db::kRowBatch) + 1);
  ok = ok && large.seconds < 1.0 && large.statements <= small.statements + perBatch &&
       large.mostHeld <= db::kRowBatch && large.mails == 0 && small.mails == 0;
  std::printf("\n%s\n", ok ? "goals met" : "GOAL MISSED");
  services::setCurrentNotifier(nullptr);
  return ok ? 0 : 1;
}
