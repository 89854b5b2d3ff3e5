// Migrated databases for tests. The schema, repairs, fix-ups and seed of a first start are
// applied once into a template database named after the schema's fingerprint (shared by
// every test process, built under an advisory lock); each test suite then gets a fresh
// copy made with CREATE DATABASE ... TEMPLATE, which takes a fraction of a migration.
//
//   class SiteHandlerTest : public hd::test::DBTest {};   // one copy per suite
//   TEST_F(SiteHandlerTest, ...) { auto& d = db(); ... }
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "db/db.hpp"

namespace hd::test {

// Name of the migrated template database; built when missing.
std::string migratedTemplate();

// A fresh copy of the template, dropped on destruction.
class MigratedDB {
 public:
  explicit MigratedDB(const std::string& prefix = "hdtest");
  ~MigratedDB();
  MigratedDB(const MigratedDB&) = delete;
  MigratedDB& operator=(const MigratedDB&) = delete;

  const std::string& name() const { return name_; }
  Config config() const;
  db::DB& db() { return db_; }

 private:
  std::string name_;
  db::DB db_;
};

// Gives each test suite its own migrated database; skips when no test database is set.
class DBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static db::DB& db() { return suiteDB_->db(); }
  static const std::string& dbName() { return suiteDB_->name(); }
  // For suites whose tests write the same names and ids (fixed e-mails, a server process's
  // rows): the calling test gets a copy no earlier test of the suite wrote to. Called from
  // SetUp after DBTest::SetUp; the suite's first test keeps the suite's copy.
  static void freshDatabase();
  // The test database on a handle that adds one to `statements` for every statement sent.
  static db::DB countingDB(std::atomic<int>& statements) {
    return db::DB(db().pool(), db::Options{.quiet = true, .onStatement = [&statements](std::string_view) { ++statements; }});
  }

 private:
  static std::unique_ptr<MigratedDB> suiteDB_;
  static int testsStarted_;  // of the suite, in this process
};

// Runs `request` on a thread of its own while row `id` of `table` is locked by another
// connection; once the request's UPDATE waits for that lock, the row is deleted and the
// lock let go. The request's write then finds no row, as after a delete that committed
// between its read and its write. Returns when the request has returned.
void deleteDuringUpdate(db::DB& db, std::string_view table, std::uint64_t id, const std::function<void()>& request);
// Runs `statement` (an administrator's move of a row, say) in a transaction held open while
// `request` runs on a thread of its own; once the request waits for a lock the statement
// holds, the transaction commits. The request's write then meets the row as the statement
// left it, as after a change that committed between its read and its write. Returns when the
// request has returned.
void commitDuringWrite(db::DB& db, const std::string& statement, const db::Params& params,
                       const std::function<void()>& request);

// A claim key (services/claim.hpp) held exclusively by a transaction of its own, as a
// request under way holds it, until release() or the end of the object.
class HeldClaimKey {
 public:
  HeldClaimKey(db::DB db, std::string key);
  ~HeldClaimKey();
  HeldClaimKey(const HeldClaimKey&) = delete;
  HeldClaimKey& operator=(const HeldClaimKey&) = delete;
  void release();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Sessions of the test database waiting for an advisory lock (a claim's key) right now.
std::int64_t claimKeyWaiters(db::DB& db);

// What others hold of the test database while a request waits (on its agent): connections
// of `db`'s pool handed out, other sessions inside a transaction (with their row and
// advisory locks), each described; empty when nothing is held. Asked from a thread that
// holds nothing of the pool itself.
std::string heldDuringWait(db::DB& db);

}  // namespace hd::test
