/*
 * Builds the test databases and stages the lock races that tests need. A migrated template is made
 * when none exists for the schema's fingerprint, and each MigratedDB clones it; DBTest keeps one
 * clone per suite in static members, which SetUpTestSuite fills, SetUp checks and
 * TearDownTestSuite empties. deleteDuringUpdate and commitDuringWrite hold a row in a transaction,
 * start the request on a second thread and watch PostgreSQL's activity view until it blocks.
 * HeldClaimKey keeps an advisory lock on a thread of its own in the same spirit.
 */
#include "support/db_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <pqxx/pqxx>

#include "core/crypto.hpp"
#include "core/worker_pool.hpp"
#include "db/pool.hpp"
#include "db/schema.hpp"
#include "models/migrate.hpp"
#include "support/dns_server.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

// Bump when the seed or the fix-ups change in a way the schema text does not show.
constexpr const char* kTemplateVersion = "5";

std::string fingerprint() {
  std::string all = kTemplateVersion;
  for (const auto* t : models::AllTables())
    for (const auto& s : db::createStatements(*t)) all += s + ";";
  // Sixteen hex digits keep names short: "hostdeck_tpl_" and the digits make 29 characters, and
  // the build suffix with the process id still fits PostgreSQL's 63-byte limit for names.
  return crypto::sha256Hex(all).substr(0, 16);
}

db::DB openDB(const std::string& name) {
  auto pool = db::Pool::open(db::conninfo(testDBConfig(name)), db::PoolLimits{8, 4, std::chrono::seconds(300)});
  if (!pool) throw std::runtime_error("open test database " + name + ": " + pool.error().msg);
  db::Options opts;
  opts.quiet = true;
  return db::DB(*pool, opts);
}

// Closed client connections leave their server sessions for a moment; renaming or copying
// a database needs them gone.
void waitNoSessions(pqxx::nontransaction& q, const std::string& name) {
  // Each poll ends the sessions it finds and counts them, so with three left over the first poll
  // sees 3 and a later one 0, which ends the wait.
  eventually([&] {
    auto r = q.exec_params(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
        name);
    return r[0][0].as<long>() == 0;
  });
}

}  // namespace

std::string migratedTemplate() {
  static const std::string name = [] {
    std::string tpl = "hostdeck_tpl_" + fingerprint();
    pqxx::connection admin(db::conninfo(testDBConfig("postgres")));
    // CREATE DATABASE cannot run inside a transaction block, so each statement here commits by
    // itself. The advisory lock belongs to the session and therefore spans them all.
    pqxx::nontransaction q(admin);
    q.exec("SELECT pg_advisory_lock(73104321)");
    try {
      if (q.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", tpl).empty()) {
        // The database is built under a name of this process and renamed only when complete. A
        // build that dies halfway leaves no database under the template's name, so the check above
        // makes the next process build again.
        std::string build = fmt::format("{}_b{}", tpl, ::getpid());
        q.exec("DROP DATABASE IF EXISTS " + q.quote_name(build));
        q.exec("CREATE DATABASE " + q.quote_name(build));
        {
          // The inner scope lets go of the handle before the rename, which PostgreSQL refuses
          // while other sessions are connected.
          db::DB d = openDB(build);
          if (auto s = models::Migrate(d); !s) throw std::runtime_error("migrate template: " + s.error().msg);
          models::RunStartupFixups(d);
          models::SeedDefaultDNSTemplate(d);
        }
        waitNoSessions(q, build);
        q.exec("ALTER DATABASE " + q.quote_name(build) + " RENAME TO " + q.quote_name(tpl));
      }
    } catch (...) {
      // Unlocks before rethrowing. As the static was not initialized, the next call in this
      // process tries the build again.
      q.exec("SELECT pg_advisory_unlock(73104321)");
      throw;
    }
    q.exec("SELECT pg_advisory_unlock(73104321)");
    return tpl;
  }();
  return name;
}

MigratedDB::MigratedDB(const std::string& prefix) {
  static std::atomic<int> seq{0};
  std::string tpl = migratedTemplate();
  // Process id and counter keep parallel binaries and several copies in one process apart, as in
  // hdsuite_4711_0 and hdsuite_4711_1.
  name_ = fmt::format("{}_{}_{}", prefix, ::getpid(), seq++);
  {
    pqxx::connection admin(db::conninfo(testDBConfig("postgres")));
    pqxx::nontransaction q(admin);
    q.exec("DROP DATABASE IF EXISTS " + q.quote_name(name_));
    q.exec("CREATE DATABASE " + q.quote_name(name_) + " TEMPLATE " + q.quote_name(tpl));
  }
  db_ = openDB(name_);
}

MigratedDB::~MigratedDB() {
  // The object's own handle goes first, so that its pool does not keep sessions open on the
  // database about to be dropped.
  db_ = db::DB();
  dropDB(name_);
}

Config MigratedDB::config() const { return testDBConfig(name_); }

std::unique_ptr<MigratedDB> DBTest::suiteDB_;
int DBTest::testsStarted_ = 0;

void DBTest::SetUpTestSuite() {
  keepDNSLocal();
  // The counter is one static shared by all suites derived from DBTest, so it starts again for
  // each.
  testsStarted_ = 0;
  if (haveTestDB()) suiteDB_ = std::make_unique<MigratedDB>("hdsuite");
}

void DBTest::TearDownTestSuite() {
  // Background tasks of the suite's requests (webhooks, last-used stamps) end before its
  // database goes.
  backgroundPool().waitIdle();
  suiteDB_.reset();
}

void DBTest::SetUp() {
  if (!suiteDB_) GTEST_SKIP() << "no test database";
  ++testsStarted_;
}

void DBTest::freshDatabase() {
  // SetUp has already counted the calling test: the first sees 1 and keeps the copy, the third
  // sees 3 and gets a new one. A reference taken from db() before the swap is dead afterwards.
  if (!suiteDB_ || testsStarted_ <= 1) return;
  // As at the suite's end: the earlier tests' background tasks end before their copy goes.
  backgroundPool().waitIdle();
  suiteDB_.reset();
  suiteDB_ = std::make_unique<MigratedDB>("hdsuite");
}

void deleteDuringUpdate(db::DB& db, std::string_view table, std::uint64_t id, const std::function<void()>& request) {
  std::thread worker;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    const std::string lock = fmt::format("SELECT 1 FROM {} WHERE id = $1 FOR UPDATE", table);
    if (auto r = tx.exec(lock, {id}); !r) return std::unexpected(r.error());
    // Started only once the row lock is held, so the request can still read the row but its UPDATE
    // must wait.
    worker = std::thread(request);
    // The request's UPDATE shows as a statement waiting for a lock (bounded: a request that
    // never writes the row still ends the wait).
    eventually(
        [&] {
          auto n = db.query(
              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
              "AND query ILIKE 'UPDATE%'");
          return n && (*n)[0][0].as<std::int64_t>() > 0;
        },
        std::chrono::seconds(15));
    if (auto r = tx.exec(fmt::format("DELETE FROM {} WHERE id = $1", table), {id}); !r)
      return std::unexpected(r.error());
    return ok();
  });
  // Joined after the transaction has ended: inside it, the request would wait for the row lock and
  // this thread for the request. If the lock statement failed, no thread was started and the
  // request never runs.
  if (worker.joinable()) worker.join();
  EXPECT_TRUE(st) << st.error().msg;
}

void commitDuringWrite(db::DB& db, const std::string& statement, const db::Params& params,
                       const std::function<void()>& request) {
  std::thread worker;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec(statement, params); !r) return std::unexpected(r.error());
    worker = std::thread(request);
    // Bounded: a request that never meets the row still ends the wait.
    eventually(
        [&] {
          // Counts a wait for any lock, not just an UPDATE's, so an INSERT that meets the
          // statement's uncommitted unique key also ends the wait.
          auto n = db.query(
              "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
          return n && (*n)[0][0].as<std::int64_t>() > 0;
        },
        std::chrono::seconds(15));
    return ok();
  });
  if (worker.joinable()) worker.join();
  EXPECT_TRUE(st) << st.error().msg;
}

struct HeldClaimKey::State {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread holder;
};

HeldClaimKey::HeldClaimKey(db::DB db, std::string key) : st_(std::make_shared<State>()) {
  // The thread has its own share of the state. The advisory lock is bound to the transaction, so
  // it lasts exactly until the lambda below returns.
  st_->holder = std::thread([st = st_, db, key = std::move(key)]() mutable {
    auto r = db.transaction([&](db::Tx& tx) -> Status {
      if (auto l = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {key}); !l)
        return std::unexpected(l.error());
      std::unique_lock lk(st->mu);
      st->held = true;
      st->cv.notify_all();
      // Waiting gives up the mutex, which lets the constructor see held and release() set done.
      st->cv.wait(lk, [&] { return st->done; });
      return ok();
    });
    EXPECT_TRUE(r) << r.error().msg;
    std::lock_guard lk(st->mu);
    st->held = true;  // also after a failure: the constructor must not wait for ever
    st->cv.notify_all();
  });
  std::unique_lock lk(st_->mu);
  // Returns once the key is held or the transaction has failed; while another session holds the
  // key, construction blocks.
  st_->cv.wait(lk, [&] { return st_->held; });
}

void HeldClaimKey::release() {
  // A second call finds the thread already joined and does nothing, so the destructor may follow
  // an explicit release().
  if (!st_->holder.joinable()) return;
  {
    std::lock_guard lk(st_->mu);
    st_->done = true;
  }
  st_->cv.notify_all();
  st_->holder.join();
}

HeldClaimKey::~HeldClaimKey() { release(); }

std::int64_t claimKeyWaiters(db::DB& db) {
  auto n = db.query("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                    "WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = current_database()");
  // Gives -1 when the query fails, so that a failure is not read as "no waiters".
  return n ? (*n)[0][0].as<std::int64_t>() : -1;
}

std::string heldDuringWait(db::DB& db) {
  std::string held;
  if (const auto& pool = db.pool()) {
    // Read before the query below takes a connection of its own. With 3 open and 1 idle, 2 are
    // reported as handed out.
    const auto st = pool->stats();
    if (st.open > st.idle) held += fmt::format("{} pooled connection(s) handed out; ", st.open - st.idle);
  }
  auto r = db.query(
      "SELECT coalesce(string_agg(a.state || ' since ' || a.xact_start || ': ' || left(a.query, 120) || ' [' ||"
      " (SELECT count(*) FROM pg_locks l WHERE l.pid = a.pid AND l.locktype IN ('advisory', 'tuple', 'transactionid'))"
      " || ' locks]', ' | '), '') FROM pg_stat_activity a"
      " WHERE a.datname = current_database() AND a.pid <> pg_backend_pid() AND a.xact_start IS NOT NULL");
  // A failed query returns its error text, so the result is not empty and cannot pass for "nothing
  // held".
  if (!r) return held + r.error().msg;
  return held + std::string((*r)[0][0].c_str());
}

}  // namespace hd::test
