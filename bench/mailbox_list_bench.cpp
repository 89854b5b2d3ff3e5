// Administrators' mailbox list at scale: 100,000 mailbox rows of 10,000 customers, the list
// called in-process (handler only, no guards) with and without a search; then the used-space
// refresh of a page of 200 addresses against a fake mail agent. Reports latencies, the SQL
// statements of one list and of one refresh, and the agent calls of one refresh.
// Usage: hostdeck-bench-mailboxes [runs]   (database from DB_*, as the server reads it)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "handlers/email/email.hpp"
#include "http/context.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "bench_util.hpp"

namespace {

using namespace hd;
using namespace hd::bench;
using Steady = std::chrono::steady_clock;



// Returns the exit code instead of ending the process, so that main leaves through its own return
// and its objects are destroyed.
int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;

  auto cfg = Load();
  if (!cfg) return die("config", cfg.error());
  // Declared before the database because the statement callback holds references to them; atomic
  // because refresh tasks started by the lists can still be sending statements beside the main
  // thread.
  std::atomic<int> listStatements{0}, updateStatements{0};
  db::Options opts;
  opts.quiet = true;
  // Counts by the text of the SQL: statements joining mailboxes to customers belong to a list,
  // updates of mailboxes to a refresh. Keeping the two apart stops a background refresh from
  // inflating a list's figure. If the wording of those queries changes, the patterns here must
  // follow or the counts drop to 0.
  opts.onStatement = [&](std::string_view sql) {
    if (sql.find("FROM mailboxes LEFT JOIN customers") != std::string_view::npos) listStatements.fetch_add(1);
    if (sql.starts_with("UPDATE mailboxes")) updateStatements.fetch_add(1);
  };
  auto pool = db::connectDB(*cfg);
  if (!pool) return die("connect", pool.error());
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) return die("migrate", s.error());
  // The customers must get ids 1 to 10,000 again, as the mailbox seed computes customer_id from
  // its row number. Emptying servers also removes any agent registered by an earlier run.
  if (auto r = database.exec("TRUNCATE mailboxes, customers, servers RESTART IDENTITY"); !r) return die("truncate", r.error());

  std::printf("seeding 10,000 customers and 100,000 mailboxes...\n");
  auto seeded = database.exec(
      "INSERT INTO customers (user_id, first_name, last_name, email, active, created_at, updated_at) "
      "SELECT 1000000 + g, 'Vorname' || g, 'Nachname' || g, 'kunde' || g || '@example.com', true, now(), now() "
      "FROM generate_series(1, 10000) g");
  if (!seeded) return die("seed customers", seeded.error());
  seeded = database.exec(
      "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, quota_mb, used_mb, active, "
      "autoresponder_enabled, password_enc, created_at, updated_at) "
      "SELECT 0, 1 + g % 10000, 'box' || g || '@d' || (g % 10000) || '.example', 'd' || (g % 10000) || '.example', "
      "512, 0, true, false, 'sealed', now() - g * interval '1 second', now() FROM generate_series(1, 100000) g");
  if (!seeded) return die("seed mailboxes", seeded.error());
  (void)database.exec("VACUUM ANALYZE customers");
  (void)database.exec("VACUUM ANALYZE mailboxes");

  // The resolver, the handler and the later registration of the fake agent all take this one key.
  auto key = crypto::DeriveKey("bench-mail-secret");
  handlers::EmailHandler email(database, agent::NewResolver(database, agent::NewPool(), key), key);

  // Times one list call and returns milliseconds; stmts receives the growth of the list counter.
  // Work the handler leaves to a background task is outside the measured time.
  auto list = [&](const std::string& query, int& stmts) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/admin/email/mailboxes";
    req.query = query;
    req.target = req.path + "?" + query;
    AnswerSink sink;
    http::Context c(req, sink);
    int before = listStatements.load();
    auto t0 = Steady::now();
    email.AdminListMailboxes(c);
    auto took = Steady::now() - t0;
    stmts = listStatements.load() - before;
    if (sink.status != 200) std::fprintf(stderr, "list answered %d\n", sink.status);
    return ms(took);
  };
  // The searches differ in how much they match. The text box4242 occurs in 11 addresses (box4242
  // and box42420 to box42429), while Nachname77 occurs in 111 customer names, which own 1,110
  // mailboxes.
  for (const auto& [name, query] : std::vector<std::pair<std::string, std::string>>{
           {"page of 50, search", "per_page=50&search=box4242"},
           {"page of 50, search by customer name", "per_page=50&search=Nachname77"},
           {"page of 50 at page 40, no search", "per_page=50&page=40"}}) {
    int stmts = 0;
    // Warm-up calls, left out of the latencies.
    for (int i = 0; i < 5; ++i) list(query, stmts);
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) took.push_back(list(query, stmts));
    std::printf("%-40s p50 %7.2f ms   p99 %7.2f ms   %d statements%s\n", name.c_str(), percentile(took, 0.5),
                percentile(took, 0.99), stmts, name == "page of 50, search" ? "   (goal: p99 < 20 ms)" : "");
  }

  // The refresh on its own: the agent appears only now, so the lists above measured the
  // answer alone (their refresh tasks found no agent).
  fake::Options fo;
  fo.token = "bench-mail";
  auto agent = fake::FakeAgent::start(fo);
  if (!agent) return die("fake agent", agent.error());
  models::Server row;
  row.ID = 1;
  row.Roles = "mail_gateway";
  // A task still running after the registration could find the agent and add its own calls and
  // updates to the figures below.
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the lists' refresh tasks end
  if (auto s = fake::registerServer(database, **agent, key, row); !s) return die("register", s.error());
  std::vector<std::string> page;
  for (int i = 1; i <= 200; ++i) page.push_back(fmt::format("box{}@d{}.example", i, i % 10000));
  (*agent)->clearRequests();
  // Only the growth from here on is reported, matching the agent's request log, which was cleared
  // just before.
  int before = updateStatements.load();
  auto t0 = Steady::now();
  email.refreshMailboxUsage(page);
  double took = ms(Steady::now() - t0);
  // The agent calls are counted from the fake agent's own log, by method and path, so a refresh
  // split into several batches would show up as more than one.
  std::printf("%-40s %7.2f ms   %zu agent call(s), %d statement(s)\n", "used-space refresh of 200 addresses", took,
              (*agent)->requests("POST", "/api/v1/email/mailboxes/usage").size(), updateStatements.load() - before);
  (*agent)->stop();
  // The figures don't affect the exit status; only a failed setup step returns 1.
  return 0;
}
