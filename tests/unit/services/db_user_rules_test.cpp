// What of a database user's name, privileges and host may reach a server's GRANT.
#include <gtest/gtest.h>

#include <string>

#include "services/db_user_rules.hpp"

namespace hd::services {
namespace {

std::string lowerWithBlanks(std::string_view name) {
  std::string out = " \t";
  for (char c : name) {
    if (c == ' ') out += " \t ";
    else out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out + "  ";
}

TEST(DBUserRules, PrivilegesAreTheDatabaseLevelNamesInAnyCase) {
  // Every name of the list, whenever one is added: lower case, blanks around and between
  // its words, is sent as the list spells it.
  for (auto name : kDatabasePrivileges) {
    auto p = databasePrivilege(lowerWithBlanks(name));
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(*p, name);
  }
  auto mixed = databasePrivileges({"Select", "insert", "LOCK  tables", "all", "Delete History"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{"SELECT", "INSERT", "LOCK TABLES", "ALL PRIVILEGES", "DELETE HISTORY"}));
  ASSERT_TRUE(databasePrivileges({}));

  const std::string refused[] = {"SUPER", "FILE", "PROCESS", "GRANT OPTION", "PROXY", "CREATE USER", "RELOAD",
                                 "SHUTDOWN", "USAGE", "ALLL", "ALL PRIVILEGE", "", " ", "SELECT ON *.*", "SELECT,INSERT", "SELECT;",
                                 "CREATEVIEW", "ALL PRIVILEGES ON *.* TO 'x'@'%' WITH GRANT OPTION; --",
                                 "SELECT\nINSERT", "SELECT\r", std::string("SELECT\0", 7), "SÉLECT",
                                 "LOCK TABLES TABLES"};
  for (const auto& bad : refused) {
    EXPECT_FALSE(databasePrivilege(bad)) << bad;
    EXPECT_FALSE(databasePrivileges({"SELECT", bad})) << bad;
  }
}

TEST(DBUserRules, HostsAreAddressesOrPatterns) {
  for (const char* good : {"localhost", "%", "192.168.1.%", "10.0.0.5", "db-1.example.org", "::1", "fe80::1%eth0",
                           "web_%"})
    EXPECT_TRUE(isDBUserHost(good)) << good;
  EXPECT_TRUE(isDBUserHost(std::string(kMaxDBUserHost, 'a')));
  for (const char* bad : {"", "'%'", "localhost'", "local host", "10.0.0.0/255.0.0.0", "a@b", "%\n", "x`y", "h\\%"})
    EXPECT_FALSE(isDBUserHost(bad)) << bad;
  EXPECT_FALSE(isDBUserHost(std::string(kMaxDBUserHost + 1, 'a')));
}

TEST(DBUserRules, OtherCustomersPrefixes) {
  EXPECT_EQ(customerDBPrefix(42), "c42_");
  struct Case {
    const char* name;
    bool other;
  };
  const Case cases[] = {
      {"c42_app", false}, {"c42_", false},   {"app", false},    {"c_app", false}, {"cx_app", false},
      {"c7", false},      {"c43_app", true}, {"c4_app", true},  {"c042_app", true}, {"c420_app", true},
  };
  for (const auto& k : cases) EXPECT_EQ(hasOtherCustomerPrefix(k.name, 42), k.other) << k.name;
}

// MariaDB's documented LIKE rules, which a grant's database name follows: "_" is exactly one
// character, "%" any run including none, "\" makes the next character literal, a final lone
// "\" is itself; matched over the whole name. Letters are compared without case here.
TEST(DBUserRules, GrantNamesMatchAsMariaDBPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"c1__shop", "c12_shop", true},   // the grant of "c1_" + "_shop" covers customer 12's database
      {"c1__shop", "c1__shop", true},   {"c1__shop", "c123_shop", false}, {"c1_shop", "c1xshop", true},
      {"c1_shop", "c1_shop", true},     {"c1_shop", "c1shop", false},     {"mysq_", "mysql", true},
      {"mysq_", "mysq", false},         {"sy_", "sys", true},             {"%", "", true},
      {"a%", "a", true},                {"a%c", "abbbc", true},           {"a%c", "abbbd", false},
      {"%_%", "", false},               {"\\_x", "_x", true},            {"\\_x", "ax", false},
      {"a\\%", "a%", true},             {"a\\%", "ab", false},            {"a\\", "a\\", true},
      {"Shop", "sHOP", true},           {"shop", "shop2", false},         {"", "", true},
      {"", "a", false},
  };
  for (const auto& k : cases) EXPECT_EQ(dbNamePatternMatches(k.pattern, k.name), k.matches) << k.pattern << " ~ " << k.name;
}

TEST(DBUserRules, PatternsThatReachAnotherCustomersNames) {
  struct Case {
    const char* pattern;
    bool reaches;  // for customer 1
  };
  const Case cases[] = {
      {"c1__shop", true},  // c12_shop, c19_shop
      {"c1___shop", true}, {"c__shop", true},   {"c_2_shop", true},  {"c%", true},
      {"%", true},         {"c1%", true},       {"C2_x", true},      {"_2_x", true},
      {"c01_x", true},     {"c1_%", true},      {"_1_x", false},
      {"c1_shop", false},  {"c1_wp_blog", false}, {"c1_shop_2024", false}, {"shop", false},
      {"c1x_shop", false}, {"c1\\_shop", false}, {"cx_2", false},  {"c_", false},
  };
  for (const auto& k : cases) EXPECT_EQ(dbNamePatternReachesOtherCustomer(k.pattern, 1), k.reaches) << k.pattern;
  EXPECT_TRUE(dbNamePatternReachesOtherCustomer("c1_shop", 0));  // customer 0 owns no prefix
  EXPECT_FALSE(dbNamePatternReachesOtherCustomer("c12_shop", 12));
}

}  // namespace
}  // namespace hd::services
