// The installations' stored "listed" flag against the join it stands for (site and customer
// both there), and the listed rows' kept count against the rows: after each kind of write, on
// both tables, with two connections interleaving their transactions, and as the
// administrators' list total.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "integration/handlers/installers/installers_fixture.hpp"
#include "models/install_listed.hpp"
#include "models/migrate.hpp"
#include "support/eventually.hpp"

namespace hd::test::installers {
namespace {

constexpr std::string_view kFlagTables[] = {"wordpress_installations", "joomla_installations"};

class InstallListedFlag : public InstallersTest {
 public:
  // For the cases' writes, which receive the fixture.
  using InstallersTest::db;
  using InstallersTest::site;

  std::uint64_t addInstall(std::string_view table, const Tenant& t, std::uint64_t siteID, std::uint64_t customerID) {
    if (table == "wordpress_installations")
      return addWordPressOn(t, siteID, [&](auto& r) {
        r.CustomerID = customerID;
        r.PluginCount = 1;
      });
    return addJoomla(t, [&](auto& r) {
      r.SiteID = siteID;
      r.CustomerID = customerID;
    });
  }

  bool listed(std::string_view table, std::uint64_t id) {
    auto r = db().query(fmt::format("SELECT listed FROM {} WHERE id = $1", table), {id});
    EXPECT_TRUE(r && r->size() == 1) << table << " " << id;
    return r && r->size() == 1 && (*r)[0][0].as<bool>();
  }

  // Rows whose flag differs from the join.
  std::int64_t drift(std::string_view table) {
    return countRows(fmt::format(
        "SELECT count(*) FROM {0} WHERE listed <> (EXISTS (SELECT 1 FROM sites WHERE sites.id = {0}.site_id) AND "
        "EXISTS (SELECT 1 FROM customers WHERE customers.id = {0}.customer_id))",
        table));
  }

  // Listed rows whose search row's domain differs from their site's.
  std::int64_t domainDrift(std::string_view table) {
    const std::string rows = std::string(table.substr(0, table.find('_'))) + "_search";
    return countRows(fmt::format("SELECT count(*) FROM {} s JOIN {} i ON i.id = s.id JOIN sites ON sites.id = i.site_id "
                                 "WHERE i.listed AND s.domain IS DISTINCT FROM lower(sites.domain)",
                                 rows, table));
  }

  // The listed rows' kept count less their number.
  std::int64_t countDrift(std::string_view table) {
    return countRows(fmt::format("SELECT ({}) - (SELECT count(*) FROM {} WHERE listed)", models::listedCountSQL(table),
                                 table));
  }

  models::Customer customer(std::uint64_t id) { return db().find<models::Customer>(id).value(); }

  // Runs `first` in a transaction held open while `second` runs on another connection in a
  // thread of its own; once `second` waits for a lock or is done (or a few seconds passed)
  // the transaction commits. Returns when both are done.
  void interleave(const std::function<Status(db::Tx&)>& first, const std::function<Status()>& second) {
    std::thread other;
    Status secondDone = ok();
    std::atomic<bool> secondReturned = false;
    auto st = db().transaction([&](db::Tx& tx) -> Status {
      if (auto s = first(tx); !s) return s;
      other = std::thread([&] {
        secondDone = second();
        secondReturned = true;
      });
      eventually(
          [&] {
            if (secondReturned) return true;
            auto n = db().query(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
            return n && (*n)[0][0].as<std::int64_t>() > 0;
          },
          std::chrono::seconds(5));
      return ok();
    });
    if (other.joinable()) other.join();
    EXPECT_TRUE(st) << st.error().msg;
    EXPECT_TRUE(secondDone) << secondDone.error().msg;
  }
};

Status sqlStatus(Result<std::int64_t> r) {
  if (!r) return std::unexpected(r.error());
  return ok();
}

TEST_F(InstallListedFlag, FollowsEveryWrite) {
  struct Case {
    std::string name;
    bool withSite, withCustomer;  // the row's keys point at the tenant's rows, else at none
    std::function<void(InstallListedFlag&, const Tenant&, std::uint64_t install, std::string_view table)> write;
    bool listed;
  };
  auto exec = [](InstallListedFlag& f, const std::string& sql, db::Params p = {}) {
    auto r = f.db().exec(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  };
  const std::vector<Case> cases = {
      {"insert with site and customer", true, true, nullptr, true},
      {"insert without site", false, true, nullptr, false},
      {"insert without customer", true, false, nullptr, false},
      {"site deleted", true, true,
       [&](auto& f, const Tenant& t, auto, auto) { exec(f, "DELETE FROM sites WHERE id = $1", {t.siteID}); }, false},
      {"customer deleted", true, true,
       [&](auto& f, const Tenant& t, auto, auto) {
         exec(f, "DELETE FROM customers WHERE id = $1", {t.customer.ID});
       },
       false},
      {"customer and its sites deleted in one transaction", true, true,
       [&](auto& f, const Tenant& t, auto, auto) {
         auto st = f.db().transaction([&](db::Tx& tx) -> Status {
           if (auto r = tx.exec("DELETE FROM sites WHERE customer_id = $1", {t.customer.ID}); !r)
             return std::unexpected(r.error());
           return sqlStatus(tx.exec("DELETE FROM customers WHERE id = $1", {t.customer.ID}));
         });
         ASSERT_TRUE(st) << st.error().msg;
       },
       false},
      {"site inserted again under its id", true, true,
       [&](auto& f, const Tenant& t, auto, auto) {
         auto s = f.site(t.siteID);
         exec(f, "DELETE FROM sites WHERE id = $1", {t.siteID});
         ASSERT_TRUE(f.db().insert(s));
       },
       true},
      {"customer inserted again under its id", true, true,
       [&](auto& f, const Tenant& t, auto, auto) {
         auto c = f.customer(t.customer.ID);
         exec(f, "DELETE FROM customers WHERE id = $1", {t.customer.ID});
         ASSERT_TRUE(f.db().insert(c));
       },
       true},
      {"site inserted again while the customer is gone", true, true,
       [&](auto& f, const Tenant& t, auto, auto) {
         auto s = f.site(t.siteID);
         exec(f, "DELETE FROM sites WHERE id = $1", {t.siteID});
         exec(f, "DELETE FROM customers WHERE id = $1", {t.customer.ID});
         ASSERT_TRUE(f.db().insert(s));
       },
       false},
      {"site id changed", true, true,
       [&](auto& f, const Tenant& t, auto, auto) {
         exec(f, "UPDATE sites SET id = 525252 WHERE id = $1", {t.siteID});
       },
       false},
      {"site id changed to the row's site", false, true,
       [&](auto& f, const Tenant& t, auto, auto) { exec(f, "UPDATE sites SET id = 424242 WHERE id = $1", {t.siteID}); },
       true},
      {"site_id moved to a missing site", true, true,
       [&](auto& f, const Tenant&, auto id, auto table) {
         exec(f, fmt::format("UPDATE {} SET site_id = 525252 WHERE id = $1", table), {id});
       },
       false},
      {"site_id moved to an existing site", false, true,
       [&](auto& f, const Tenant& t, auto id, auto table) {
         exec(f, fmt::format("UPDATE {} SET site_id = $1 WHERE id = $2", table), {t.siteID, id});
       },
       true},
      {"customer_id moved to a missing customer", true, true,
       [&](auto& f, const Tenant&, auto id, auto table) {
         exec(f, fmt::format("UPDATE {} SET customer_id = 434343 WHERE id = $1", table), {id});
       },
       false},
      {"other columns updated", true, true,
       [&](auto& f, const Tenant&, auto id, auto table) {
         exec(f, fmt::format("UPDATE {} SET site_title = 'renamed', status = 'error' WHERE id = $1", table), {id});
       },
       true},
      {"site renamed", true, true,
       [&](auto& f, const Tenant& t, auto, auto) {
         exec(f, "UPDATE sites SET domain = 'Umbenannt-' || id || '.example' WHERE id = $1", {t.siteID});
       },
       true},
      {"sites truncated", true, true, [&](auto& f, auto&, auto, auto) { exec(f, "TRUNCATE sites"); }, false},
      {"customers truncated", true, true, [&](auto& f, auto&, auto, auto) { exec(f, "TRUNCATE customers"); }, false},
  };
  for (auto table : kFlagTables)
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", table, tc.name));
      ASSERT_TRUE(db().exec("DELETE FROM sites WHERE id IN (424242, 525252)"));
      auto t = addToolTenant();
      const auto id = addInstall(table, t, tc.withSite ? t.siteID : 424242, tc.withCustomer ? t.customer.ID : 434343);
      // A bystander of another tenant keeps its flag through every write but a truncate.
      auto other = addToolTenant();
      const auto bystander = addInstall(table, other, other.siteID, other.customer.ID);
      if (tc.write) tc.write(*this, t, id, table);
      EXPECT_EQ(listed(table, id), tc.listed);
      EXPECT_EQ(drift(table), 0);
      EXPECT_EQ(countDrift(table), 0);
      EXPECT_EQ(domainDrift(table), 0);
      // Each change of the count folds the rows before it into one.
      EXPECT_LE(countRows(fmt::format("SELECT count(*) FROM {}_listed_count", table)), 1);
      if (!tc.name.ends_with("truncated")) {
        EXPECT_TRUE(listed(table, bystander));
      }
    }
}

// A write that leaves site_id and customer_id alone (a refresh) holds no lock on the
// parents, so it can never wait on, or block, a delete of its site or customer.
TEST_F(InstallListedFlag, OnlyKeyChangesLockTheParents) {
  auto t = addToolTenant();
  const auto id = addWordPress(t);
  auto elsewhere = addToolTenant();
  struct Case {
    std::string name, update;
    bool parentsLocked;
  };
  const std::vector<Case> cases = {
      {"refresh", "UPDATE wordpress_installations SET plugin_count = 7, site_title = 'x' WHERE id = $1", false},
      {"whole row, keys unchanged",
       "UPDATE wordpress_installations SET site_id = site_id, customer_id = customer_id WHERE id = $1", false},
      {"site moved", fmt::format("UPDATE wordpress_installations SET site_id = {} WHERE id = $1", elsewhere.siteID),
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto site = tc.parentsLocked ? elsewhere.siteID : t.siteID;
    auto st = db().transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.exec(tc.update, {id}); !r) return std::unexpected(r.error());
      // FOR UPDATE conflicts with the KEY SHARE lock a checked parent holds.
      auto probe = db().query("SELECT 1 FROM sites WHERE id = $1 FOR UPDATE NOWAIT", {site});
      EXPECT_EQ(!probe.has_value(), tc.parentsLocked) << (probe ? "" : probe.error().msg);
      return ok();
    });
    ASSERT_TRUE(st) << st.error().msg;
  }
}

// Two READ COMMITTED transactions, the first held open while the second runs and (in most
// orders) waits for it: after both commit, the flag equals the join, the kept count the rows
// and the search rows' domain the site's.
TEST_F(InstallListedFlag, InterleavedTransactionsKeepTheJoin) {
  struct Case {
    std::string name;
    bool siteAtStart;  // the tenant's site row exists before both transactions
    // `first` runs in the transaction held open, `second` on another connection.
    std::function<Status(InstallListedFlag&, db::Tx&, const Tenant&, const models::Site&, std::string_view)> first;
    std::function<Status(InstallListedFlag&, const Tenant&, const models::Site&, std::string_view)> second;
    bool listed;
  };
  auto del = [](db::Session& s, std::string_view table, std::uint64_t id) {
    return sqlStatus(s.exec(fmt::format("DELETE FROM {} WHERE id = $1", table), {id}));
  };
  // The installation on the tenant's site and customer, inserted on `s`.
  auto insertInstall = [](db::Session& s, std::string_view table, const Tenant& t) {
    return sqlStatus(s.exec(
        fmt::format("INSERT INTO {} (site_id, subscription_id, customer_id, admin_user, admin_email) "
                    "VALUES ($1, $2, $3, 'admin', '')",
                    table),
        {t.siteID, t.subscriptionID, t.customer.ID}));
  };
  auto rename = [](db::Session& s, const Tenant& t) {
    return sqlStatus(s.exec("UPDATE sites SET domain = 'Renamed-' || id || '.example' WHERE id = $1", {t.siteID}));
  };
  auto insertSite = [](db::Session& s, const models::Site& site) {
    models::Site copy = site;
    return s.insert(copy);
  };
  const std::vector<Case> cases = {
      {"insert installation, then delete its site", true,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto table) { return insertInstall(tx, table, t); },
       [&](auto& f, const Tenant& t, auto&, auto) { return del(f.db(), "sites", t.siteID); }, false},
      {"delete site, then insert an installation on it", true,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto) { return del(tx, "sites", t.siteID); },
       [&](auto& f, const Tenant& t, auto&, auto table) { return insertInstall(f.db(), table, t); }, false},
      {"delete customer, then insert its site again", false,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto) { return del(tx, "customers", t.customer.ID); },
       [&](auto& f, const Tenant&, const models::Site& s, auto) { return insertSite(f.db(), s); }, false},
      {"insert site again, then delete its customer", false,
       [&](auto&, db::Tx& tx, const Tenant&, const models::Site& s, auto) { return insertSite(tx, s); },
       [&](auto& f, const Tenant& t, auto&, auto) { return del(f.db(), "customers", t.customer.ID); }, false},
      {"insert site again, then insert an installation on it", false,
       [&](auto&, db::Tx& tx, const Tenant&, const models::Site& s, auto) { return insertSite(tx, s); },
       [&](auto& f, const Tenant& t, auto&, auto table) { return insertInstall(f.db(), table, t); }, true},
      {"insert installation on a missing site, then insert the site", false,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto table) { return insertInstall(tx, table, t); },
       [&](auto& f, const Tenant&, const models::Site& s, auto) { return insertSite(f.db(), s); }, true},
      // The search rows copy the site's domain: neither write may miss the other's.
      {"insert installation, then rename its site", true,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto table) { return insertInstall(tx, table, t); },
       [&](auto& f, const Tenant& t, auto&, auto) { return rename(f.db(), t); }, true},
      {"rename site, then insert an installation on it", true,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto) { return rename(tx, t); },
       [&](auto& f, const Tenant& t, auto&, auto table) { return insertInstall(f.db(), table, t); }, true},
      // Both change the count while the other's change is not committed.
      {"insert installation, then insert another", true,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto table) { return insertInstall(tx, table, t); },
       [&](auto& f, const Tenant& t, auto&, auto table) { return insertInstall(f.db(), table, t); }, true},
      {"insert installation, then delete another", true,
       [&](auto&, db::Tx& tx, const Tenant& t, auto&, auto table) { return insertInstall(tx, table, t); },
       [&](auto& f, const Tenant&, auto&, auto table) {
         return sqlStatus(f.db().exec(fmt::format("DELETE FROM {} WHERE id = (SELECT min(id) FROM {})", table, table)));
       },
       true},
  };
  for (auto table : kFlagTables)
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", table, tc.name));
      ASSERT_TRUE(db().exec(fmt::format("DELETE FROM {}", table)));
      auto t = addToolTenant();
      const auto site = this->site(t.siteID);
      // The tenant's own installation, there before both transactions; the cases that
      // insert one add a second on the same keys.
      addInstall(table, t, t.siteID, t.customer.ID);
      if (!tc.siteAtStart) {
        ASSERT_TRUE(del(db(), "sites", t.siteID));
      }
      interleave([&](db::Tx& tx) { return tc.first(*this, tx, t, site, table); },
                 [&]() { return tc.second(*this, t, site, table); });
      EXPECT_EQ(drift(table), 0);
      EXPECT_EQ(countDrift(table), 0);
      EXPECT_EQ(domainDrift(table), 0);
      EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM {} WHERE listed", table)) > 0, tc.listed);
    }
}

// A customer inserted by a transaction held open (a claim across agent calls holds one so)
// keeps no other writer waiting: another customer's insert, and a row whose customer is
// missing, commit while it is open; a missing customer of the same lock bucket waits a
// bounded while and fails instead of waiting for ever.
TEST_F(InstallListedFlag, AnOpenCustomerInsertHoldsNoOtherWriter) {
  auto t = addToolTenant();
  const auto packageID = countRows(fmt::format("SELECT package_id FROM subscriptions WHERE id = {}", t.subscriptionID));
  constexpr std::int64_t kOpen = 7000000;  // the open transaction's customer
  const std::string customer =
      "INSERT INTO customers (id, user_id, first_name, last_name, email, active, created_at, updated_at) "
      "VALUES ($1::bigint, $1::bigint, 'Offen', 'Kunde', 'offen' || $1::bigint || '@example.com', true, now(), now())";
  const std::string install = fmt::format(
      "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, admin_user, admin_email) "
      "VALUES ({}, {}, $1, 'admin', '')",
      t.siteID, t.subscriptionID);
  const std::string subscription = fmt::format(
      "INSERT INTO subscriptions (customer_id, package_id, linux_username, home_dir, main_domain, status, created_at, "
      "updated_at) VALUES ($1::bigint, {}, 'open' || $1::bigint, '/home/open' || $1::bigint, "
      "'open' || $1::bigint || '.example', 'active', now(), now())",
      packageID);
  struct Case {
    const char* name;
    std::string sql;
    std::int64_t id;
    bool commits;
  } cases[] = {
      {"another customer", customer, kOpen + 1, true},
      {"an installation of a missing customer", install, kOpen + 1, true},
      {"a subscription of a missing customer", subscription, kOpen + 1, true},
      {"an installation of a missing customer of the same bucket", install, kOpen + 256, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status second = ok();
    auto held = db().transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.exec(customer, {kOpen}); !r) return std::unexpected(r.error());
      // On another connection while this one stays open; the statement limit only ends a
      // test that would otherwise hang.
      std::thread([&] {
        second = db().transaction([&](db::Tx& other) -> Status {
          if (auto r = other.exec("SET LOCAL statement_timeout = '60s'"); !r) return std::unexpected(r.error());
          return sqlStatus(other.exec(tc.sql, {tc.id}));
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
    for (auto table : {"wordpress_installations", "subscriptions"})
      ASSERT_TRUE(db().exec(fmt::format("DELETE FROM {} WHERE customer_id >= $1", table), {kOpen}));
    ASSERT_TRUE(db().exec("DELETE FROM customers WHERE id >= $1", {kOpen}));
    EXPECT_EQ(drift("wordpress_installations"), 0);
    EXPECT_EQ(countDrift("wordpress_installations"), 0);
  }
}

// A statement inserting parents by the hundred thousand (an import, a restore) holds at most
// one advisory lock per bucket, not one per row: per-row locks overflowed the server's lock
// table.
TEST_F(InstallListedFlag, ManyParentsInOneStatement) {
  auto t = addToolTenant();
  constexpr std::int64_t kMissing = 9000000;
  for (auto table : kFlagTables) addInstall(table, t, t.siteID, kMissing);
  const auto insert = db().exec(
      "INSERT INTO customers (id, user_id, first_name, last_name, email, active, created_at, updated_at) "
      "SELECT g, g, 'Bulk', 'Kunde', 'bulk' || g || '@example.com', true, now(), now() "
      "FROM generate_series($1::bigint - 50000, $1::bigint + 50000) g",
      {kMissing});
  ASSERT_TRUE(insert) << insert.error().msg;
  for (auto table : kFlagTables) {
    EXPECT_EQ(drift(table), 0) << table;
    EXPECT_EQ(countDrift(table), 0) << table;
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM {} WHERE listed AND customer_id = {}", table, kMissing)), 1)
        << table;
  }
}

// A database from before the flag: the start-up adds the column, fills it from the joins
// and puts the triggers in place.
TEST_F(InstallListedFlag, StartUpFillsAnExistingTable) {
  auto t = addToolTenant();
  for (auto table : kFlagTables) {
    addInstall(table, t, t.siteID, t.customer.ID);
    addInstall(table, t, 424242, t.customer.ID);
    addInstall(table, t, t.siteID, 434343);
  }
  for (auto sql : {"DROP TRIGGER wordpress_installations_listed_insert ON wordpress_installations",
                   "DROP TRIGGER joomla_installations_listed_insert ON joomla_installations",
                   "DROP TRIGGER sites_listed_change ON sites",
                   "ALTER TABLE wordpress_installations DROP COLUMN listed CASCADE",
                   "ALTER TABLE joomla_installations DROP COLUMN listed CASCADE"})
    ASSERT_TRUE(db().exec(sql)) << sql;
  ASSERT_TRUE(models::Migrate(db()));
  auto listedRows = [&](std::string_view table) {
    return countRows(fmt::format("SELECT count(*) FROM {} WHERE listed", table));
  };
  for (auto table : kFlagTables) {
    EXPECT_EQ(drift(table), 0) << table;
    EXPECT_EQ(countDrift(table), 0) << table;
    EXPECT_EQ(listedRows(table), 1) << table;
  }
  ASSERT_TRUE(db().exec("DELETE FROM sites WHERE id = $1", {t.siteID}));
  for (auto table : kFlagTables) {
    addInstall(table, t, t.siteID, t.customer.ID);
    EXPECT_EQ(drift(table), 0) << table;
    EXPECT_EQ(countDrift(table), 0) << table;
    EXPECT_EQ(listedRows(table), 0) << table;
  }
}

// The administrators' totals count the flag: rows whose site or customer went after they
// were written drop out of the list and its total, and come back with the parent.
TEST_F(InstallListedFlag, AdminTotalsFollowParents) {
  auto admin = adminToken();
  auto a = addToolTenant();
  auto b = addToolTenant();
  for (const auto* t : {&a, &b}) {
    addWordPress(*t, [](auto& r) { r.PluginCount = 1; });
    addJoomla(*t);
  }
  auto totals = [&] {
    std::pair<std::int64_t, std::int64_t> out;
    auto wp = as(admin, "GET", "/api/v1/admin/wordpress");
    auto jm = as(admin, "GET", "/api/v1/admin/joomla");
    EXPECT_EQ(wp.status, 200);
    EXPECT_EQ(jm.status, 200);
    out.first = wp.data().at("total").as_int64();
    out.second = jm.data().at("total").as_int64();
    EXPECT_EQ(static_cast<std::int64_t>(wp.data().at("data").as_array().size()), out.first);
    return out;
  };
  using P = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(totals(), (P{2, 2}));
  const auto siteOfA = site(a.siteID);
  ASSERT_TRUE(db().exec("DELETE FROM sites WHERE id = $1", {a.siteID}));
  EXPECT_EQ(totals(), (P{1, 1}));
  ASSERT_TRUE(db().exec("DELETE FROM customers WHERE id = $1", {b.customer.ID}));
  EXPECT_EQ(totals(), (P{0, 0}));
  auto back = siteOfA;
  ASSERT_TRUE(db().insert(back));
  EXPECT_EQ(totals(), (P{1, 1}));
}

}  // namespace
}  // namespace hd::test::installers
