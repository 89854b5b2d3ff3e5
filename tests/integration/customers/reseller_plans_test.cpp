// Reseller plans through the administrator's routes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/customers/customers_fixture.hpp"
#include "models/accounts.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

// Creates, changes, lists and deletes reseller plans with an administrator's token and compares
// the answers with the stored rows. The main concern is what a key missing from the body means: a
// create fills in defaults, while an update resets some columns and keeps others. Bodies are
// passed as raw text and plan ids as strings, so malformed JSON and ids that are no numbers can be
// sent too.
class ResellerPlans : public CustomersTest {
 protected:
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    token = admin().token;
  }
  Answer create(const std::string& body) { return callAs(token, "POST", "/api/v1/admin/reseller-plans", body); }
  Answer update(std::string_view id, const std::string& body) {
    return callAs(token, "PUT", fmt::format("/api/v1/admin/reseller-plans/{}", id), body);
  }
  std::string token;
};

// Switches that a create without them turns on; the next list holds those that stay off.
constexpr std::string_view kSwitchesOn[] = {"can_create_plans",  "allow_dns",          "allow_backup",
                                            "allow_ssl",         "allow_mail",         "allow_cronjobs",
                                            "allow_filemanager", "allow_phpmyadmin",   "allow_webmail",
                                            "allow_php_settings", "allow_php_version", "allow_logs",
                                            "allow_htpasswd"};
constexpr std::string_view kSwitchesOff[] = {"allow_overselling", "allow_ssh", "allow_cgi", "allow_spam_filter",
                                             "allow_web_stats"};
// Limits that a create sets to 0 when the body does not name them.
constexpr std::string_view kNumbers[] = {
    "max_customers",    "max_subscriptions",   "max_sites",        "max_domains",      "max_subdomains",
    "max_domain_aliases", "max_databases",     "max_mailboxes",    "max_mailbox_quota_mb", "max_ftp_accounts",
    "max_cron_jobs",    "max_backup_count",    "max_dedicated_ips", "disk_quota_mb",   "max_outgoing_per_hour_limit",
    "max_outgoing_per_domain_per_hour_limit"};

TEST_F(ResellerPlans, CreateTakesColumnDefaultsForAbsentSwitches) {
  auto a = create(R"({"name": "only"})");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Erstellt");
  const auto& d = a.data().as_object();
  for (auto k : kSwitchesOn) EXPECT_EQ(d.at(k), true) << k;
  for (auto k : kSwitchesOff) EXPECT_EQ(d.at(k), false) << k;
  for (auto k : kNumbers) EXPECT_EQ(d.at(k), 0) << k;
  EXPECT_EQ(d.at("overuse_policy"), "block");
  EXPECT_EQ(d.at("allowed_php_versions"), "");
  for (auto k : {"id", "created_at", "updated_at"}) EXPECT_TRUE(d.contains(k)) << k;

  // Sets switches against their defaults to show that a given false is not taken for an absent
  // key. A null allow_mail does count as absent and ends up true, and an empty overuse_policy
  // becomes "block".
  auto off = create(R"({"name": "off", "allow_dns": false, "can_create_plans": false, "allow_ssh": true,
                        "allow_mail": null, "max_sites": 10, "overuse_policy": "", "allowed_php_versions": "8.3"})");
  ASSERT_EQ(off.status, 201) << off.raw;
  auto row = db().find<models::ResellerPlan>(off.data().at("id").to_number<std::uint64_t>());
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->AllowDNS);
  EXPECT_FALSE(row->CanCreatePlans);
  EXPECT_TRUE(row->AllowSSH);
  EXPECT_TRUE(row->AllowMail);
  EXPECT_EQ(row->MaxSites, 10);
  EXPECT_EQ(row->OverusePolicy, "block");
  EXPECT_EQ(row->AllowedPHPVersions, "8.3");

  struct Case {
    std::string body;
    int status;
  } refused[] = {{"{}", 400}, {R"({"name": ""})", 400}, {R"({"name": "x", "allow_dns": "no"})", 400},
                 {R"({"name": "x", "max_sites": 1.5})", 400}, {"not json", 400}, {R"({"name": "only"})", 500}};
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.body);
    auto r = create(tc.body);
    EXPECT_EQ(r.status, tc.status) << r.raw;
    // "<null>" is what error() gives when the answer carries no error, so this demands some error
    // text without fixing its wording.
    EXPECT_NE(r.error(), "<null>");
    EXPECT_EQ(r.message(), "");
  }
  auto count = db().count<models::ResellerPlan>();
  ASSERT_TRUE(count);
  // Just the plans "only" and "off": no refused body left a row.
  EXPECT_EQ(*count, 2);
}

TEST_F(ResellerPlans, UpdateOverwritesNumbersAndKeepsSwitchesNotGiven) {
  // The values differ from what a create would default to, so a column that is reset can be told
  // from one that is kept.
  auto id = quota::addPlan(db(), [](models::ResellerPlan& p) {
    p.Name = "full";
    p.MaxSites = 10;
    p.MaxOutgoingPerHourLimit = 100;
    p.AllowedPHPVersions = "8.2";
    p.OverusePolicy = "notify";
    p.AllowDNS = false;
    p.AllowSSH = true;
  });
  // Exists so that a later rename to "other" collides.
  quota::addPlan(db(), [](models::ResellerPlan& p) { p.Name = "other"; });
  auto sid = std::to_string(id);

  // With just a name in the body, the limits drop to 0 (max_sites from 10) and the PHP versions to
  // an empty string, while the overuse policy and the switches keep their values.
  auto renamed = update(sid, R"({"name": "renamed"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.message(), "Aktualisiert");
  auto row = db().find<models::ResellerPlan>(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "renamed");
  EXPECT_EQ(row->MaxSites, 0);
  EXPECT_EQ(row->MaxOutgoingPerHourLimit, 0);
  EXPECT_EQ(row->AllowedPHPVersions, "");
  EXPECT_EQ(row->OverusePolicy, "notify");
  EXPECT_FALSE(row->AllowDNS);
  EXPECT_TRUE(row->AllowSSH);

  auto switches = update(sid, R"({"name": "renamed", "allow_dns": true, "allow_ssh": false, "overuse_policy": "allow"})");
  ASSERT_EQ(switches.status, 200) << switches.raw;
  row = db().find<models::ResellerPlan>(id);
  EXPECT_TRUE(row->AllowDNS);
  EXPECT_FALSE(row->AllowSSH);
  EXPECT_EQ(row->OverusePolicy, "allow");

  struct Case {
    std::string id, body;
    int status;
    std::string error;  // "*": any text
  } cases[] = {
      {"abc", R"({"name": "x"})", 404, "not found"},
      {"999999", R"({"name": "x"})", 404, "not found"},
      {"18446744073709551615", R"({"name": "x"})", 404, "not found"},
      {sid, R"({"name": ""})", 400, "*"},
      {sid, R"({"name": "x", "allow_ssh": 1})", 400, "*"},
      {sid, R"({"name": "other"})", 500, "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id + " " + tc.body);
    auto a = update(tc.id, tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    if (tc.error == "*") EXPECT_NE(a.error(), "<null>");
    else EXPECT_EQ(a.error(), tc.error);
    EXPECT_EQ(a.message(), "");
  }
  // The name from the last accepted update is still there, so neither the refused bodies nor the
  // collision changed it.
  EXPECT_EQ(db().find<models::ResellerPlan>(id)->Name, "renamed");
}

TEST_F(ResellerPlans, ListAndDelete) {
  auto used = quota::addPlan(db(), [](models::ResellerPlan& p) { p.Name = "used"; });
  auto unused = quota::addPlan(db(), [](models::ResellerPlan& p) { p.Name = "unused"; });
  // Puts a reseller on the first plan, which is what makes its deletion a conflict.
  reseller(used);

  auto list = callAs(token, "GET", "/api/v1/admin/reseller-plans");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.data().as_array().size(), 2u);
  // The plan added first is listed first.
  EXPECT_EQ(list.data().as_array()[0].at("name"), "used");

  // Deleting an id that does not exist, or is not even a number, succeeds just like deleting an
  // unused plan; a plan in use is the one refusal.
  struct Case {
    std::string id;
    int status;
    std::string error, message;
  } cases[] = {
      {std::to_string(used), 409, "plan in use", "Dieser Plan wird noch von Resellern verwendet"},
      {std::to_string(unused), 200, "<null>", "Gelöscht"},
      {"999999", 200, "<null>", "Gelöscht"},
      {"abc", 200, "<null>", "Gelöscht"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto a = callAs(token, "DELETE", "/api/v1/admin/reseller-plans/" + tc.id);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.error(), tc.error);
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_TRUE(a.data().is_null());
  }
  EXPECT_TRUE(db().find<models::ResellerPlan>(used));
  EXPECT_FALSE(db().find<models::ResellerPlan>(unused));
}

}  // namespace
}  // namespace hd::test::customers
