// The accounts both import executors make on a server's database and FTP services: a plan's
// database user that is a server or service account or carries another customer's prefix,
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

}  // namespace
}  // namespace hd::test::workers
