// What a grant on a database name reaches, asked of a real MariaDB: MariaDB reads the name
// of "GRANT ... ON `name`.*" as a pattern. The panel's reading (dbNamePatternMatches) must
// see every database such a grant covers, and a name the customers' routes build must reach
// no other customer's database nor one of the server's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handlers/common/validators.hpp"
#include "services/db_user_rules.hpp"
#include "support/mariadb_server.hpp"

namespace hd::test {
namespace {

class GrantPatternsOnMariaDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MariaDBServer::available()) return;
    server_ = new MariaDBServer();
    startError_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!MariaDBServer::available()) GTEST_SKIP() << MariaDBServer::kUnavailable;
    ASSERT_EQ(startError_, "");
  }

  static void createDatabases(const std::set<std::string>& names) {
    std::string sql;
    for (const auto& n : names) sql += "CREATE DATABASE IF NOT EXISTS " + MariaDBServer::ident(n) + ";";
    auto r = server_->sql(sql);
    ASSERT_EQ(r.rc, 0) << ::testing::PrintToString(r.lines);
  }
  // The databases an account granted on `pattern` sees, as MariaDB answers.
  static std::set<std::string> reached(const std::string& pattern) {
    const std::string user = fmt::format("g{}", ++accounts_);
    auto made = server_->sql(fmt::format("CREATE USER '{0}'@'localhost' IDENTIFIED BY 'pw'; GRANT SELECT ON {1}.* TO '{0}'@'localhost'",
                                         user, MariaDBServer::ident(pattern)));
    EXPECT_EQ(made.rc, 0) << pattern << ": " << ::testing::PrintToString(made.lines);
    auto seen = server_->sqlAs(user, "pw", "SHOW DATABASES");
    EXPECT_EQ(seen.rc, 0) << pattern << ": " << ::testing::PrintToString(seen.lines);
    std::set<std::string> out(seen.lines.begin(), seen.lines.end());
    out.erase("information_schema");  // every account sees it
    return out;
  }

  static inline MariaDBServer* server_ = nullptr;
  static inline std::string startError_;
  static inline int accounts_ = 0;
};

// The names of the rule's table: the pattern reaches the database exactly when MariaDB's grant
// does, and the panel reads it so.
TEST_F(GrantPatternsOnMariaDB, TheRulesRowsHoldOnMariaDB) {
  struct Case {
    const char* pattern;
    const char* database;
    bool reaches;
  };
  const Case cases[] = {
      {"c1__shop", "c12_shop", true},  // customer 1's suffix "_shop" covers customer 12's database
      {"c1__shop", "c19_shop", true},
      {"c1___shop", "c100_shop", true},
      {"c__shop", "c2_shop", true},  // imported names kept as the source wrote them
      {"c_2_shop", "c12_shop", true},
      {"mysq_", "mysql", true},  // the server's own databases
      {"sy_", "sys", true},
      {"%", "c12_shop", true},
      {"c1\\_shop", "c1x_shop", false},  // escaped: itself only
      {"c1_shop", "c12_shop", false},     // controls
      {"c1_wp_blog", "c1_wp_blog", true},
      {"c1_shop_2024", "c1_shop_2024", true},
      {"c1_shop_2024", "c12_shop", false},
  };
  std::set<std::string> databases;
  for (const auto& k : cases)
    if (std::string(k.database) != "mysql" && std::string(k.database) != "sys") databases.insert(k.database);
  createDatabases(databases);
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", k.pattern, k.database));
    EXPECT_EQ(reached(k.pattern).count(k.database) == 1, k.reaches) << "MariaDB";
    EXPECT_EQ(services::dbNamePatternMatches(k.pattern, k.database), k.reaches) << "the panel";
  }
}

// Generated names and patterns over the characters that matter ("_", "%", "\", digits after
// "c", letters in both cases): whatever MariaDB's grant reaches, the panel's reading reaches
// too; where no letter differs in case, the two agree exactly (the panel compares letters
// without case, the stricter reading).
TEST_F(GrantPatternsOnMariaDB, GeneratedPatternsReachNothingThePanelMisses) {
  std::mt19937 rng(20261216);
  auto pick = [&](std::string_view from) { return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)]; };
  auto word = [&](std::size_t min, std::size_t max, std::string_view alphabet) {
    std::string w;
    const auto n = std::uniform_int_distribution<std::size_t>(min, max)(rng);
    for (std::size_t i = 0; i < n; ++i) w += pick(alphabet);
    return w;
  };
  auto customerName = [&] { return "c" + word(1, 3, "0123456789") + "_" + word(1, 5, "shopSx_1"); };
  std::set<std::string> databases;
  while (databases.size() < 160) databases.insert(std::uniform_int_distribution<int>(0, 3)(rng) ? customerName() : word(1, 6, "cmysqlSx1_"));
  createDatabases(databases);
  std::set<std::string> all = databases;
  for (auto own : {"mysql", "sys", "performance_schema"}) all.insert(own);

  std::vector<std::string> patterns = {"%", "_", "c%", "%_shop", "my%", "s_s", "c1\\_%"};
  std::vector<std::string> names(databases.begin(), databases.end());
  while (patterns.size() < 90) {
    std::string p = names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)];
    const auto edits = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int e = 0; e < edits && !p.empty(); ++e) {
      const auto at = std::uniform_int_distribution<std::size_t>(0, p.size() - 1)(rng);
      switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0: p[at] = '_'; break;
        case 1: p.replace(at, 1, "%"); break;
        case 2: p.insert(at, "\\"); break;
        case 3: p[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[at]))); break;
        default: p.erase(at, 1); break;
      }
    }
    if (!p.empty() && p.back() != '\\') patterns.push_back(p);
  }
  auto hasUpper = [](const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char ch) { return std::isupper(ch); });
  };
  for (const auto& p : patterns) {
    const auto seen = reached(p);
    for (const auto& d : all) {
      const bool mariadb = seen.count(d) == 1;
      const bool panel = services::dbNamePatternMatches(p, d);
      if (mariadb) {
        EXPECT_TRUE(panel) << "MariaDB's grant on " << p << " reaches " << d << "; the panel misses it";
      }
      if (!hasUpper(p) && !hasUpper(d)) {
        EXPECT_EQ(panel, mariadb) << p << " ~ " << d;
      }
    }
  }
}

// The names the customers' database routes build ("c<id>_" and a suffix that begins with a
// letter), granted on MariaDB beside other customers' databases and the server's: each reaches
// its own customer's names only. The suffixes the rule refuses are the ones that would reach
// further.
TEST_F(GrantPatternsOnMariaDB, SuffixesTheRoutesAcceptReachOnlyTheirOwnCustomersDatabases) {
  const std::set<std::string> others = {"c12_shop", "c19_shop", "c100_shop", "c10_shop", "c1x_shop",
                                        "c1_shop2", "c2_wp_blog", "c11_shop_2024", "c1_shopx2024"};
  createDatabases(others);
  struct Case {
    const char* suffix;
    bool accepted;
  };
  const Case cases[] = {
      {"_shop", false}, {"__shop", false}, {"_", false}, {"0_shop", false}, {"%", false},
      {"shop", true},   {"wp_blog", true}, {"shop_2024", true}, {"s_o_p", true}, {"Shop", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.suffix);
    EXPECT_EQ(handlers::isValidDatabaseName(k.suffix), k.accepted);
    const std::string name = std::string("c1_") + k.suffix;
    if (!k.accepted) {
      // What the refusal prevents: these reach another customer's database.
      if (std::string(k.suffix) != "_") {
        EXPECT_FALSE(reached(name).empty()) << name;
      }
      continue;
    }
    EXPECT_FALSE(services::dbNamePatternReachesOtherCustomer(name, 1));
    createDatabases({name});
    const auto seen = reached(name);
    EXPECT_EQ(seen.count(name), 1u);
    for (const auto& d : seen) EXPECT_EQ(d.rfind("c1_", 0), 0u) << name << " reaches " << d;
  }
}

}  // namespace
}  // namespace hd::test
