// The accounts both import executors make on a server's database and FTP services: a plan's
// database user that is a server or service account, longer than the user routes take,
// another customer's in any letter case or carries another customer's prefix,
// and an FTP login that is reserved or already in use in any letter case, are skipped with a
// warning before any agent call; the customer's other accounts are made.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/services/import_executor_fixture.hpp"
#include "services/importer/enhance/executor.hpp"

namespace hd::test::workers {
namespace {

namespace enhance = services::enhance;

class ImportAccounts : public ImportExecutorTest {
 protected:
  void SetUp() override {
    ImportExecutorTest::SetUp();
    if (IsSkipped()) return;
    // Another tenant's FTP login and the Linux users of its site and subscription.
    models::FTPAccount ftp;
    ftp.CustomerID = 500;
    ftp.Username = "tbuser";
    ASSERT_TRUE(db().insert(ftp));
    models::Site site;
    site.CustomerID = 500;
    site.LinuxUsername = "tbsite";
    site.Domain = "tb.example";
    ASSERT_TRUE(db().insert(site));
    models::Subscription sub;
    sub.CustomerID = 500;
    sub.LinuxUsername = "tbsub";
    ASSERT_TRUE(db().insert(sub));
  }

  // The next customer row the import writes gets `id`.
  void nextCustomerID(std::uint64_t id) {
    auto r = db().exec(fmt::format("SELECT setval(pg_get_serial_sequence('customers', 'id'), {})", id - 1));
    ASSERT_TRUE(r) << r.error().msg;
  }

  std::vector<std::string> sentNames(std::string_view path, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& req : calls("POST", path)) out.emplace_back(req.json().at(key).as_string());
    return out;
  }
};

TEST_F(ImportAccounts, ServiceAccountsForeignPrefixesAndLoginsInUseAreSkipped) {
  enum Kind { DBUser, FTPLogin };
  struct Case {
    Kind kind;
    std::string value;  // {own}, {other}: the imported customer's id and another
    std::string why;    // empty: made
  };
  const std::vector<Case> cases = {
      {DBUser, "root", "invalid database user \"root\""},
      {DBUser, "MySQL", "invalid database user \"MySQL\""},
      {DBUser, "mariadb.sys", "invalid database user \"mariadb.sys\""},
      {DBUser, "mysql.session", "invalid database user \"mysql.session\""},
      {DBUser, "Debian-Sys-Maint", "invalid database user \"Debian-Sys-Maint\""},
      {DBUser, "phpmyadmin", "invalid database user \"phpmyadmin\""},
      {DBUser, "PMA", "invalid database user \"PMA\""},
      {DBUser, "pma_0123456789abcdef", "invalid database user \"pma_0123456789abcdef\""},
      {DBUser, "RoundCube", "invalid database user \"RoundCube\""},
      {DBUser, "www-data", "invalid database user \"www-data\""},
      {DBUser, "Postfix", "invalid database user \"Postfix\""},
      {DBUser, "c{other}_shop", "database user \"c{other}_shop\" has another customer's prefix"},
      {DBUser, "C{other}_shop", "database user \"C{other}_shop\" has another customer's prefix"},
      {DBUser, "c0{own}_shop", "database user \"c0{own}_shop\" has another customer's prefix"},
      {DBUser, "PowerDNS", "invalid database user \"PowerDNS\""},
      {DBUser, "REPLICATION", "invalid database user \"REPLICATION\""},
      {DBUser, "rainloop", "invalid database user \"rainloop\""},
      {DBUser, std::string(33, 'u'), fmt::format("database user \"{}\" longer than 32 characters", std::string(33, 'u'))},
      {DBUser, "TB_DBUser", "database user \"TB_DBUser\" already exists"},  // the tenant's, in another case
      {DBUser, std::string(32, 'u'), ""},
      {DBUser, "wp_user", ""},
      {DBUser, "shopuser", ""},
      {DBUser, "c{own}_app", ""},
      {FTPLogin, "TBUSER", "FTP account \"TBUSER\" already exists"},
      {FTPLogin, "TbSite", "FTP login \"TbSite\" is the Linux user of a site or subscription"},
      {FTPLogin, "TBSUB", "FTP login \"TBSUB\" is the Linux user of a site or subscription"},
      {FTPLogin, "Debian-exim", "invalid FTP login \"Debian-exim\""},
      {FTPLogin, "debian-tor", "invalid FTP login \"debian-tor\""},
      {FTPLogin, "ROOT", "invalid FTP login \"ROOT\""},
      {FTPLogin, "shop_ftp", ""},
      {FTPLogin, "Shop_FTP", "FTP account \"Shop_FTP\" already exists"},  // the plan's own, in another case
      {FTPLogin, "tbuser2", ""},
  };

  for (const bool fromEnhance : {false, true}) {
    SCOPED_TRACE(fromEnhance ? "enhance" : "plesk");
    resetAgent();
    // The other executor's run made the same accounts: gone again, only the tenant's stay.
    ASSERT_TRUE(db().exec("DELETE FROM databases"));
    ASSERT_TRUE(db().exec("DELETE FROM ftp_accounts WHERE customer_id <> 500"));
    models::Database tenantDB;
    tenantDB.CustomerID = 500;
    tenantDB.Name = "tb_db";
    tenantDB.DBUser = "tb_dbuser";
    ASSERT_TRUE(db().insert(tenantDB));
    const std::uint64_t own = fromEnhance ? 801 : 701;
    nextCustomerID(own);
    auto expand = [&](const std::string& s) { return fmt::format(fmt::runtime(s), fmt::arg("own", own), fmt::arg("other", own + 1)); };
    const std::string domain = fromEnhance ? "acc-e.example" : "acc-p.example";
    std::vector<plesk::DatabasePlan> databases;
    std::vector<plesk::FTPPlan> logins;
    std::vector<std::string> want, madeUsers, madeLogins;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& tc = cases[i];
      const auto value = expand(tc.value);
      if (tc.kind == DBUser) {
        const auto name = fmt::format("db{}", i);
        databases.push_back({.Name = name, .User = value, .Password = "pw"});
        if (tc.why.empty()) madeUsers.push_back(value);
        else want.push_back(fmt::format("database {}: {}", name, expand(tc.why)));
      }
    }
    for (const auto& tc : cases) {
      if (tc.kind != FTPLogin) continue;
      const auto value = expand(tc.value);
      logins.push_back({.Login = value, .Password = "pw"});
      if (tc.why.empty()) madeLogins.push_back(value);
      else want.push_back(fmt::format("FTP {}: {}", value, expand(tc.why)));
    }

    std::vector<std::string> warnings;
    if (fromEnhance) {
      enhance::SitePlan site{.EnhanceWebsiteID = "w1", .Domain = domain};
      site.Databases = databases;
      site.FTPAccounts = logins;
      enhance::ImportPlan p;
      p.Customers = {{.EnhanceLogin = "accounts", .Sites = {site}, .PackageID = package}};
      enhance::Executor ex(db(), resolver->DefaultServerClient(), nullptr, "https://panel.example");
      warnings = ex.Execute(CancelToken::none(), p).Warnings;
    } else {
      plesk::SitePlan site{.Domain = domain};
      site.Databases = databases;
      site.FTPAccounts = logins;
      auto plan = importOneCustomer({site}, "accounts");
      plan.Customers[0].PackageID = package;
      warnings = run(plan).Warnings;
    }
    EXPECT_EQ(warnings, want);
    // Only the accounts that passed reached the agent and the tables.
    EXPECT_EQ(sentNames("/api/v1/databases", "db_user"), madeUsers);
    EXPECT_EQ(sentNames("/api/v1/ftp/accounts", "username"), madeLogins);
    auto imported = db().list<models::Database>(db::where("customer_id = $1", own));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->size(), madeUsers.size());
    auto ftpRows = db().list<models::FTPAccount>(db::where("customer_id = $1", own));
    ASSERT_TRUE(ftpRows);
    EXPECT_EQ(ftpRows->size(), madeLogins.size());
  }
}

// Source names are kept as written, so a name that a grant would read as a pattern reaching
// another owner's or the server's database is skipped with its user; so is one that another
// owner's stored name, read as a pattern, reaches.
TEST_F(ImportAccounts, DatabaseNamesThatReadAsPatternsAreSkipped) {
  struct Case {
    std::string name;
    bool made;
  };
  const std::vector<Case> cases = {
      {"c__shop", false},  {"c_2_shop", false}, {"mysq_", false},  {"sy_", false},  {"MYSQ_", false},
      {"tb_db", false},    // the tenant's "tbadb" reads as its pattern
      {"tbshopx", false},  // the tenant's "tbshop_" reaches it
      {"shop", true},      {"wp_blog", true},   {"shop_2024", true}, {"sys2", true},
  };
  for (const bool fromEnhance : {false, true}) {
    SCOPED_TRACE(fromEnhance ? "enhance" : "plesk");
    resetAgent();
    ASSERT_TRUE(db().exec("DELETE FROM databases"));
    for (const char* tenantName : {"tbadb", "tbshop_"}) {
      models::Database row;
      row.CustomerID = 500;
      row.Name = row.DBUser = tenantName;
      ASSERT_TRUE(db().insert(row));
    }
    const std::uint64_t own = fromEnhance ? 811 : 711;
    nextCustomerID(own);
    const std::string domain = fromEnhance ? "pat-e.example" : "pat-p.example";
    std::vector<plesk::DatabasePlan> databases;
    std::vector<std::string> want, made;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Each with a user of its own, so only the name decides.
      databases.push_back({.Name = cases[i].name, .User = fmt::format("patuser{}", i), .Password = "pw"});
      if (cases[i].made) made.push_back(cases[i].name);
      else want.push_back(fmt::format("database {}: name reads as a pattern", cases[i].name));
    }
    std::vector<std::string> warnings;
    if (fromEnhance) {
      enhance::SitePlan site{.EnhanceWebsiteID = "w1", .Domain = domain};
      site.Databases = databases;
      enhance::ImportPlan p;
      p.Customers = {{.EnhanceLogin = "patterns", .Sites = {site}, .PackageID = package}};
      enhance::Executor ex(db(), resolver->DefaultServerClient(), nullptr, "https://panel.example");
      warnings = ex.Execute(CancelToken::none(), p).Warnings;
    } else {
      plesk::SitePlan site{.Domain = domain};
      site.Databases = databases;
      auto plan = importOneCustomer({site}, "patterns");
      plan.Customers[0].PackageID = package;
      warnings = run(plan).Warnings;
    }
    EXPECT_EQ(warnings, want);
    EXPECT_EQ(sentNames("/api/v1/databases", "db_name"), made);
    auto rows = db().count<models::Database>(db::where("customer_id = $1", own));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, static_cast<std::int64_t>(made.size()));
  }
}

}  // namespace
}  // namespace hd::test::workers

