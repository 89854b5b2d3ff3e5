// The reseller kept on the rows the resellers' lists read (reseller_rows.hpp) against the join
// to their customers, after every kind of write and after a start; the resellers' lists'
// statements planned through that column's indexes over a seeded table; and a reseller's
// search bounded to its own rows whatever the text matches elsewhere.
#include "models/reseller_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/route_table.hpp"
#include "app/guard_chains.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "middleware/auth.hpp"
#include "models/customer_usage.hpp"
#include "models/index_build.hpp"
#include "models/migrate.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

class ResellerRowsBase : public CustomersTest {
 protected:
  void exec(const std::string& sql, db::Params params = {}) {
    auto r = db().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  void addForwarder(std::uint64_t customerID, const std::string& source) {
    exec("INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) "
         "VALUES ($1, $2, 'owner@mail.example', now(), now())",
         {customerID, source});
  }
};

// ---- the kept column ----

class ResellerRows : public ResellerRowsBase {
 protected:
  void SetUp() override {
    ResellerRowsBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE subscriptions, sites, domains, databases, mailboxes, forwarders");
    resellers = {reseller().id, reseller().id, reseller().id};
    a = customerOf(resellers[0]).id;
    b = customerOf(resellers[0]).id;
    c = customerOf(resellers[1]).id;
    d = customer().id;
    pkg = addPackage("Basis");
    addSubscription(a, pkg, "sub_a");
    addSubscription(c, pkg, "sub_c");
    addSite(a, "a1.example");
    addSite(a, "a2.example");
    addSite(d, "d.example");
    addDomain(a, "a1.example");
    addDomain(c, "c.example");
    addDatabase(b, "db_b");
    addDatabase(c, "db_c");
    addMailbox(a, "info@a1.example");
    addMailbox(c, "info@c.example");
    addForwarder(b, "kontakt@b.example");
  }

  // Every row's kept reseller equals its customer's, and some rows have one.
  void expectExact(const std::string& context) {
    for (auto t : models::kResellerRowTables) {
      auto r = db().query(fmt::format("SELECT count(*) FILTER (WHERE t.reseller_id IS DISTINCT FROM c.reseller_id), "
                                      "count(*) FILTER (WHERE t.reseller_id IS NOT NULL) "
                                      "FROM {} t LEFT JOIN customers c ON c.id = t.customer_id",
                                      t));
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ((*r)[0][0].as<std::int64_t>(), 0) << context << ": rows of " << t << " with a wrong reseller";
    }
  }

  // What the lists rely on while moves are recorded: a row of a customer without a record
  // carries the customer's reseller, and a record names its customer's reseller now.
  void expectTrusted(const std::string& context) {
    for (auto t : models::kResellerRowTables) {
      auto r = db().query(fmt::format("SELECT count(*) FROM {} t LEFT JOIN customers c ON c.id = t.customer_id "
                                      "WHERE t.reseller_id IS DISTINCT FROM c.reseller_id AND NOT EXISTS "
                                      "(SELECT 1 FROM {} m WHERE m.customer_id = t.customer_id)",
                                      t, models::kResellerRowMoves));
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ((*r)[0][0].as<std::int64_t>(), 0) << context << ": rows of " << t << " wrong without a move";
    }
    auto m = db().query(fmt::format("SELECT count(*) FROM {} m LEFT JOIN customers c ON c.id = m.customer_id "
                                    "WHERE c.id IS NULL OR m.reseller_id IS DISTINCT FROM c.reseller_id",
                                    models::kResellerRowMoves));
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_EQ((*m)[0][0].as<std::int64_t>(), 0) << context << ": a move's record names another reseller";
  }

  // The recorded moves' rows written, then every row exact and no record left.
  void expectMovedExact(const std::string& context) {
    auto moved = models::moveResellerRows(db(), {.batch = 2, .customers = {}, .afterBatch = {}});
    ASSERT_TRUE(moved) << moved.error().msg;
    expectExact(context);
    auto left = db().query(fmt::format("SELECT count(*) FROM {}", models::kResellerRowMoves));
    ASSERT_TRUE(left) << left.error().msg;
    EXPECT_EQ((*left)[0][0].as<std::int64_t>(), 0) << context;
  }

  std::string customerRow(std::uint64_t id, std::uint64_t userID, const std::string& reseller) {
    return fmt::format(
        "INSERT INTO customers (id, user_id, reseller_id, first_name, last_name, email, active, created_at, "
        "updated_at) VALUES ({0}, {1}, {2}, 'Cora', 'Zurück', 'back{1}@example.com', true, now(), now())",
        id, userID, reseller);
  }

  std::vector<std::uint64_t> resellers;
  std::uint64_t a = 0, b = 0, c = 0, d = 0;  // a, b: the first reseller's; c: the second's; d: none
  std::uint64_t pkg = 0;
};

TEST_F(ResellerRows, FollowEveryWrite) {
  // Control: the seeded rows of resellers' customers carry their reseller.
  auto held = db().query("SELECT count(*) FROM sites WHERE reseller_id = $1", {resellers[0]});
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)[0][0].as<std::int64_t>(), 2);
  expectExact("seeded");
  const auto r1 = std::to_string(resellers[0]), r2 = std::to_string(resellers[1]),
             r3 = std::to_string(resellers[2]);
  const auto A = std::to_string(a), B = std::to_string(b), C = std::to_string(c), D = std::to_string(d);
  const std::pair<std::string, std::string> writes[] = {
      {"site inserted", "INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, "
                        "updated_at) VALUES (" + B + ", 1, 'web_new', 'new.example', 'public_html', now(), now())"},
      {"a value written by hand is overruled",
       "INSERT INTO domains (customer_id, name, reseller_id, created_at, updated_at) VALUES (" + A +
           ", 'hand.example', " + r3 + ", now(), now())"},
      {"site to another reseller's customer",
       "UPDATE sites SET customer_id = " + C + " WHERE id = (SELECT min(id) FROM sites WHERE customer_id = " + A + ")"},
      {"domain to a customer without reseller", "UPDATE domains SET customer_id = " + D + " WHERE customer_id = " + A},
      {"database to a missing customer", "UPDATE databases SET customer_id = 999999 WHERE customer_id = " + C},
      {"subscription to another customer", "UPDATE subscriptions SET customer_id = " + B + " WHERE customer_id = " + C},
      {"rows of several customers in one statement",
       "UPDATE mailboxes SET customer_id = " + B + " WHERE customer_id IN (" + A + ", " + C + ", " + D + ")"},
      {"customer to another reseller", "UPDATE customers SET reseller_id = " + r2 + " WHERE id = " + B},
      {"customer without reseller", "UPDATE customers SET reseller_id = NULL WHERE id = " + A},
      {"customer back to a reseller", "UPDATE customers SET reseller_id = " + r3 + " WHERE id = " + A},
      {"customers of one reseller moved at once",
       "UPDATE customers SET reseller_id = " + r1 + " WHERE reseller_id IN (" + r2 + ", " + r3 + ")"},
      {"customer id changed", "UPDATE customers SET id = id + 1000 WHERE id = " + B},
      {"customer id back", "UPDATE customers SET id = id - 1000 WHERE id = " + B + " + 1000"},
      {"customer deleted", "DELETE FROM customers WHERE id = " + B},
      {"customer back", customerRow(b, 990001, r1)},
      {"rows before their customer",
       "INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) "
       "VALUES (999998, 'later@later.example', 'x@mail.example', now(), now())"},
      {"their customer created", customerRow(999998, 990002, r2)},
      {"customers truncated", "TRUNCATE customers"},
      {"a customer after truncation", customerRow(a, 990003, r1)},
  };
  for (const auto& [name, sql] : writes) {
    exec(sql);
    if (HasFatalFailure()) return;
    expectTrusted("after " + name);
    if (HasFatalFailure()) return;
    expectMovedExact("after " + name + " and its moves");
    if (HasFatalFailure()) return;
  }
}

// The administrators' moves through the API: a customer's move and a reseller's delete answer
// once their own customers' rows carry the new reseller and their records are gone; a change
// that is no move records none. Another customer's move recorded before (a pass that failed
// or was cut off) is left to the background pass, which finishes it a minute on.
TEST_F(ResellerRows, TheAdminsMovesFinishTheirOwnAndTheBackgroundTheRest) {
  const auto adm = admin();
  const auto gone = reseller();
  const auto left = customerOf(gone.id).id;
  addSite(left, "left.example");
  addDomain(left, "left.example");
  const auto recorded = [&](std::uint64_t customer) {
    auto n = db().query(fmt::format("SELECT count(*) FROM {} WHERE customer_id = $1", models::kResellerRowMoves),
                        {customer});
    EXPECT_TRUE(n) << n.error().msg;
    return n ? (*n)[0][0].as<std::int64_t>() : -1;
  };
  const auto lagging = [&](std::uint64_t customer) {
    std::int64_t n = 0;
    for (auto t : models::kResellerRowTables) {
      auto r = db().query(fmt::format("SELECT count(*) FROM {} t JOIN customers c ON c.id = t.customer_id WHERE "
                                      "t.customer_id = $1 AND t.reseller_id IS DISTINCT FROM c.reseller_id",
                                      t),
                          {customer});
      EXPECT_TRUE(r) << r.error().msg;
      if (r) n += (*r)[0][0].as<std::int64_t>();
    }
    return n;
  };
  const auto put = [&](std::uint64_t id, std::optional<json::value> reseller) {
    auto cust = db().find<models::Customer>(id);
    EXPECT_TRUE(cust) << cust.error().msg;
    json::object body{{"first_name", cust->FirstName}, {"last_name", cust->LastName}, {"email", cust->Email}};
    if (reseller) body["reseller_id"] = *reseller;
    return callAs(adm.token, "PUT", "/api/v1/admin/customers/" + std::to_string(id), json::serialize(body));
  };
  ManualClock clock;
  Scheduler workers(&clock);
  models::StartResellerRowMover(workers, db());
  ASSERT_TRUE(clock.awaitSleepers(1));
  struct Case {
    const char* name;
    std::function<Answer()> call;
    std::vector<std::uint64_t> own;  // the customers the request moves
  } cases[] = {
      {"control: a customer renamed, no move", [&] { return put(a, std::nullopt); }, {}},
      {"a customer moved to another reseller", [&] { return put(a, json::value(resellers[1])); }, {a}},
      {"a customer detached", [&] { return put(b, json::value(nullptr)); }, {b}},
      {"a reseller deleted, its customers detached",
       [&] { return callAs(adm.token, "DELETE", "/api/v1/admin/resellers/" + std::to_string(gone.id)); }, {left}},
  };
  int turn = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Another customer's move, recorded with no pass after it.
    exec("UPDATE customers SET reseller_id = $2 WHERE id = $1", {c, resellers[++turn % 2 ? 2 : 1]});
    ASSERT_EQ(recorded(c), 1);
    const auto before = lagging(c);
    ASSERT_GT(before, 0);
    auto answer = tc.call();
    ASSERT_EQ(answer.status, 200) << answer.raw;
    for (auto own : tc.own) {
      EXPECT_EQ(recorded(own), 0) << "the request's own move finished";
      EXPECT_EQ(lagging(own), 0) << "the request's own move finished";
    }
    EXPECT_EQ(recorded(c), 1) << "another customer's move left alone";
    EXPECT_EQ(lagging(c), before) << "another customer's move left alone";
    expectTrusted("after the request");

    clock.advance(std::chrono::minutes(1));
    ASSERT_TRUE(clock.awaitSleepers(1));  // asleep again: the background pass is over
    EXPECT_EQ(recorded(c), 0) << "finished by the background pass";
    expectExact("after the background pass");
    if (HasFatalFailure()) return;
  }
  auto moved = db().query("SELECT count(*) FROM sites WHERE customer_id = $1 AND reseller_id = $2", {a, resellers[1]});
  ASSERT_TRUE(moved) << moved.error().msg;
  EXPECT_EQ((*moved)[0][0].as<std::int64_t>(), 2) << "the moved customer's sites carry its new reseller";
}

// Rows written before the column existed, and rows a stale trigger version left wrong: the
// next start writes them again from the customers.
TEST_F(ResellerRows, StartFillsAndCorrects) {
  for (auto t : models::kResellerRowTables) exec(fmt::format("ALTER TABLE {} DROP COLUMN reseller_id", t));
  exec("DROP FUNCTION hd_reseller_of_row() CASCADE");
  exec("DROP FUNCTION hd_reseller_rows_customers() CASCADE");
  addSite(b, "b.example");
  ASSERT_TRUE(models::Migrate(db()));
  expectExact("filled");
  auto indexes = db().query(
      "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indisvalid AND c.relname IN "
      "('idx_subscriptions_reseller_id', 'idx_sites_reseller_created_at', 'idx_domains_reseller_created_at', "
      "'idx_databases_reseller_created_at', 'idx_mailboxes_reseller_created_at', 'idx_forwarders_reseller_created_at')");
  ASSERT_TRUE(indexes);
  EXPECT_EQ((*indexes)[0][0].as<std::int64_t>(), static_cast<std::int64_t>(std::size(models::kResellerRowTables)));

  exec("CREATE OR REPLACE FUNCTION hd_reseller_rows_customers() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN RETURN NULL; END $$");
  exec(fmt::format("UPDATE customers SET reseller_id = {} WHERE id = {}", resellers[2], a));
  exec(fmt::format("UPDATE sites SET reseller_id = 42 WHERE customer_id = {}", d));
  ASSERT_TRUE(models::Migrate(db()));
  expectExact("corrected");
  addSite(c, "c.example");
  expectExact("a site after the correction");
}

// A transaction held open (a claim across agent calls holds one so) that inserted a customer,
// or a row of a missing customer, keeps no other tenant's writes waiting: only writes of the
// same customer id bucket wait, and a row of a missing customer waits a bounded while.
TEST_F(ResellerRows, AnOpenTransactionHoldsNoOtherWriter) {
  constexpr std::int64_t kOpen = 7100000;
  const std::string customer =
      "INSERT INTO customers (id, user_id, first_name, last_name, email, active, created_at, updated_at) "
      "VALUES ($1::bigint, $1::bigint, 'Offen', 'Kunde', 'offen' || $1::bigint || '@example.com', true, now(), now())";
  const std::string forwarder =
      "INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) "
      "VALUES ($1::bigint, 'f' || $1::bigint || '@open.example', 'owner@mail.example', now(), now())";
  struct Case {
    const char* name;
    const std::string& held;  // the open transaction's write, of customer kOpen
    const std::string& other;
    std::int64_t id;
    bool commits;
  } cases[] = {
      {"control: another customer beside an open customer insert", customer, customer, kOpen + 1, true},
      {"a row of a missing customer beside an open customer insert", customer, forwarder, kOpen + 1, true},
      {"a customer beside an open row of a missing customer", forwarder, customer, kOpen + 1, true},
      {"a row of a missing customer of the same bucket", customer, forwarder, kOpen + 256, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status second = ok();
    auto held = db().transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.exec(tc.held, {kOpen}); !r) return std::unexpected(r.error());
      // On another connection while this one stays open; the statement limit only ends a
      // test that would otherwise hang.
      std::thread([&] {
        second = db().transaction([&](db::Tx& other) -> Status {
          if (auto r = other.exec("SET LOCAL statement_timeout = '30s'"); !r) return std::unexpected(r.error());
          if (auto r = other.exec(tc.other, {tc.id}); !r) return std::unexpected(r.error());
          return ok();
        });
      }).join();
      return ok();
    });
    ASSERT_TRUE(held) << held.error().msg;
    if (tc.commits) {
      EXPECT_TRUE(second) << second.error().msg;
    } else {
      ASSERT_FALSE(second);
      EXPECT_NE(second.error().msg.find("lock timeout"), std::string::npos) << second.error().msg;
    }
    exec("DELETE FROM forwarders WHERE customer_id >= $1", {kOpen});
    exec("DELETE FROM customers WHERE id >= $1", {kOpen});
    expectExact(tc.name);
  }
}

// ---- the resellers' lists' plans ----

// The reseller lists' routes and the table each reads.
const std::pair<std::string, std::string> kListRoutes[] = {
    {"/api/v1/reseller/subscriptions", "subscriptions"}, {"/api/v1/reseller/sites", "sites"},
    {"/api/v1/reseller/domains", "domains"},             {"/api/v1/reseller/databases", "databases"},
    {"/api/v1/reseller/email/mailboxes", "mailboxes"},  {"/api/v1/reseller/email/forwarders", "forwarders"}};

// A start that finds rows written without the kept value (by a version without the column or
// its triggers: rows added, a customer moved to the reseller meanwhile) writes it before it
// serves: a reseller's lists answer its customers' rows as the join to the customers does,
// before and after. Each table's fill names its table and its rows in the start's progress
// lines (logged here at each of its statements instead of every 5 s).
TEST_F(ResellerRows, ListsAnswerTheJoinAcrossAFill) {
  const auto own = reseller();
  const auto e = customerOf(own.id).id;
  addSubscription(e, pkg, "sub_e");
  addSite(e, "e.example");
  addDomain(e, "e.example");
  addDatabase(e, "db_e");
  addMailbox(e, "info@e.example");
  addForwarder(e, "kontakt@e.example");
  auto joined = [&](const std::string& table) {
    std::set<std::uint64_t> out;
    auto r = db().query(fmt::format("SELECT t.id FROM {0} t JOIN customers c ON c.id = t.customer_id "
                                    "WHERE c.reseller_id = $1{1}",
                                    table, table == "subscriptions" ? " AND t.listed" : ""),
                        {own.id});
    EXPECT_TRUE(r) << r.error().msg;
    if (r)
      for (const auto& row : *r) out.insert(row[0].as<std::uint64_t>());
    return out;
  };
  auto expectLists = [&](const std::string& context) {
    for (const auto& [route, table] : kListRoutes) {
      const auto want = joined(table);
      EXPECT_FALSE(want.empty()) << context << " " << table;
      auto answer = callAs(own.token, "GET", route + "?per_page=200");
      ASSERT_EQ(answer.status, 200) << context << " " << route << answer.raw;
      std::set<std::uint64_t> got;
      for (const auto& item : answer.data().at("data").as_array()) got.insert(item.at("id").to_number<std::uint64_t>());
      EXPECT_EQ(got, want) << context << " " << route;
    }
  };
  expectLists("before");
  if (HasFatalFailure()) return;

  for (auto t : models::kResellerRowTables) exec(fmt::format("ALTER TABLE {} DROP COLUMN reseller_id", t));
  exec("DROP FUNCTION hd_reseller_of_row() CASCADE");
  exec("DROP FUNCTION hd_reseller_rows_customers() CASCADE");
  addSite(e, "e2.example");
  addForwarder(e, "neu@e.example");
  exec("UPDATE customers SET reseller_id = $1 WHERE id = $2", {own.id, a});

  std::vector<std::string> lines;
  std::mutex mu;
  struct Sink {
    explicit Sink(std::function<void(std::string_view)> f) { log::setSink(std::move(f)); }
    ~Sink() { log::setSink({}); }
  } sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    models::StartProgressLog progress(db(), std::chrono::hours(1));
    db::DB watched(db().pool(), db::Options{.quiet = true, .onStatement = [&](std::string_view sql) {
                                              if (sql.starts_with("UPDATE ") || sql.ends_with("'filled'"))
                                                progress.report();
                                            }});
    std::vector<std::string> names;
    for (const auto* t : models::AllTables()) names.push_back(t->name);
    auto cat = db::readCatalog(watched, names);
    ASSERT_TRUE(cat) << cat.error().msg;
    auto filled = models::ensureResellerRows(watched, *cat, &progress);
    ASSERT_TRUE(filled) << filled.error().msg;
  }
  expectExact("filled");
  expectLists("after the fill");
  std::lock_guard lock(mu);
  for (auto t : models::kResellerRowTables) {
    auto n = db().query(fmt::format("SELECT count(*) FROM {}", t));
    ASSERT_TRUE(n);
    const auto rows = (*n)[0][0].as<std::int64_t>();
    for (auto done : {std::int64_t(0), rows}) {
      const auto step = fmt::format("\"msg\":\"migrate: still working\",\"step\":\"reseller of the listed rows: {}, {} of {} rows\"",
                                    t, done, rows);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(step) != l.npos; }))
          << step;
    }
  }
}

class ResellerListPlans : public ResellerRowsBase {
 protected:
  static constexpr int kCustomers = 4000;  // 40 resellers, each holding every second customer's 50th

  void SetUp() override {
    ResellerRowsBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE subscriptions, sites, domains, databases, mailboxes, forwarders");
    own = reseller();
    // The routes on a handle that keeps every statement its handlers send.
    Config cfg;
    cfg.JWTSecret = std::string(access::kSecret);
    auto built = app::buildWiring(
        cfg, db::DB(db().pool(), db::Options{.quiet = true, .onStatement = [this](std::string_view sql) {
                      std::lock_guard lock(mu);
                      sent.emplace_back(sql);
                    }}));
    ASSERT_TRUE(built) << built.error().msg;
    w = *built;
    engine = std::make_unique<http::Engine>();
    app::RouteTable table(engine->Group("/api/v1"),
                          app::guardChains(cfg.JWTSecret, db(),
                                           http::bind(&handlers::SetupHandler::SetupGuard, w->setup)));
    app::registerRouteTable(table, *w);
    // Resellers, customers and every listed table seeded in bulk.
    exec(fmt::format("INSERT INTO resellers (user_id, first_name, last_name, email, active, created_at, updated_at) "
                     "SELECT 800000 + g, 'R', 'R' || g, 'r' || g || '@bench.example', true, now(), now() "
                     "FROM generate_series(1, 39) g"));
    exec(fmt::format(
        "INSERT INTO customers (user_id, reseller_id, first_name, last_name, email, active, created_at, updated_at) "
        "SELECT 700000 + g, CASE WHEN g % 2 = 0 THEN CASE WHEN g % 80 = 0 THEN {} ELSE (SELECT min(id) FROM resellers) "
        "+ g % 39 END END, 'Kunde', 'K' || g, 'k' || g || '@bench.example', true, now(), now() "
        "FROM generate_series(1, {}) g",
        own.id, kCustomers));
    const auto pkg = addPackage("Basis");
    const std::string each = "FROM customers c, generate_series(1, 5) n";
    exec(fmt::format("INSERT INTO subscriptions (customer_id, package_id, linux_username, home_dir, main_domain, "
                     "status, created_at, updated_at) SELECT c.id, {}, 's' || c.id || '_' || n, '/var/www/s' || c.id || "
                     "'_' || n, 's' || c.id || '-' || n || '.example', 'active', now(), now() {}",
                     pkg, each));
    exec("INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at) "
         "SELECT c.id, 1, 'w' || c.id || '_' || n, 'w' || c.id || '-' || n || '.example', 'public_html', "
         "now() - n * interval '1 minute', now() " + each);
    exec("INSERT INTO domains (customer_id, name, created_at, updated_at) SELECT c.id, 'd' || c.id || '-' || n || "
         "'.example', now(), now() " + each);
    exec("INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, "
         "updated_at) SELECT 0, c.id, 1, 'db' || c.id || '_' || n, 'u' || c.id || '_' || n, 'sealed', now(), now() " +
         each);
    exec("INSERT INTO mailboxes (customer_id, email, domain, created_at, updated_at) SELECT c.id, 'info' || n || "
         "'@m' || c.id || '.example', 'm' || c.id || '.example', now(), now() " + each);
    exec("INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) SELECT c.id, 'f' || n || "
         "'@m' || c.id || '.example', 'owner@mail.example', now(), now() " + each);
    exec("ANALYZE customers, subscriptions, sites, domains, databases, mailboxes, forwarders");
  }

  // The plan of each statement sent for `target` that reads a listed table, planned without
  // the request's values (as a prepared statement's generic plan).
  std::vector<std::pair<std::string, std::string>> plansOf(const std::string& target) {
    {
      std::lock_guard lock(mu);
      sent.clear();
    }
    auto a = callAs(own.token, "GET", target);
    EXPECT_EQ(a.status, 200) << target << a.raw;
    std::vector<std::string> statements;
    {
      std::lock_guard lock(mu);
      statements = sent;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& sql : statements) {
      if (sql.find("reseller_id = $") == std::string::npos) continue;
      std::string plan;
      auto s = db().transaction([&](db::Tx& tx) -> Status {
        if (auto r = tx.exec("SET LOCAL plan_cache_mode = force_generic_plan"); !r) return std::unexpected(r.error());
        if (auto r = tx.exec("PREPARE planned AS " + sql); !r) return std::unexpected(r.error());
        auto n = tx.query("SELECT cardinality(parameter_types) FROM pg_prepared_statements WHERE name = 'planned'");
        if (!n) return std::unexpected(n.error());
        std::string nulls;
        for (int i = 0; i < (*n)[0][0].as<int>(); ++i) nulls += i ? ", NULL" : "NULL";
        auto e = tx.query("EXPLAIN EXECUTE planned" + (nulls.empty() ? "" : "(" + nulls + ")"));
        if (!e) return std::unexpected(e.error());
        for (const auto& row : *e) plan += std::string(row[0].c_str()) + "\n";
        if (auto r = tx.exec("DEALLOCATE planned"); !r) return std::unexpected(r.error());
        return ok();
      });
      EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().msg);
      if (s) out.emplace_back(sql, plan);
    }
    return out;
  }

  Login own;
  std::mutex mu;
  std::vector<std::string> sent;
};

TEST_F(ResellerListPlans, ReadTheResellersIndexes) {
  for (const auto& [route, table] : kListRoutes)
    // First page, a deep page and searches: one customer's name, everything, one character.
    for (const std::string query : {"", "?page=3&per_page=10", "?search=k80", "?search=%25", "?search=a"}) {
      const auto plans = plansOf(route + query);
      // Control: each request sent its count and its page.
      EXPECT_GE(plans.size(), 2u) << route << query;
      for (const auto& [sql, plan] : plans) {
        for (const std::string big : {"subscriptions", "sites", "domains", "databases", "mailboxes", "forwarders",
                                      "customers"})
          EXPECT_EQ(plan.find("Seq Scan on " + big + " "), std::string::npos)
              << route << query << "\n" << sql << "\n" << plan;
        EXPECT_NE(plan.find("idx_" + table + "_reseller"), std::string::npos)
            << route << query << "\n" << sql << "\n" << plan;
      }
    }
}

// ---- a reseller's search, bounded to its own rows ----

class ResellerSearchBound : public ResellerRowsBase {
 protected:
  void SetUp() override {
    ResellerRowsBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE subscriptions, sites, domains, databases, mailboxes, forwarders");
    own = reseller();
    const auto other = reseller().id;
    const auto pkg = addPackage("Basis");
    // The same names and texts under this reseller, another one and no reseller: wildcards
    // and "@" in the names, so a text matching them matches everyone's.
    int n = 0;
    for (auto r : {std::optional<std::uint64_t>(own.id), std::optional<std::uint64_t>(other), std::optional<std::uint64_t>()}) {
      const auto tag = fmt::format("t{}", ++n);
      const auto c = r ? customerOf(*r).id : customer().id;
      exec("UPDATE customers SET first_name = '50%_Anna', last_name = 'Berg@Tal' WHERE id = $1", {c});
      addSubscription(c, pkg, "a-" + tag);
      addSite(c, "a-" + tag + ".example");
      addDomain(c, "a-" + tag + ".example");
      addDatabase(c, "a-" + tag);
      addMailbox(c, "info@a-" + tag + ".example");
      addForwarder(c, "kontakt@a-" + tag + ".example");
    }
  }

  // Ids of the reseller's own rows of the list's table.
  std::set<std::uint64_t> ownRows(std::string_view table) {
    std::set<std::uint64_t> out;
    auto r = db().query(fmt::format("SELECT t.id FROM {} t JOIN customers c ON c.id = t.customer_id "
                                    "WHERE c.reseller_id = $1",
                                    table),
                        {own.id});
    EXPECT_TRUE(r) << r.error().msg;
    if (r)
      for (const auto& row : *r) out.insert(row[0].as<std::uint64_t>());
    return out;
  }

  Login own;
};

TEST_F(ResellerSearchBound, FindsOnlyOwnRows) {
  struct List {
    std::string route, table;
  };
  const List lists[] = {{"/api/v1/reseller/subscriptions", "subscriptions"}, {"/api/v1/reseller/sites", "sites"},
                        {"/api/v1/reseller/domains", "domains"},             {"/api/v1/reseller/databases", "databases"},
                        {"/api/v1/reseller/email/mailboxes", "mailboxes"},  {"/api/v1/reseller/email/forwarders", "forwarders"}};
  struct Case {
    std::string search;  // URL-encoded
    bool findsOwn;       // every list finds the reseller's own row
  };
  const Case cases[] = {
      {"a-t1", true},  // control: the reseller's own row by its own text
      {"a-t2", false},  // another reseller's row by its own text
      {"a-t3", false},  // a row of a customer without reseller
      {"%40", false},   // "@": customers' e-mails, mail addresses
      {"%25", true},    // "%": everything
      {"_", true},      // "_": any one character
      {"a", false},     // one character
      {"%25_Anna", false},
      {"Berg%40", false},
  };
  for (const auto& l : lists) {
    const auto mine = ownRows(l.table);
    ASSERT_EQ(mine.size(), 1u) << l.table;
    for (const auto& k : cases) {
      auto a = callAs(own.token, "GET", l.route + "?per_page=200&search=" + k.search);
      ASSERT_EQ(a.status, 200) << l.route << " " << k.search << a.raw;
      const auto& items = a.data().at("data").as_array();
      EXPECT_EQ(a.data().at("total"), items.size()) << l.route << " " << k.search;
      for (const auto& item : items)
        EXPECT_TRUE(mine.contains(item.at("id").to_number<std::uint64_t>()))
            << l.route << " " << k.search << ": " << json::serialize(item);
      if (k.findsOwn) {
        EXPECT_EQ(items.size(), 1u) << l.route << " " << k.search;
      }
    }
  }
}

// ---- a move's rows, written in batches ----

// Every list of the resellers a move concerns, read after the move's commit and at every
// batch boundary of its rows, against the join to the customers; a move stopped half-way
// (as a killed process leaves it: each batch is its own transaction) is finished by the next
// start.
TEST_F(ResellerRows, AMoveIsNeverReadWrong) {
  const Login from = reseller(), third = reseller();
  // Each case moves to a reseller of its own, which one case deletes half-way.
  std::vector<Login> targets;
  std::set<std::uint64_t> deleted;
  std::vector<const Login*> everyone{&from, &third};
  constexpr int kRows = 3;  // a table's rows of a customer, written two a batch
  int seq = 0;
  auto seeded = [&](std::uint64_t resellerID) {
    const auto id = customerOf(resellerID).id;
    exec("UPDATE customers SET first_name = 'Umzug' WHERE id = $1", {id});
    for (int i = 0; i < kRows; ++i) {
      const auto tag = fmt::format("mv{}", ++seq);
      addSubscription(id, pkg, tag);
      addSite(id, tag + ".example");
      addDomain(id, tag + ".example");
      addDatabase(id, tag);
      addMailbox(id, "info@" + tag + ".example");
      addForwarder(id, "kontakt@" + tag + ".example");
    }
    return id;
  };
  // Each list shows a reseller the rows whose customer is its own now, and only those; the
  // search reads the same source, matched here by the customers' name.
  auto expectListsRight = [&](const std::string& when) {
    for (const auto& [route, table] : kListRoutes)
      for (const Login* r : everyone)
        for (const bool search : {false, true}) {
          if (deleted.contains(r->id)) continue;
          auto truth = db().query(fmt::format("SELECT t.id FROM {} t JOIN customers c ON c.id = t.customer_id "
                                              "WHERE c.reseller_id = $1{}{}",
                                              table, table == "subscriptions" ? " AND t.listed" : "",
                                              search ? " AND c.first_name = 'Umzug'" : ""),
                                  {r->id});
          ASSERT_TRUE(truth) << truth.error().msg;
          std::set<std::uint64_t> want, got;
          for (const auto& row : *truth) want.insert(row[0].as<std::uint64_t>());
          auto a = callAs(r->token, "GET", route + "?per_page=100" + (search ? "&search=Umzug" : ""));
          ASSERT_EQ(a.status, 200) << when << " " << route << a.raw;
          for (const auto& item : a.data().at("data").as_array()) got.insert(item.at("id").to_number<std::uint64_t>());
          EXPECT_EQ(got, want) << when << ": " << route << (search ? " searched" : "") << " of reseller " << r->id;
          EXPECT_EQ(a.data().at("total"), want.size()) << when << ": " << route << " of reseller " << r->id;
        }
  };
  // The reseller list's counts (its kept sums) against its customers' rows counted now, for
  // every reseller, and each customer's usage row against its rows.
  auto expectUsageRight = [&](const std::string& when) {
    std::string truth = "SELECT r.id, (SELECT count(*) FROM customers c WHERE c.reseller_id = r.id)";
    for (auto t : {"sites", "domains", "databases", "mailboxes"})
      truth += fmt::format(", (SELECT count(*) FROM {} x JOIN customers c ON c.id = x.customer_id WHERE c.reseller_id = r.id)", t);
    auto want = db().query(truth + " FROM resellers r ORDER BY r.id");
    auto got = db().query("SELECT r.id, u.customers_used, u.sites_used, u.domains_used, u.databases_used, u.mailboxes_used "
                          "FROM resellers r CROSS JOIN LATERAL " + models::resellerUsageSQL("r.id", "u") + " ORDER BY r.id");
    ASSERT_TRUE(want && got) << (want ? got.error().msg : want.error().msg);
    ASSERT_EQ(want->size(), got->size());
    for (std::size_t i = 0; i < want->size(); ++i)
      for (int col = 1; col < 6; ++col)
        EXPECT_EQ((*got)[i][col].as<std::int64_t>(), (*want)[i][col].as<std::int64_t>())
            << when << ": reseller " << (*want)[i][0].c_str() << " count " << col;
    auto rows = db().query(
        "SELECT count(*) FROM customers c LEFT JOIN customer_usage u ON u.customer_id = c.id WHERE "
        "u.reseller_id IS DISTINCT FROM c.reseller_id AND c.reseller_id IS NOT NULL OR COALESCE(u.sites, 0) <> "
        "(SELECT count(*) FROM sites s WHERE s.customer_id = c.id)");
    ASSERT_TRUE(rows) << rows.error().msg;
    EXPECT_EQ((*rows)[0][0].as<std::int64_t>(), 0) << when << ": customers' usage rows";
  };
  auto lagging = [&](std::uint64_t customer) {
    std::int64_t n = 0;
    for (auto t : models::kResellerRowTables) {
      auto r = db().query(fmt::format("SELECT count(*) FROM {} t JOIN customers c ON c.id = t.customer_id WHERE "
                                      "t.customer_id = $1 AND t.reseller_id IS DISTINCT FROM c.reseller_id",
                                      t),
                          {customer});
      EXPECT_TRUE(r) << r.error().msg;
      if (r) n += (*r)[0][0].as<std::int64_t>();
    }
    return n;
  };
  seeded(from.id);  // a customer that stays, beside every move

  struct Case {
    const char* name;
    bool moves;       // false: a change of the customer that is no move
    int insertAt;     // after this batch a row of the customer is inserted; 0: none
    int moveOnAt;     // after this batch the customer moves on to the third reseller; 0: none
    int stopAt;       // after this batch the pass ends as a kill would; 0: none
    int resellerGoneAt = 0;  // after this batch the reseller moved to is deleted (its customers detached)
    int customerGoneAt = 0;  // after this batch the customer is deleted, a row of it inserted just before
    bool backBeforeStart = false;  // stopped, the customer moves back to its first reseller before the start
  } cases[] = {
      {"control: a customer renamed, not moved", false, 0, 0, 0},
      {"a move read at every batch boundary", true, 0, 0, 0},
      {"a move meeting an insert of its rows and a further move", true, 3, 5, 0},
      {"a move stopped half-way, finished by the start", true, 0, 0, 5},
      {"a move whose new reseller is deleted half-way", true, 0, 0, 0, 4},
      {"a move whose customer is deleted half-way", true, 0, 0, 0, 0, 4},
      {"a move stopped half-way and moved back before the start", true, 0, 0, 4, 0, 0, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    targets.reserve(std::size(cases));
    const Login& to = targets.emplace_back(reseller());
    everyone.push_back(&to);
    const auto moved = seeded(from.id);
    exec(tc.moves ? "UPDATE customers SET reseller_id = $2 WHERE id = $1"
                  : "UPDATE customers SET last_name = 'Umbenannt' WHERE id = $1 AND $2::bigint > 0",
         {moved, to.id});
    if (tc.moves) {
      EXPECT_EQ(lagging(moved), kRows * 6) << "the move's own transaction wrote no row";
    }
    expectTrusted("after the commit");
    expectUsageRight("after the commit");
    expectListsRight("after the commit");
    if (HasFatalFailure()) return;
    int batches = 0;
    auto pass = models::moveResellerRows(db(), {.batch = 2, .customers = {}, .afterBatch = [&] {
                                                  ++batches;
                                                  if (batches == tc.insertAt) addSite(moved, fmt::format("during{}.example", seq));
                                                  if (batches == tc.moveOnAt)
                                                    exec("UPDATE customers SET reseller_id = $2 WHERE id = $1", {moved, third.id});
                                                  if (batches == tc.resellerGoneAt) {
                                                    exec("UPDATE customers SET reseller_id = NULL WHERE reseller_id = $1", {to.id});
                                                    exec("UPDATE users SET reseller_id = NULL WHERE reseller_id = $1", {to.id});
                                                    exec("DELETE FROM resellers WHERE id = $1", {to.id});
                                                    deleted.insert(to.id);
                                                  }
                                                  if (batches == tc.customerGoneAt) {
                                                    addSite(moved, fmt::format("late{}.example", seq));
                                                    for (auto t : models::kResellerRowTables)
                                                      exec(fmt::format("DELETE FROM {} WHERE customer_id = $1", t), {moved});
                                                    exec("DELETE FROM customers WHERE id = $1", {moved});
                                                  }
                                                  const auto when = fmt::format("after batch {}", batches);
                                                  expectTrusted(when);
                                                  expectUsageRight(when);
                                                  expectListsRight(when);
                                                  return batches != tc.stopAt && !HasFatalFailure();
                                                }});
    ASSERT_TRUE(pass) << pass.error().msg;
    if (HasFatalFailure()) return;
    EXPECT_EQ(batches > 0, tc.moves) << "a record only of a move";
    if (tc.stopAt) {
      EXPECT_GT(lagging(moved), 0) << "stopped half-way";
      if (tc.backBeforeStart) exec("UPDATE customers SET reseller_id = $2 WHERE id = $1", {moved, from.id});
      expectTrusted("stopped");
      expectUsageRight("stopped");
      expectListsRight("stopped");
      ASSERT_TRUE(models::Migrate(db()));
    }
    expectExact("after the pass");
    expectUsageRight("after the pass");
    auto left = db().query(fmt::format("SELECT count(*) FROM {}", models::kResellerRowMoves));
    ASSERT_TRUE(left) << left.error().msg;
    EXPECT_EQ((*left)[0][0].as<std::int64_t>(), 0);
    expectListsRight("after the pass");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace hd::test::customers
