// An import session of 50,000 items: 500 customers with 10 sites each, every site with a
// database, five mailboxes, a forwarder, DNS records and an FTP account (5,000 sites give
// 50,500 items). Stores it as the creation route does (sealing, one transaction, multi-row
// inserts) and reads it back through the read route in-process. Prints the store time and
// its statements, and p50/p99 of the read.
// Usage: hostdeck-bench-import-sessions [sites] [runs]   (database from DB_*)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/resolver.hpp"
#include "bench_util.hpp"
#include "import_plan.hpp"
#include "handlers/import/import.hpp"
#include "http/context.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
namespace plesk = services::plesk;
using Steady = std::chrono::steady_clock;


}  // namespace

int main(int argc, char** argv) {
  int sites = argc > 1 ? std::atoi(argv[1]) : 5000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  std::atomic<int> statements{0};
  db::DB database =
      openCountingDB(statements, "TRUNCATE import_sessions, import_session_items RESTART IDENTITY");
  auto key = crypto::DeriveKey("bench-secret");
  auto keys = std::make_shared<const services::importer::HostKeyStore>("/tmp");
  handlers::ImportHandler h(database, agent::NewResolver(database, agent::NewPool(), key), nullptr,
                            "https://panel.example", key, keys, CancelToken());

  auto plan = importBenchPlan(sites);
  handlers::sessionCredentials creds{.Type = "plesk_ssh", .Host = "src.example", .User = "root", .Password = "pw"};
  int before = statements.load();
  auto t0 = Steady::now();
  auto stored = h.storeSession(creds, plan, {});
  auto took = Steady::now() - t0;
  if (auto* e = std::get_if<handlers::errResponse>(&stored)) {
    std::fprintf(stderr, "store: %s\n", e->error.c_str());
    return 1;
  }
  const auto& s = std::get<models::ImportSession>(stored);
  std::printf("stored %zu items in %.1f ms with %d statements   (goal < 2000 ms)\n", s.Items.size(), ms(took),
              statements.load() - before);

  auto once = [&]() {
    http::Request req;
    req.method = "GET";
    req.path = fmt::format("/api/v1/admin/import/sessions/{}", s.ID);
    req.target = req.path;
    AnswerSink sink;
    http::Context c(req, sink);
    c.setRoute(nullptr, "/api/v1/admin/import/sessions/:id", {{"id", std::to_string(s.ID)}});
    auto start = Steady::now();
    h.GetSession(c);
    auto d = Steady::now() - start;
    if (sink.status != 200) std::fprintf(stderr, "read answered %d\n", sink.status);
    return d;
  };
  for (int i = 0; i < 3; ++i) once();
  std::vector<double> lat;
  for (int i = 0; i < runs; ++i) lat.push_back(ms(once()));
  std::printf("read with items: p50 %.1f ms   p99 %.1f ms   (goal p99 < 300 ms)\n", percentile(lat, 0.5),
              percentile(lat, 0.99));
  return 0;
}
