// The administrators' backup schedule list at scale: 10,000 schedules of every kind (the
// list has no pages), called in-process (handler only, no guards). Reports p50 and p99 and
// the SQL statements one list sends. Goal: one statement, p99 under 50 ms.
// Usage: hostdeck-bench-backup-schedules [schedules] [runs]   (database from DB_*)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handlers/backup/backup.hpp"
#include "http/context.hpp"
#include "models/panel.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Steady = std::chrono::steady_clock;

}  // namespace

// Exits with 1 when the p99 or statement goal is missed, so a script can use the result.
int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;

  // Declared before the database because the statement hook keeps a reference to this counter and
  // must not outlive it.
  std::atomic<int> statements{0};
  db::DB database = openCountingDB(statements, "TRUNCATE backup_schedules RESTART IDENTITY");

  std::printf("seeding %d backup schedules...\n", count);
  const auto key = crypto::DeriveKey("bench-secret");
  // Sealed once and shared by every row, so seeding does not pay for one encryption per schedule.
  // The handler below gets the same key.
  const std::string sealed = *crypto::Encrypt(key, std::string(64, 'a'));
  std::vector<models::BackupSchedule> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    models::BackupSchedule s;
    // Out of every 20 rows one is a panel, one a node and one a server-wide schedule, the other 17
    // belong to customers: 500, 500, 500 and 8,500 at the default count. For example, i = 3005
    // gives 3005 % 20 = 5, so customer 6 and subscription 3006.
    switch (i % 20) {
      case 0: s.BackupType = "panel"; s.Scope = "panel"; break;
      case 1: s.BackupType = "node"; s.Scope = "node"; s.NodeServerID = static_cast<std::uint64_t>(i % 50 + 1); break;
      case 2: s.Scope = "full"; break;  // server-wide
      default:
        s.CustomerID = static_cast<std::uint64_t>(i % 3000 + 1);
        s.SubscriptionID = static_cast<std::uint64_t>(i + 1);
        s.Scope = "full";
    }
    s.Name = fmt::format("Auto-Backup kunde-{:06}.de", i);
    s.Frequency = i % 3 ? "daily" : "weekly";
    s.Hour = i % 6 + 1;
    s.Target = i % 4 ? "local" : "s3";
    s.S3Bucket = "bucket";
    s.S3Path = fmt::format("/c{}", i);
    s.RepoKeyEnc = sealed;
    rows.push_back(std::move(s));
  }
  insertChunked(database, rows);
  (void)database.exec("VACUUM ANALYZE");

  handlers::BackupHandler h(database, nullptr, key, "bench-secret");
  // Serves one list with a fresh request and sink. The clock covers only the handler call; the
  // statement count is the counter's growth across it.
  auto once = [&](int& stmts, std::size_t& bytes) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/admin/backup/schedules";
    req.target = req.path;
    AnswerSink sink;
    http::Context c(req, sink);
    int before = statements.load();
    auto t0 = Steady::now();
    h.AdminListSchedules(c);
    auto took = Steady::now() - t0;
    stmts = statements.load() - before;
    bytes = sink.body.size();
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    return took;
  };

  int stmts = 0;
  std::size_t bytes = 0;
  // Five unmeasured lists first, so that one-time costs stay out of the samples.
  for (int i = 0; i < 5; ++i) once(stmts, bytes);
  std::vector<double> lat;
  for (int i = 0; i < runs; ++i) lat.push_back(ms(once(stmts, bytes)));
  // With 200 runs the nearest rank is index 198 of the sorted samples, the second slowest.
  double p99 = percentile(lat, 0.99);
  std::printf("%-20s p50 %7.2f ms   p99 %7.2f ms   answer %zu KiB\n", "whole list", percentile(lat, 0.5), p99,
              bytes / 1024);
  std::printf("%-20s %d   (goal 1)\n", "statements", stmts);
  std::printf("%-20s %7.2f ms   (goal < 50 ms)\n", "p99", p99);
  // The statement count is that of the last measured list.
  return p99 < 50 && stmts <= 1 ? 0 : 1;
}
