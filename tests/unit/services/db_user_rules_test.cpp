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
  auto mixed = databasePrivileges({"Select", "insert", "LOCK  tables"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{"SELECT", "INSERT", "LOCK TABLES"}));
  ASSERT_TRUE(databasePrivileges({}));

  const std::string refused[] = {"SUPER", "FILE", "PROCESS", "GRANT OPTION", "PROXY", "CREATE USER", "RELOAD",
                                 "SHUTDOWN", "USAGE", "ALL", "", " ", "SELECT ON *.*", "SELECT,INSERT", "SELECT;",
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

}  // namespace
}  // namespace hd::services
