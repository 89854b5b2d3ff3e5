// Backup schedules through the route table: creation of every kind and update with their
// checks and stored values, ownership on the customer routes, the custom-target gate, the
// secrets kept out of answers and logs, the repository-key routes, the webhook of a new
// schedule and the agent that serves a schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "agent/client.hpp"
#include "core/worker_pool.hpp"
#include "handlers/backup/backup.hpp"
#include "integration/handlers/backup/backup_fixture.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"
#include "support/dns_server.hpp"

namespace hd::test::backups {
namespace {

constexpr const char* kCustomerPath = "/api/v1/backup/schedules";
constexpr const char* kAdminPath = "/api/v1/admin/backup/schedules";

std::string body(std::string_view fields) { return fmt::format("{{{}}}", fields); }

// What a stored row must hold after an accepted request; unset members are not checked.
struct StoredRow {
  std::optional<std::int64_t> hour = std::nullopt, weekday = std::nullopt, monthDay = std::nullopt,
                              retention = std::nullopt, ftpPort = std::nullopt;
  std::optional<bool> active = std::nullopt;
  std::optional<std::string> scope = std::nullopt, target = std::nullopt, backupType = std::nullopt;
};

void expectRow(const models::BackupSchedule& s, const StoredRow& w) {
  if (w.hour) {
    EXPECT_EQ(s.Hour, *w.hour);
  }
  if (w.weekday) {
    EXPECT_EQ(s.Weekday, *w.weekday);
  }
  if (w.monthDay) {
    EXPECT_EQ(s.MonthDay, *w.monthDay);
  }
  if (w.retention) {
    EXPECT_EQ(s.Retention, *w.retention);
  }
  if (w.ftpPort) {
    EXPECT_EQ(s.FTPPort, *w.ftpPort);
  }
  if (w.active) {
    EXPECT_EQ(s.Active, *w.active);
  }
  if (w.scope) {
    EXPECT_EQ(s.Scope, *w.scope);
  }
  if (w.target) {
    EXPECT_EQ(s.Target, *w.target);
  }
  if (w.backupType) {
    EXPECT_EQ(s.BackupType, *w.backupType);
  }
}

// A refusal of these routes carries "error" and "message" only; the gate's keep "data".
void expectRefusalShape(const Answer& a, bool gate) {
  ASSERT_TRUE(a.body.is_object()) << a.raw;
  EXPECT_EQ(a.obj().contains("data"), gate) << a.raw;
  if (gate) {
    EXPECT_TRUE(a.data().is_null());
  }
  EXPECT_EQ(a.obj().size(), gate ? 3u : 2u) << a.raw;
}

class BackupSchedules : public BackupTest {};

TEST_F(BackupSchedules, CreationChecksAndStoredValues) {
  auto t = addTenant();
  auto other = addTenant();
  auto noBackup = addTenant(1, [](models::Package& p) { p.PermManageBackup = false; });
  const auto admin = adminToken();
  const std::string cust = R"("name":"n","scope":"full","frequency":"daily")";
  const std::string server = R"("scope_level":"server","name":"s","scope":"full","frequency":"daily")";
  const std::string panel = R"("backup_type":"panel","name":"p","frequency":"daily")";
  const std::string node = R"("backup_type":"node","node_server_id":1,"name":"nd","frequency":"daily")";
  struct Case {
    std::string name;
    bool asAdmin;
    std::string fields;
    int status;
    std::string error;  // refusals
    StoredRow row = {};  // acceptances
    std::string message = "Bad Request";
  };
  const std::vector<Case> cases = {
      {"hour 0 is kept", false, cust + R"(,"hour":0)", 201, "", {.hour = 0}},
      {"hour 24", false, cust + R"(,"hour":24)", 201, "", {.hour = 2}},
      {"hour -1", false, cust + R"(,"hour":-1)", 201, "", {.hour = 2}},
      {"retention 0", false, cust + R"(,"retention":0)", 201, "", {.retention = 7}},
      {"month_day 0 daily", false, cust + R"(,"month_day":0)", 201, "", {.monthDay = 1}},
      {"no ftp_port, no active", false, cust, 201, "", {.ftpPort = 21, .active = true, .target = "local",
                                                         .backupType = "customer"}},
      {"customer target ftp", false, cust + R"(,"target":"ftp")", 201, "", {.target = "ftp"}},
      {"scope panel on a customer schedule", false, R"("name":"n","scope":"panel","frequency":"weekly")", 201, "",
       {.scope = "panel", .backupType = "customer"}},
      {"month_day 0 monthly", false, R"("name":"n","scope":"full","frequency":"monthly","month_day":0)", 400,
       "month_day must be 1-31"},
      {"weekday 7, customer", false, cust + R"(,"weekday":7)", 400, "weekday must be 0-6"},
      {"weekday 7, server-wide", true, server + R"(,"weekday":7)", 400, "weekday must be 0-6"},
      {"weekday 7, panel", true, panel + R"(,"weekday":7)", 400, "weekday must be 0-6"},
      {"weekday 7, node", true, node + R"(,"weekday":7)", 400, "weekday must be 0-6"},
      {"no scope", false, R"("name":"n","frequency":"daily")", 400, "invalid scope (full|web|db|mail|ssl|config)"},
      {"frequency", false, R"("name":"n","scope":"full","frequency":"yearly")", 400,
       "invalid frequency (hourly|daily|weekly|monthly)"},
      {"customer target", false, cust + R"(,"target":"nfs")", 400, "invalid target (local|s3)"},
      {"server-wide target", true, server + R"(,"target":"nfs")", 400, "invalid target (local|s3|ftp)"},
      {"panel target", true, panel + R"(,"target":"nfs")", 400, "invalid target (local|s3|ftp)"},
      {"node frequency", true, R"("backup_type":"node","node_server_id":1,"name":"x","frequency":"x")", 400,
       "invalid frequency"},
      {"node target", true, node + R"(,"target":"nfs")", 400, "invalid target"},
      {"node without server", true, R"("backup_type":"node","name":"x","frequency":"daily")", 400,
       "node_server_id required for node backup"},
      {"node of an unknown server", true, R"("backup_type":"node","node_server_id":99,"name":"x","frequency":"daily")",
       400, "server not found"},
      {"admin without customer", true, cust, 400, "customer_id required for per-customer schedule"},
      {"unknown subscription", false, cust + R"(,"subscription_id":9999)", 400, "subscription not found"},
      {"another customer's subscription", false, cust + fmt::format(R"(,"subscription_id":{})", other.subscriptionID),
       403, "subscription does not belong to customer", {}, "Forbidden"},
      {"customer asks for server-wide", false, server, 403, "server-wide backups require admin", {}, "Forbidden"},
      {"customer asks for a node", false, node, 403, "panel/node backups require admin", {}, "Forbidden"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = schedules();
    auto a = as(tc.asAdmin ? admin : t.token, "POST", tc.asAdmin ? kAdminPath : kCustomerPath, body(tc.fields));
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (tc.status == 201) {
      EXPECT_EQ(a.message(), "Created");
      expectRow(stored(idOf(a)), tc.row);
    } else {
      EXPECT_EQ(a.error(), tc.error);
      EXPECT_EQ(a.message(), tc.message);
      expectRefusalShape(a, false);
      EXPECT_EQ(schedules(), before);
    }
  }

  // The kinds as stored and answered.
  auto sw = as(admin, "POST", kAdminPath, body(server));
  ASSERT_EQ(sw.status, 201) << sw.raw;
  EXPECT_TRUE(sw.data().at("customer_id").is_null());
  EXPECT_EQ(text(sw.data().at("scope_level")), "server");
  auto pn = as(admin, "POST", kAdminPath, body(panel + R"(,"scope":"mail","customer_id":5)"));
  ASSERT_EQ(pn.status, 201) << pn.raw;
  EXPECT_EQ(text(pn.data().at("scope")), "panel");
  EXPECT_EQ(text(pn.data().at("scope_level")), "server");
  EXPECT_FALSE(stored(idOf(pn)).CustomerID);
  auto nd = as(admin, "POST", kAdminPath, body(node));
  ASSERT_EQ(nd.status, 201) << nd.raw;
  EXPECT_EQ(nd.data().at("node_server_id").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(text(nd.data().at("backup_type")), "node");
  for (const auto* a : {&sw, &pn, &nd}) EXPECT_FALSE(stored(idOf(*a)).RepoKeyEnc.empty());
  auto forCustomer = as(admin, "POST", kAdminPath, body(cust + fmt::format(R"(,"customer_id":{})", t.customer.ID)));
  ASSERT_EQ(forCustomer.status, 201) << forCustomer.raw;
  EXPECT_EQ(stored(idOf(forCustomer)).CustomerID, t.customer.ID);
  // The body's customer_id on the customer route is ignored.
  auto own = as(t.token, "POST", kCustomerPath, body(cust + fmt::format(R"(,"customer_id":{})", other.customer.ID)));
  ASSERT_EQ(own.status, 201) << own.raw;
  EXPECT_EQ(stored(idOf(own)).CustomerID, t.customer.ID);

  // The permission gate, for the customer and for an administrator acting for it.
  const auto before = schedules();
  auto gated = as(noBackup.token, "POST", kCustomerPath, body(cust));
  EXPECT_EQ(gated.status, 403) << gated.raw;
  EXPECT_EQ(gated.error(), "permission_denied");
  expectRefusalShape(gated, true);
  auto gatedAdmin =
      as(admin, "POST", kAdminPath, body(cust + fmt::format(R"(,"customer_id":{})", noBackup.customer.ID)));
  EXPECT_EQ(gatedAdmin.status, 403) << gatedAdmin.raw;
  auto target = as(t.token, "POST", kCustomerPath, body(cust + R"(,"target":"s3","s3_endpoint":"https://x")"));
  EXPECT_EQ(target.status, 403) << target.raw;
  EXPECT_EQ(target.error(), "permission_denied");
  EXPECT_EQ(schedules(), before);

  auto bad = as(t.token, "POST", kCustomerPath, R"({"scope":"full","frequency":"daily"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.error().find("Name"), std::string::npos) << bad.raw;
  EXPECT_EQ(bad.message(), "Bad Request");
}

TEST_F(BackupSchedules, UpdateChecksAndStoredValues) {
  auto t = addTenant();
  auto other = addTenant();
  const auto admin = adminToken();
  ASSERT_TRUE(db().exec("UPDATE packages SET perm_custom_backup_target = true"));
  auto made = as(t.token, "POST", kCustomerPath,
                 R"({"name":"orig","scope":"full","frequency":"daily","hour":4,"retention":5,"ftp_port":2121})");
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto id = idOf(made);
  auto pn = as(admin, "POST", kAdminPath, R"({"backup_type":"panel","name":"orig","frequency":"daily"})");
  ASSERT_EQ(pn.status, 201) << pn.raw;
  const auto panelID = idOf(pn);
  const auto serverWide = addSchedule(std::nullopt);
  const auto node = addSchedule(std::nullopt, "node", 1);
  const std::string upd = R"("name":"changed","scope":"db","frequency":"daily")";
  struct Case {
    std::string name;
    std::uint64_t schedule;
    std::string fields;
    int status;
    std::string error;
    StoredRow row = {};
    std::string message = "Bad Request";
  };
  const std::vector<Case> cases = {
      {"hour 24", id, upd + R"(,"hour":24)", 400, "hour must be 0-23"},
      {"hour -1", id, upd + R"(,"hour":-1)", 400, "hour must be 0-23"},
      {"weekday 7", id, upd + R"(,"weekday":7,"hour":24)", 400, "weekday must be 0-6"},
      {"scope", id, R"("name":"changed","scope":"panelx","frequency":"daily")", 400, "invalid scope"},
      {"frequency", id, R"("name":"changed","scope":"db","frequency":"yearly")", 400, "invalid frequency"},
      {"month_day 0 monthly", id, R"("name":"changed","scope":"db","frequency":"monthly")", 400, "month_day must be 1-31"},
      {"unknown subscription", id, upd + R"(,"subscription_id":9999)", 400, "subscription not found"},
      {"another customer's subscription", id, upd + fmt::format(R"(,"subscription_id":{})", other.subscriptionID), 403,
       "subscription does not belong to customer", {}, "Forbidden"},
      {"as given; no active pauses", id, upd + R"(,"hour":0,"month_day":0,"retention":0)", 200, "",
       {.hour = 0, .monthDay = 0, .retention = 5, .ftpPort = 2121, .active = false, .scope = "db", .target = "local"}},
      {"customer target", id, upd + R"(,"target":"nfs")", 400, "invalid target (local|s3)"},
      {"server-wide target", serverWide, upd + R"(,"target":"nfs")", 400, "invalid target (local|s3|ftp)"},
      {"panel target", panelID, upd + R"(,"target":"nfs")", 400, "invalid target (local|s3|ftp)"},
      {"node target", node, upd + R"(,"target":"NFS")", 400, "invalid target"},
      {"ftp_port given", id, upd + R"(,"ftp_port":2222)", 200, "", {.ftpPort = 2222}},
      {"ftp_port absent keeps it", id, upd, 200, "", {.ftpPort = 2222, .target = "local"}},
      {"ftp_port 0 as on creation", id, upd + R"(,"ftp_port":0)", 200, "", {.ftpPort = 21}},
      {"target changed", id, upd + R"(,"target":"ftp")", 200, "", {.target = "ftp"}},
      {"empty target keeps it", id, upd + R"(,"target":"")", 200, "", {.target = "ftp"}},
      {"hour 23 and active", id, upd + R"(,"hour":23,"active":true,"retention":9,"target":"s3")", 200, "",
       {.hour = 23, .retention = 9, .active = true, .target = "s3"}},
      {"panel keeps its scope", panelID, R"("name":"changed","scope":"mail","frequency":"weekly","weekday":6)", 200, "",
       {.weekday = 6, .scope = "panel", .backupType = "panel"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db().exec("UPDATE backup_schedules SET name = 'orig'"));
    auto a = as(admin, "PUT", fmt::format("{}/{}", kAdminPath, tc.schedule), body(tc.fields));
    ASSERT_EQ(a.status, tc.status) << a.raw;
    auto row = stored(tc.schedule);
    if (tc.status == 200) {
      EXPECT_EQ(a.message(), "OK");
      EXPECT_EQ(row.Name, "changed");
      expectRow(row, tc.row);
    } else {
      EXPECT_EQ(a.error(), tc.error);
      EXPECT_EQ(a.message(), tc.message);
      expectRefusalShape(a, false);
      EXPECT_EQ(row.Name, "orig");
    }
  }
}

TEST_F(BackupSchedules, CustomersReachOnlyTheirOwnSchedules) {
  auto a = addTenant();
  auto b = addTenant();
  const auto ownA = addSchedule(a.customer.ID);
  const auto serverWide = addSchedule(std::nullopt);
  const auto panel = addSchedule(std::nullopt, "panel");
  const auto panelOfA = addSchedule(a.customer.ID, "panel");  // never a customer's, whatever its owner
  const auto node = addSchedule(std::nullopt, "node", 1);
  struct Case {
    std::string name;
    std::string id;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another customer's", std::to_string(ownA), 403, "access denied"},
      {"server-wide", std::to_string(serverWide), 403, "access denied"},
      {"panel", std::to_string(panel), 403, "access denied"},
      {"panel holding a customer", std::to_string(panelOfA), 403, "access denied"},
      {"node", std::to_string(node), 403, "access denied"},
      {"unknown", "424242", 404, "schedule not found"},
      {"beyond the id range", "18446744073709551615", 404, "schedule not found"},
      {"not a number", "x", 400, "invalid id"},
      {"negative", "-1", 400, "invalid id"},
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"PUT", ""}, {"DELETE", ""}, {"GET", "/encryption-key"}, {"PUT", "/encryption-key"}};
  const std::string upd = R"({"name":"taken","scope":"full","frequency":"daily","encryption_key":"taken"})";
  for (const auto& tc : cases)
    for (const auto& [method, suffix] : routes) {
      SCOPED_TRACE(tc.name + " " + method + suffix);
      auto r = as(b.token, method, fmt::format("{}/{}{}", kCustomerPath, tc.id, suffix), upd);
      EXPECT_EQ(r.status, tc.status) << r.raw;
      EXPECT_EQ(r.error(), tc.error);
      expectRefusalShape(r, false);
    }
  EXPECT_EQ(schedules(), 5);
  EXPECT_EQ(countRows("SELECT count(*) FROM backup_schedules WHERE name = 'direct' AND repo_key_enc = ''"), 5);

  // The owner reaches its schedule; a caller without customer profile is refused.
  auto mine = as(a.token, "PUT", fmt::format("{}/{}", kCustomerPath, ownA), upd);
  EXPECT_EQ(mine.status, 200) << mine.raw;
  auto stranger = as(tokenFor(addUser("customer")), "GET", kCustomerPath);
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.error(), "customer profile not found");
  EXPECT_EQ(stranger.message(), "Not Found");

  // Lists: the customer's own customer schedules by name, narrowed by subscription.
  addSchedule(a.customer.ID, "customer", std::nullopt, a.subscriptionID);
  auto list = as(a.token, "GET", kCustomerPath);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.data().as_array().size(), 2u);
  EXPECT_EQ(as(a.token, "GET", fmt::format("{}?subscription_id={}", kCustomerPath, a.subscriptionID)).data().as_array().size(), 1u);
  auto junk = as(a.token, "GET", std::string(kCustomerPath) + "?subscription_id=abc");
  ASSERT_EQ(junk.status, 200);
  EXPECT_TRUE(junk.data().as_array().empty());
  auto all = as(adminToken(), "GET", kAdminPath);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.data().as_array().size(), 6u);

  auto gone = as(a.token, "DELETE", fmt::format("{}/{}", kCustomerPath, ownA));
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_TRUE(gone.data().is_null());
  EXPECT_EQ(gone.error(), "<null>");
  EXPECT_EQ(schedules(), 5);
}

// A plain schedule must not become a custom target behind the package's back: the update
// gate takes new target credentials, not values posted back unchanged.
TEST_F(BackupSchedules, UpdateGatesNewTargetCredentials) {
  auto t = addTenant();
  const auto id = addSchedule(t.customer.ID);
  ASSERT_TRUE(db().exec("UPDATE backup_schedules SET ftp_host = 'ftp.panel.example', ftp_user = 'panel', "
                        "target = 'ftp'"));
  const std::string base = R"("name":"changed","scope":"full","frequency":"daily")";
  struct Case {
    std::string name;
    std::string fields;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"values posted back", R"(,"ftp_host":"ftp.panel.example","ftp_user":"panel")", false},
      {"emptied", R"(,"ftp_host":"","s3_endpoint":"")", false},
      {"default port", R"(,"ftp_port":21)", false},
      {"own bucket", R"(,"s3_bucket":"own-bucket")", true},
      {"own s3 path", R"(,"s3_path":"/p")", true},
      {"own ftp path", R"(,"ftp_path":"/x")", true},
      {"own port", R"(,"ftp_port":2121)", true},
      {"new host", R"(,"ftp_host":"evil.example")", true},
      {"new user", R"(,"ftp_user":"me")", true},
      {"new endpoint", R"(,"s3_endpoint":"https://s3.evil.example")", true},
      {"new access key", R"(,"s3_access_key":"AK")", true},
      {"secret key", R"(,"s3_secret_key":"x")", true},
      {"ftp password", R"(,"ftp_password":"x")", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db().exec("UPDATE backup_schedules SET name = 'orig', ftp_host = 'ftp.panel.example', ftp_user = 'panel'"));
    auto a = as(t.token, "PUT", fmt::format("{}/{}", kCustomerPath, id), body(base + tc.fields));
    if (tc.refused) {
      EXPECT_EQ(a.status, 403) << a.raw;
      EXPECT_EQ(a.error(), "permission_denied");
      expectRefusalShape(a, true);
      auto row = stored(id);
      EXPECT_EQ(row.Name, "orig");
      EXPECT_EQ(row.FTPHost, "ftp.panel.example");
      EXPECT_TRUE(row.S3SecretKeyEnc.empty() && row.FTPPasswordEnc.empty());
    } else {
      EXPECT_EQ(a.status, 200) << a.raw;
    }
  }
  // Administrators are not gated; a package granting the permission lets the customer.
  auto admin = as(adminToken(), "PUT", fmt::format("{}/{}", kAdminPath, id), body(base + R"(,"ftp_host":"a.example")"));
  EXPECT_EQ(admin.status, 200) << admin.raw;
  ASSERT_TRUE(db().exec("UPDATE packages SET perm_custom_backup_target = true"));
  auto granted = as(t.token, "PUT", fmt::format("{}/{}", kCustomerPath, id), body(base + R"(,"ftp_host":"93.184.216.9")"));
  EXPECT_EQ(granted.status, 200) << granted.raw;
  EXPECT_EQ(stored(id).FTPHost, "93.184.216.9");
}

// A customer's own target: each single field needs "perm_custom_backup_target"; with it, an
// FTP host or S3 endpoint inside the managed servers' networks is refused on creation and
// update (a name by what it resolves to, and one that resolves nowhere here: the agent's
// resolver may answer it), while an administrator may name one.
TEST_F(BackupSchedules, CustomerTargetFieldsNeedThePermissionAndAPublicHost) {
  auto t = addTenant();
  const std::string base = R"("name":"own","scope":"full","frequency":"daily")";
  for (bool granted : {false, true}) {
    ASSERT_TRUE(db().exec(fmt::format("UPDATE packages SET perm_custom_backup_target = {}", granted)));
    for (const auto* field : {R"("s3_bucket":"own-bucket")", R"("s3_path":"/p")", R"("s3_endpoint":"https://93.184.216.9")",
                              R"("s3_access_key":"AK")", R"("s3_secret_key":"SK")", R"("ftp_host":"93.184.216.9")",
                              R"("ftp_port":2121)", R"("ftp_user":"u")", R"("ftp_password":"pw")",
                              R"("ftp_path":"/f")"}) {
      SCOPED_TRACE(fmt::format("{} granted={}", field, granted));
      const auto before = schedules();
      auto a = as(t.token, "POST", kCustomerPath, body(base + "," + field));
      if (granted) {
        EXPECT_EQ(a.status, 201) << a.raw;
      } else {
        EXPECT_EQ(a.status, 403) << a.raw;
        EXPECT_EQ(a.error(), "permission_denied");
        expectRefusalShape(a, true);
        EXPECT_EQ(schedules(), before);
      }
    }
  }

  test::TestDNSServer dns({"--host-record=loop.test,127.0.0.1", "--host-record=inner.test,10.0.0.5",
                           "--host-record=public.test,93.184.216.8", "--host-record=sitelocal.test,fec0::8",
                           "--host-record=shop.localhost,93.184.216.8"});
  const bool names = dns.running();
  if (names) ::setenv("DNS_HOST_RESOLVER", dns.address().c_str(), 1);
  struct Case {
    std::string field;
    std::string value;
    bool refused;
  };
  std::vector<Case> cases = {
      {"ftp_host", "127.0.0.1", true},
      {"ftp_host", "10.0.0.5", true},
      {"ftp_host", "169.254.169.254", true},
      {"ftp_host", "[::1]", true},
      {"ftp_host", "::1", true},
      {"ftp_host", "127.0.0.1:21", true},
      {"ftp_host", "ftp://backup@10.0.0.5:21/x", true},
      {"ftp_host", "0x7f.0.0.1", true},
      {"ftp_host", "127.1", true},
      {"ftp_host", "unknown.invalid", true},
      {"ftp_host", "localhost", true},
      {"ftp_host", "LocalHost:21", true},
      {"ftp_host", "localhost.", true},
      {"ftp_host", "backup.localhost", true},
      {"ftp_host", "127.0.0.1.", true},
      {"ftp_host", "127.1.", true},
      {"ftp_host", "93.184.216.7.", true},  // an address with a dot is no host name at all
      {"ftp_host", "fec0::1", true},
      {"ftp_host", "[fefe::1]:21", true},
      {"ftp_host", "100::1", true},
      {"ftp_host", "2001:0:4136:e378:8000:63bf:3f57:fdf2", true},
      {"ftp_host", "93.184.216.7", false},
      {"ftp_host", "2001:4860:4860::8888", false},
      {"ftp_host", "bad host", true},
      {"s3_endpoint", "https://127.0.0.1:9000", true},
      {"s3_endpoint", "http://[::1]/", true},
      {"s3_endpoint", "10.0.0.5:9000", true},
      {"s3_endpoint", "https://169.254.169.254/latest", true},
      {"s3_endpoint", "https://[fd00::1]:9000", true},
      {"s3_endpoint", "https://localhost:9000", true},
      {"s3_endpoint", "https://s3.localhost/", true},
      {"s3_endpoint", "https://127.0.0.1.:9000", true},
      {"s3_endpoint", "https://[fec0::1]:9000", true},
      {"s3_endpoint", "https://[100::5]", true},
      {"s3_endpoint", "https://[2001::1]:9000", true},
      {"s3_endpoint", "https://s3.unknown.invalid", true},
      {"s3_endpoint", "https://93.184.216.7:9000", false},
      {"s3_endpoint", "https://[2a00:1450:4001::7]:9000", false},
      // Ports the agent's client cannot dial as written.
      {"s3_endpoint", "https://93.184.216.7:0", true},
      {"s3_endpoint", "https://93.184.216.7:99999", true},
      {"s3_endpoint", "https://[2a00:1450:4001::7]:65536/", true},
      {"s3_endpoint", "93.184.216.7:", true},
      {"ftp_host", "93.184.216.7:0", true},
      {"s3_endpoint", "https://93.184.216.7:65535", false},
      // A backslash anywhere: URL readers of browsers' kind take it for "/".
      {"s3_endpoint", R"(https://127.0.0.1\\@93.184.216.7)", true},
      {"s3_endpoint", R"(https://u\\ser@93.184.216.7:9000)", true},
      {"ftp_host", R"(93.184.216.7\\)", true},
      // Other text a second reader may take for another host.
      {"ftp_host", "127.0.0.1/x://93.184.216.7", true},
      {"ftp_host", "93.184.216.7:21x", true},
      {"ftp_host", "%31%32%37.0.0.1", true},
      // IPv6 forms that reach inside: local-use NAT64, IPv4-translated, and the forms that
      // carry a private IPv4 address; segment routing and benchmarking.
      {"ftp_host", "64:ff9b:1::a00:5", true},
      {"s3_endpoint", "https://[64:ff9b:1::a00:5]:9000", true},
      {"ftp_host", "::ffff:0:a00:5", true},
      {"s3_endpoint", "https://[::ffff:0:7f00:1]/", true},
      {"ftp_host", "::10.0.0.5", true},
      {"ftp_host", "64:ff9b::10.0.0.5", true},
      {"ftp_host", "[2002:a00:5::1]:21", true},
      {"ftp_host", "5f00::1", true},
      {"ftp_host", "2001:2::1", true},
      // Documentation and the other ranges the special-purpose registries keep off the internet.
      {"ftp_host", "2001:db8::1", true},
      {"s3_endpoint", "https://[2001:db8::1]/", true},
      {"ftp_host", "192.0.2.1", true},
      {"s3_endpoint", "https://198.51.100.1:9000", true},
      {"ftp_host", "2002:cb00:7107::1", true},  // 6to4 of 203.0.113.7
      {"ftp_host", "3fff::1", true},
      {"ftp_host", "2001:10::1", true},
      {"ftp_host", "ftp://backup@93.184.216.7:2121/x", false},
      {"ftp_host", "2002:5db8:d807::1", false},  // 6to4 of 93.184.216.7
      // Not public by the strict rule: a name that resolves nowhere here (the agent's own
      // resolver may answer it), a documentation address, a private one.
      {"ftp_host", "nowhere.test", true},
      {"s3_endpoint", "https://nowhere.test:9000", true},
      {"ftp_host", "192.0.2.10", true},
      {"s3_endpoint", "https://192.0.2.10", true},
      {"s3_endpoint", "https://10.0.0.5", true},
  };
  if (names) {
    cases.push_back({"ftp_host", "loop.test", true});
    cases.push_back({"s3_endpoint", "https://inner.test:9000", true});
    cases.push_back({"s3_endpoint", "https://sitelocal.test", true});
    cases.push_back({"s3_endpoint", "https://shop.localhost", true});  // answered public here, local on the agent
    cases.push_back({"s3_endpoint", "https://public.test", false});
    cases.push_back({"ftp_host", "public.test.", false});
  }
  const auto existing = addSchedule(t.customer.ID);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.field + " " + tc.value);
    const auto fields = base + fmt::format(R"(,"{}":"{}")", tc.field, tc.value);
    const auto before = schedules();
    auto made = as(t.token, "POST", kCustomerPath, body(fields));
    auto changed = as(t.token, "PUT", fmt::format("{}/{}", kCustomerPath, existing), body(fields));
    if (tc.refused) {
      for (const auto* a : {&made, &changed}) {
        EXPECT_EQ(a->status, 400) << a->raw;
        EXPECT_EQ(a->error(), "invalid " + tc.field);
        EXPECT_EQ(a->message(), "Bad Request");
        expectRefusalShape(*a, false);
      }
      EXPECT_EQ(schedules(), before);
      EXPECT_EQ(stored(existing).Name, "direct");
    } else {
      EXPECT_EQ(made.status, 201) << made.raw;
      EXPECT_EQ(changed.status, 200) << changed.raw;
      ASSERT_TRUE(db().exec("UPDATE backup_schedules SET name = 'direct', ftp_host = '', s3_endpoint = '' WHERE id = $1",
                            {db::toValue(existing)}));
    }
  }
  ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);

  // An administrator's choice is not judged by the address rule, nor by where it resolves.
  for (const auto* host : {"10.0.0.5", "nas.unknown.invalid"}) {
    auto admin = as(adminToken(), "POST", kAdminPath,
                    body(base + fmt::format(R"(,"customer_id":{},"ftp_host":"{}")", t.customer.ID, host)));
    EXPECT_EQ(admin.status, 201) << admin.raw;
  }
  // Its endpoint's port is one all the same.
  for (const auto& [endpoint, status] :
       std::vector<std::pair<std::string, int>>{{"https://10.0.0.5:99999", 400}, {"https://10.0.0.5:0/", 400},
                                                {"https://10.0.0.5:9000:99999", 400}, {"10.0.0.5:1:0", 400},
                                                {"https://10.0.0.5:9000", 201}}) {
    SCOPED_TRACE(endpoint);
    auto admin = as(adminToken(), "POST", kAdminPath,
                    body(base + fmt::format(R"(,"customer_id":{},"target":"s3","s3_endpoint":"{}")", t.customer.ID, endpoint)));
    EXPECT_EQ(admin.status, status) << admin.raw;
    if (status == 400) {
      EXPECT_EQ(admin.error(), "invalid s3_endpoint");
    }
  }
}

// The fields that name and open a repository have a syntax on every route that writes them,
// the administrators' included (each rule in full: RepositoryFields): a value that breaks it
// answers 400 naming the field and stores nothing; the controls are stored as given.
TEST_F(BackupSchedules, RepositoryFieldsHaveASyntax) {
  auto t = addTenant();
  ASSERT_TRUE(db().exec("UPDATE packages SET perm_custom_backup_target = true"));
  const auto existing = addSchedule(t.customer.ID);
  const std::string base = R"("name":"own","scope":"full","frequency":"daily","active":true)";
  struct Case {
    std::string field, value;
    bool refused;
  };
  const Case cases[] = {
      {"s3_bucket", "b/../panel-bucket", true},
      {"s3_bucket", "b --password-command=id", true},
      {"s3_bucket", "192.168.1.1", true},  // S3 reads it as an address
      {"s3_bucket", "my-bucket.backups", false},
      {"s3_path", "x\n--repo=/var/backups", true},
      {"s3_path", "../../other-tenant", true},
      {"s3_path", "site/daily", false},
      {"s3_access_key", "AK\nX", true},
      {"s3_access_key", "AKIAIOSFODNN7EXAMPLE", false},
      {"s3_secret_key", "sec\x7fret", true},
      {"s3_secret_key", "sec\u2028ret", true},  // the secret kind's rule: every run would fail at the client
      {"s3_secret_key", "sec\u0085ret", true},
      {"s3_secret_key", "wJalr/K7MDENG+bPxR'\"$: x", false},
      {"ftp_user", "u\r\nPASS x", true},
      {"ftp_user", "backup@example.org", false},
      {"ftp_password", "pw\n", true},
      {"ftp_password", "p'w\"$:\\ x", false},
      {"ftp_path", "../x", true},
      {"ftp_path", "/backups/daily", false},
  };
  auto admin = adminToken();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.field + " " + tc.value);
    const auto fields = base + fmt::format(R"(,"{}":{})", tc.field, boost::json::serialize(boost::json::value(tc.value)));
    const auto before = schedules();
    const Answer answers[] = {
        as(t.token, "POST", kCustomerPath, body(fields)),
        as(t.token, "PUT", fmt::format("{}/{}", kCustomerPath, existing), body(fields)),
        as(admin, "POST", kAdminPath, body(fields + R"(,"backup_type":"panel")")),
        as(admin, "PUT", fmt::format("{}/{}", kAdminPath, existing), body(fields)),
    };
    for (const auto& a : answers) {
      if (tc.refused) {
        EXPECT_EQ(a.status, 400) << a.raw;
        EXPECT_EQ(a.error(), "invalid " + tc.field);
        EXPECT_EQ(a.message(), "Bad Request");
        expectRefusalShape(a, false);
      } else {
        EXPECT_TRUE(a.status == 200 || a.status == 201) << a.raw;
      }
    }
    if (tc.refused) {
      EXPECT_EQ(schedules(), before);
      EXPECT_EQ(stored(existing).Name, "direct");
    } else if (tc.field == "s3_bucket" || tc.field == "s3_path" || tc.field == "ftp_path") {
      auto row = stored(idOf(answers[0]));
      EXPECT_EQ(tc.field == "s3_bucket" ? row.S3Bucket : tc.field == "s3_path" ? row.S3Path : row.FTPPath, tc.value);
    }
    ASSERT_TRUE(db().exec("UPDATE backup_schedules SET name = 'direct' WHERE id = $1", {db::toValue(existing)}));
  }
}

// Who set a schedule's FTP host and S3 endpoint stays with the schedule: an administrator's
// internal host stays the administrator's while the customer posts it back, becomes the
// customer's (and is judged) when the customer changes where it points, the FTP port
// included; an administrator posting back a customer's host leaves it the customer's.
TEST_F(BackupSchedules, AHostKeepsWhoSetIt) {
  auto t = addTenant();
  ASSERT_TRUE(db().exec("UPDATE packages SET perm_custom_backup_target = true"));
  auto made = as(adminToken(), "POST", kAdminPath,
                 body(fmt::format(R"("customer_id":{},"name":"n","scope":"full","frequency":"daily","target":"ftp",)"
                                  R"("ftp_host":"10.0.0.5","s3_endpoint":"https://10.0.0.6:9000")",
                                  t.customer.ID)));
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto id = idOf(made);
  EXPECT_EQ(stored(id).FTPHostSetBy, "admin");
  EXPECT_EQ(stored(id).S3EndpointSetBy, "admin");

  struct Step {
    const char* name;
    bool admin;
    const char* ftpHost;
    int ftpPort;
    const char* s3Endpoint;
    int status;
    const char* ftpMark;
    const char* s3Mark;
  };
  const Step steps[] = {
      {"customer posts both back", false, "10.0.0.5", 21, "https://10.0.0.6:9000", 200, "admin", "admin"},
      {"customer aims at another port", false, "10.0.0.5", 6379, "https://10.0.0.6:9000", 400, "admin", "admin"},
      {"customer's own endpoint", false, "10.0.0.5", 21, "https://93.184.216.7:9000", 200, "admin", "customer"},
      {"administrator posts it back", true, "10.0.0.5", 2121, "https://93.184.216.7:9000", 200, "admin", "customer"},
      {"customer's own host", false, "93.184.216.8", 2121, "https://93.184.216.7:9000", 200, "customer", "customer"},
      {"administrator's new host", true, "10.0.0.7", 2121, "https://93.184.216.7:9000", 200, "admin", "customer"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto a = as(st.admin ? adminToken() : t.token, "PUT",
                fmt::format("{}/{}", st.admin ? kAdminPath : kCustomerPath, id),
                body(fmt::format(R"("name":"n","scope":"full","frequency":"daily","active":true,"ftp_host":"{}",)"
                                 R"("ftp_port":{},"s3_endpoint":"{}")",
                                 st.ftpHost, st.ftpPort, st.s3Endpoint)));
    EXPECT_EQ(a.status, st.status) << a.raw;
    if (st.status == 400) {
      EXPECT_EQ(a.error(), "invalid ftp_host");
    }
    auto row = stored(id);
    EXPECT_EQ(row.FTPHostSetBy, st.ftpMark);
    EXPECT_EQ(row.S3EndpointSetBy, st.s3Mark);
  }
}

TEST_F(BackupSchedules, SecretsStaySealedAndUnseen) {
  auto t = addTenant();
  ASSERT_TRUE(db().exec("UPDATE packages SET perm_custom_backup_target = true"));
  const auto admin = adminToken();
  const std::vector<std::string> posted = {"S3-SECRET-posted", "FTP-PW-posted", "93.184.216.77", "AK-posted"};
  LogCapture logs;
  const std::string target = R"("s3_secret_key":"S3-SECRET-posted","ftp_password":"FTP-PW-posted",)"
                             R"("s3_endpoint":"https://93.184.216.77","s3_access_key":"AK-posted")";
  std::vector<Answer> answers;
  answers.push_back(as(t.token, "POST", kCustomerPath,
                       body(R"("name":"c","scope":"full","frequency":"daily","target":"s3",)" + target +
                            fmt::format(R"(,"subscription_id":{})", t.subscriptionID))));
  answers.push_back(as(admin, "POST", kAdminPath, body(R"("scope_level":"server","name":"s","scope":"full","frequency":"daily",)" + target)));
  answers.push_back(as(admin, "POST", kAdminPath, body(R"("backup_type":"panel","name":"p","frequency":"daily",)" + target)));
  answers.push_back(as(admin, "POST", kAdminPath,
                       body(R"("backup_type":"node","node_server_id":1,"name":"n","frequency":"daily",)" + target)));
  for (const auto& a : answers) ASSERT_EQ(a.status, 201) << a.raw;
  const auto id = idOf(answers[0]);
  answers.push_back(as(t.token, "PUT", fmt::format("{}/{}", kCustomerPath, id),
                       body(R"("name":"c2","scope":"web","frequency":"daily",)" + target)));
  answers.push_back(as(admin, "GET", kAdminPath));
  answers.push_back(as(t.token, "GET", kCustomerPath));
  answers.push_back(as(admin, "POST", kAdminPath, body(R"("name":"c","scope":"nope","frequency":"daily",)" + target +
                                                       fmt::format(R"(,"customer_id":{})", t.customer.ID))));

  for (const auto& a : answers) {
    for (const auto* hidden : {"_enc", "subscription_id", "s3_endpoint", "s3_access_key", "updated_at", "repo_key",
                               "ftp_password", "s3_secret_key"})
      EXPECT_EQ(a.raw.find(hidden), std::string::npos) << hidden << " in " << a.raw;
    for (const auto& p : posted) EXPECT_EQ(a.raw.find(p), std::string::npos) << a.raw;
  }
  for (const auto& line : logs.lines())
    for (const auto& p : posted) EXPECT_EQ(line.find(p), std::string::npos) << line;

  // Sealed under the field key, opening to what was posted; a new FTP password empties the
  // legacy column.
  ASSERT_TRUE(db().exec("UPDATE backup_schedules SET ftp_password = 'legacy' WHERE id = $1", {db::toValue(id)}));
  ASSERT_EQ(as(t.token, "PUT", fmt::format("{}/{}", kCustomerPath, id),
               body(R"("name":"c3","scope":"full","frequency":"daily","ftp_password":"FTP-PW-new")")).status,
            200);
  auto row = stored(id);
  EXPECT_EQ(*crypto::Decrypt(w->encKey, row.S3SecretKeyEnc), "S3-SECRET-posted");
  EXPECT_EQ(*crypto::Decrypt(w->encKey, row.FTPPasswordEnc), "FTP-PW-new");
  EXPECT_EQ(row.FTPPassword, "");
  EXPECT_EQ(row.S3Endpoint, "");  // the update stores these as given, empty included
  auto panel = stored(idOf(answers[2]));
  EXPECT_EQ(*crypto::Decrypt(w->encKey, panel.FTPPasswordEnc), "FTP-PW-posted");
  EXPECT_EQ(panel.S3AccessKey, "AK-posted");
}

TEST_F(BackupSchedules, RepositoryKeyRoutes) {
  auto t = addTenant();
  const auto admin = adminToken();
  auto made = as(t.token, "POST", kCustomerPath, R"({"name":"k","scope":"full","frequency":"daily"})");
  ASSERT_EQ(made.status, 201);
  const auto id = idOf(made);
  const auto keyPath = fmt::format("{}/{}/encryption-key", kCustomerPath, id);

  // Generated: 64 hex characters, the same for owner and administrator.
  auto first = as(t.token, "GET", keyPath);
  ASSERT_EQ(first.status, 200) << first.raw;
  auto generated = text(first.data().at("encryption_key"));
  EXPECT_EQ(generated.size(), 64u);
  EXPECT_EQ(text(as(admin, "GET", fmt::format("{}/{}/encryption-key", kAdminPath, id)).data().at("encryption_key")),
            generated);

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"blanks only", R"({"encryption_key":"  \t "})", 400, "empty key", "Encryption Key darf nicht leer sein"},
      {"missing", R"({})", 400, "", "Encryption Key fehlt"},
      {"empty body", "", 400, "", "Encryption Key fehlt"},
      {"not text", R"({"encryption_key":5})", 400, "", "Encryption Key fehlt"},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.name);
    auto a = as(t.token, "PUT", keyPath, tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_TRUE(a.data().is_null());
  }
  EXPECT_EQ(text(as(t.token, "GET", keyPath).data().at("encryption_key")), generated);

  auto set = as(t.token, "PUT", keyPath, R"({"encryption_key":"  my own key \n"})");
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.data().at("ok"), true);
  EXPECT_EQ(text(as(t.token, "GET", keyPath).data().at("encryption_key")), "my own key");
  EXPECT_EQ(*crypto::Decrypt(w->encKey, stored(id).RepoKeyEnc), "my own key");

  // Without a stored key: a customer schedule answers its derived password, the one its runs
  // use; schedules without a customer have none (the worker refuses them), whatever their
  // kind, and a stored key that no longer opens counts as none.
  ASSERT_TRUE(db().exec("UPDATE backup_schedules SET repo_key_enc = ''"));
  EXPECT_EQ(text(as(t.token, "GET", keyPath).data().at("encryption_key")),
            handlers::deriveResticPassword(databases::kSecret, t.customer.ID));
  const auto serverWide = addSchedule(std::nullopt);
  const auto panel = addSchedule(std::nullopt, "panel");
  ASSERT_TRUE(db().exec("UPDATE backup_schedules SET repo_key_enc = 'not sealed' WHERE id = $1", {db::toValue(panel)}));
  for (auto id : {serverWide, panel}) {
    auto sw = as(admin, "GET", fmt::format("{}/{}/encryption-key", kAdminPath, id));
    EXPECT_EQ(sw.status, 409) << sw.raw;
    EXPECT_EQ(sw.error(), fmt::format("server-wide schedule {} has no RepoKeyEnc; cannot derive restic password", id));
    EXPECT_EQ(sw.message(), "Encryption Key konnte nicht entschlüsselt werden");
    EXPECT_TRUE(sw.data().is_null());
  }
  EXPECT_FALSE(w->backup->secrets().resticPassword(stored(serverWide), handlers::PasswordRule::Worker));
}

// Creating a customer, server-wide or panel schedule announces it as "backup.completed";
// a node schedule does not.
TEST_F(BackupSchedules, CreationRaisesTheWebhook) {
  auto t = addTenant();
  auto adminUser = addUser("admin");
  const auto admin = tokenFor(adminUser);
  for (const auto& u : {t.user, adminUser}) {
    models::WebhookEndpoint ep;
    ep.UserID = u.ID;
    ep.URL = "http://127.0.0.1:9/hook";
    ep.Events = "backup.completed";
    ep.Active = true;
    ASSERT_TRUE(db().insert(ep));
  }
  ASSERT_EQ(as(t.token, "POST", kCustomerPath, R"({"name":"c","scope":"full","frequency":"daily"})").status, 201);
  ASSERT_EQ(as(admin, "POST", kAdminPath, R"({"scope_level":"server","name":"s","scope":"full","frequency":"daily"})").status,
            201);
  ASSERT_EQ(as(admin, "POST", kAdminPath, R"({"backup_type":"panel","name":"p","frequency":"daily"})").status, 201);
  ASSERT_EQ(as(admin, "POST", kAdminPath, R"({"backup_type":"node","node_server_id":1,"name":"n","frequency":"daily"})").status,
            201);
  backgroundPool().waitIdle();  // every delivery raised is logged by now (failed ones retry after 2 s)
  auto got = db().list<models::WebhookDelivery>(db::all().orderBy("id"));
  ASSERT_TRUE(got);
  std::vector<models::WebhookDelivery> rows = *got;
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> payloads;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Event, "backup.completed");
    payloads.push_back(r.Payload);
  }
  auto has = [&](std::string_view piece) {
    return std::any_of(payloads.begin(), payloads.end(), [&](const auto& p) { return p.find(piece) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"("name":"c")"));
  EXPECT_TRUE(has(R"("scope_level":"server")"));
  EXPECT_TRUE(has(R"("backup_type":"panel")"));
  EXPECT_FALSE(has(R"("name":"n")"));
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs"), 0);
}

TEST_F(BackupSchedules, AgentForSchedule) {
  auto second = startAgent();
  auto third = startAgent();
  addServer(*second, 2);
  addServer(*third, 3);
  sql("UPDATE servers SET roles = 'dns' WHERE id = 1; UPDATE servers SET roles = 'web' WHERE id = 3");
  auto t = addTenant(0);
  const auto siteOn2 = addSite(t.customer.ID, t.subscriptionID, 2);
  (void)siteOn2;
  auto siteless = addTenant(0);
  auto customerSiteOn3 = addTenant(0);
  addSite(customerSiteOn3.customer.ID, 0, 3);
  struct Case {
    std::string name;
    std::function<models::BackupSchedule()> schedule;
    std::string setup;  // SQL run first
    const fake::FakeAgent* want;
  };
  auto sched = [](std::optional<std::uint64_t> customer, std::string type, std::optional<std::uint64_t> node,
                  std::uint64_t sub) {
    return [=] {
      models::BackupSchedule s;
      s.CustomerID = customer;
      s.BackupType = type;
      s.NodeServerID = node;
      s.SubscriptionID = sub;
      return s;
    };
  };
  const std::vector<Case> cases = {
      {"panel: the panel host", sched(std::nullopt, "panel", std::nullopt, 0), "", agent.get()},
      {"panel host inactive: first web server", sched(std::nullopt, "panel", std::nullopt, 0),
       "UPDATE servers SET active = false WHERE id = 1", third.get()},
      {"node", sched(std::nullopt, "node", 2, 0), "", second.get()},
      {"node inactive: first web server", sched(std::nullopt, "node", 2, 0),
       "UPDATE servers SET active = false WHERE id = 2", third.get()},
      {"subscription's first site", sched(siteless.customer.ID, "customer", std::nullopt, t.subscriptionID), "",
       second.get()},
      {"customer's first site", sched(customerSiteOn3.customer.ID, "customer", std::nullopt, 0),
       "UPDATE servers SET roles = 'dns' WHERE id = 3; UPDATE servers SET roles = 'web' WHERE id = 2", third.get()},
      {"nothing of its own", sched(siteless.customer.ID, "customer", std::nullopt, 0), "", third.get()},
      {"no web server", sched(std::nullopt, "customer", std::nullopt, 0), "UPDATE servers SET roles = 'dns'", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sql("UPDATE servers SET active = true; UPDATE servers SET roles = 'dns' WHERE id IN (1, 2); "
        "UPDATE servers SET roles = 'web' WHERE id = 3");
    sql(tc.setup);
    auto client = w->backup->agentForSchedule(tc.schedule());
    if (!tc.want) {
      EXPECT_FALSE(client);
      continue;
    }
    ASSERT_TRUE(client);
    EXPECT_EQ(client->BaseURL(), tc.want->baseURL());
  }
}

}  // namespace
}  // namespace hd::test::backups
