// Hosting packages through the route table: creation and update as case tables, the
// reseller's view and its plan, deletion and the administrator's list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "models/accounts.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;
using Fields = std::vector<std::pair<std::string, json::value>>;

// Catches the log lines about packages while a test runs, so the cases can check what was logged
// as well as what was answered and stored. GoogleTest builds a new fixture object for each test,
// so no captured line carries over.
class Packages : public CustomersTest {
 protected:
  // The base set-up runs first and the sink goes in afterwards, so the captured lines start with
  // what the test itself causes.
  void SetUp() override {
    CustomersTest::SetUp();
    // The sink parses each log line as a JSON object and reads its msg; a line that is not JSON,
    // or has no msg text, throws here. Lines whose msg lacks "package" are dropped, which keeps
    // the index and order checks below independent of other logging.
    log::setSink([this](std::string_view l) {
      auto v = json::parse(l);
      if (std::string_view(v.at("msg").as_string()).find("package") != std::string_view::npos)
        logged.push_back(v.as_object());
    });
  }
  // The sink holds a pointer to this fixture, so it is cleared before the base tears down and the
  // object goes away.
  void TearDown() override {
    log::setSink({});
    CustomersTest::TearDown();
  }
  // Meant for answers that carry an object with an id: on a null data the lookup throws. Check the
  // status first where a refusal is possible.
  std::uint64_t dataID(const Answer& a) { return a.data().at("id").to_number<std::uint64_t>(); }
  // "msg name" of each package line.
  std::vector<std::string> loggedNames() {
    std::vector<std::string> out;
    // Keeps the order of logging. Each captured line needs a text under "name", or the lookup
    // throws.
    for (const auto& l : logged) out.push_back(fmt::format("{} {}", std::string_view(l.at("msg").as_string()),
                                                           std::string_view(l.at("name").as_string())));
    return out;
  }
  std::vector<json::object> logged;
};

// One row of the creation and update tables: the request body goes out unchanged as text, so
// broken JSON and an empty body can be cases too.
struct PackageCase {
  std::string body;
  int status;
  // The text "<null>" stands for an answer without an error, and success rows expect exactly that.
  std::string error;  // "*": any text
  std::string message;
  // Left empty in refused cases, where the loops stop before reading it.
  Fields stored;      // checked in the answer and in the row
};

void expectAnswer(const Answer& a, const PackageCase& tc) {
  EXPECT_EQ(a.status, tc.status) << a.raw;
  // ASSERT leaves only this helper, not the calling test. A caller that goes on to read the body
  // must therefore check for an object again, as Create does.
  ASSERT_TRUE(a.body.is_object()) << "not a JSON object: " << a.raw;
  // With "*" the row demands that some error is given but does not pin its wording, which suits
  // the cases where the body cannot be decoded.
  if (tc.error == "*") EXPECT_NE(a.error(), "<null>");
  else EXPECT_EQ(a.error(), tc.error);
  EXPECT_EQ(a.message(), tc.message);
}

// The cases share one database and run in order, so every accepted name has to be different from
// the earlier ones.
TEST_F(Packages, Create) {
  auto token = admin().token;
  // The 409 case near the end of the table needs this package to exist, so a failure here ends the
  // test.
  ASSERT_EQ(callAs(token, "POST", "/api/v1/admin/packages", R"({"name": "taken"})").status, 201);
  const std::string bad = "Ungültige Anfrage";
  // Left out, null, empty and zero are tried separately because they need not mean the same. A
  // zero max_mailbox_quota_mb becomes the default 512, while a zero max_traffic_gb stays 0.
  // php_workers is raised to at least 1: 0 and -3 are both stored as 1, and 8 stays 8. An empty
  // name is refused just like a missing one.
  const PackageCase cases[] = {
      {R"({"name": "only"})", 201, "<null>", "Paket erstellt",
       {{"owner_type", "admin"}, {"owner_id", nullptr}, {"php_workers", 1}, {"perm_manage_dns", true},
        {"ssh_access", false}, {"max_sites", 0}, {"max_mailbox_quota_mb", 512}, {"disk_alert_pct", 80},
        {"default_tasks_max", 512}, {"default_php_version", "8.4"}, {"allowed_php_versions", "8.1,8.2,8.3,8.4"},
        {"suspended_site_status", "disabled"}, {"overuse_policy", "block"}, {"extension_permissions", "{}"},
        {"mail_enabled", true}, {"backup_enabled", false}}},
      {R"({"name": "noDNS", "perm_manage_dns": false, "ssh_access": true, "max_sites": 3})", 201, "<null>",
       "Paket erstellt", {{"perm_manage_dns", false}, {"ssh_access", true}, {"max_sites", 3}}},
      {R"({"name": "texts", "default_php_version": "", "allowed_php_versions": "", "suspended_site_status": "",
           "overuse_policy": "", "owner_type": "", "extension_permissions": ""})",
       201, "<null>", "Paket erstellt",
       {{"default_php_version", "8.4"}, {"allowed_php_versions", "8.1,8.2,8.3,8.4"},
        {"suspended_site_status", "disabled"}, {"overuse_policy", "block"}, {"owner_type", "admin"},
        {"extension_permissions", "{}"}}},
      {R"({"name": "zeros", "max_mailbox_quota_mb": 0, "disk_alert_pct": 0, "default_tasks_max": 0,
           "max_traffic_gb": 0})",
       201, "<null>", "Paket erstellt",
       {{"max_mailbox_quota_mb", 512}, {"disk_alert_pct", 80}, {"default_tasks_max", 512}, {"max_traffic_gb", 0}}},
      {R"({"name": "w0", "php_workers": 0})", 201, "<null>", "Paket erstellt", {{"php_workers", 1}}},
      {R"({"name": "w-3", "php_workers": -3})", 201, "<null>", "Paket erstellt", {{"php_workers", 1}}},
      {R"({"name": "w8", "php_workers": 8})", 201, "<null>", "Paket erstellt", {{"php_workers", 8}}},
      {R"({"name": "nulls", "max_sites": null, "perm_manage_dns": null, "overuse_policy": null})", 201, "<null>",
       "Paket erstellt", {{"max_sites", 0}, {"perm_manage_dns", true}, {"overuse_policy", "block"}}},
      {R"({"name": "ext", "extension_permissions": "{\"perm_ai_assistant\": true}"})", 201, "<null>",
       "Paket erstellt", {{"extension_permissions", R"({"perm_ai_assistant": true})"}}},
      {R"({"name": "owned", "owner_type": "reseller", "owner_id": 42})", 201, "<null>", "Paket erstellt",
       {{"owner_type", "reseller"}, {"owner_id", 42}}},
      {R"({"name": "flag as text", "perm_manage_dns": "no"})", 400, "*", bad, {}},
      {R"({"name": "fraction", "max_sites": 1.5})", 400, "*", bad, {}},
      {R"({"name": "ext object", "extension_permissions": {"perm_a": true}})", 400, "*", bad, {}},
      {R"({"name": 7})", 400, "*", bad, {}},
      {R"([{"name": "list"}])", 400, "*", bad, {}},
      {"not json", 400, "*", bad, {}},
      {"", 400, "*", bad, {}},
      {R"({"name": ""})", 400, "name required", "Name ist erforderlich", {}},
      {R"({"max_sites": 1})", 400, "name required", "Name ist erforderlich", {}},
      {R"({"name": "taken"})", 409, "name already in use", "Ein Paket mit diesem Namen existiert bereits", {}},
      // The column holds JSON: such a text fails at the insert.
      {R"({"name": "bad ext", "extension_permissions": "not json"})", 500, "internal server error", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto a = callAs(token, "POST", "/api/v1/admin/packages", tc.body);
    expectAnswer(a, tc);
    if (tc.status != 201) {
      // expectAnswer has already reported a body that is not an object; this guard keeps the test
      // from reading data out of it and lets the remaining cases run.
      if (a.body.is_object()) {
        EXPECT_TRUE(a.data().is_null());
      }
      continue;
    }
    // The row is read back by the id from the answer, so each expected field is checked twice: in
    // what the client was told and in what was really saved.
    auto row = storedPackage(dataID(a));
    for (const auto& [k, v] : tc.stored) {
      expectField(a.data().as_object(), k, v);
      expectField(row, k, v);
    }
  }
  // Refusals must leave nothing behind. The names cover both a body that is refused while decoding
  // and one that fails only at the insert.
  auto names = db().count<models::Package>(db::where("name IN ('bad ext', 'flag as text', 'fraction')"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, 0);
  // Calling back() on an empty vector is undefined, hence the ASSERT. The checks below read the
  // newest captured line, so the "bad ext" case has to stay the last one in the table that logs
  // about a package.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().at("msg"), "failed to create package");
  EXPECT_EQ(logged.back().at("level"), "ERROR");
  EXPECT_EQ(logged.back().at("name"), "bad ext");
  EXPECT_TRUE(logged.back().contains("error"));
}

// Each case edits a package of its own, so a rename or a changed flag in one case cannot influence
// the next.
TEST_F(Packages, Update) {
  auto token = admin().token;
  // Written straight to the database; it is the name that the 409 case collides with.
  quota::addPackage(db(), [](models::Package& p) { p.Name = "taken"; });
  const std::string bad = "Ungültige Anfrage";
  // Starting value of every edited package. perm_x shows what happened to it: still there after a
  // merge or an ignored value, gone after a replacement.
  const char* const stored = R"({"perm_x": true})";
  // A field left out keeps its value, but null resets max_sites to 0 and default_php_version to
  // empty. An unknown top-level flag is merged into the extension permissions if it is a boolean;
  // "yes" and 1 are ignored. Sending extension_permissions replaces the whole set and drops
  // entries that are not booleans, so {"perm_a": true, "perm_n": 5} leaves only perm_a. Text that
  // is not JSON becomes {} here, where creation fails with 500. Owner fields in the body have no
  // effect.
  const PackageCase cases[] = {
      {"{}", 200, "<null>", "Paket aktualisiert",
       {{"max_sites", 7}, {"php_workers", 4}, {"max_mailbox_quota_mb", 1024}, {"perm_manage_dns", true},
        {"default_php_version", "8.3"}, {"extension_permissions", stored}}},
      {R"({"name": "", "max_domains": 2})", 200, "<null>", "Paket aktualisiert", {{"max_domains", 2}, {"max_sites", 7}}},
      {R"({"name": "renamed"})", 200, "<null>", "Paket aktualisiert", {{"name", "renamed"}, {"max_sites", 7}}},
      {R"({"max_sites": null, "default_php_version": null})", 200, "<null>", "Paket aktualisiert",
       {{"max_sites", 0}, {"default_php_version", ""}}},
      // Stored as given on update, unlike on creation.
      {R"({"max_mailbox_quota_mb": 0, "disk_alert_pct": 0, "default_tasks_max": 0, "overuse_policy": ""})", 200,
       "<null>", "Paket aktualisiert",
       {{"max_mailbox_quota_mb", 0}, {"disk_alert_pct", 0}, {"default_tasks_max", 0}, {"overuse_policy", ""}}},
      {R"({"php_workers": 0})", 200, "<null>", "Paket aktualisiert", {{"php_workers", 1}}},
      {R"({"php_workers": -3})", 200, "<null>", "Paket aktualisiert", {{"php_workers", 1}}},
      {R"({"perm_manage_dns": false, "ssh_access": true})", 200, "<null>", "Paket aktualisiert",
       {{"perm_manage_dns", false}, {"ssh_access", true}}},
      {R"({"perm_manage_dns": null})", 200, "<null>", "Paket aktualisiert", {{"perm_manage_dns", true}}},
      {R"({"perm_ai_assistant": true})", 200, "<null>", "Paket aktualisiert",
       {{"extension_permissions", R"({"perm_ai_assistant": true, "perm_x": true})"}, {"max_sites", 7}}},
      {R"({"perm_other": "yes", "perm_n": 1})", 200, "<null>", "Paket aktualisiert", {{"extension_permissions", stored}}},
      {R"({"extension_permissions": {"perm_a": true, "perm_n": 5}})", 200, "<null>", "Paket aktualisiert",
       {{"extension_permissions", R"({"perm_a": true})"}}},
      {R"({"extension_permissions": "{\"perm_b\": false}"})", 200, "<null>", "Paket aktualisiert",
       {{"extension_permissions", R"({"perm_b": false})"}}},
      {R"({"extension_permissions": ""})", 200, "<null>", "Paket aktualisiert", {{"extension_permissions", "{}"}}},
      {R"({"extension_permissions": "not json"})", 200, "<null>", "Paket aktualisiert",
       {{"extension_permissions", "{}"}}},
      {R"({"extension_permissions": null})", 200, "<null>", "Paket aktualisiert", {{"extension_permissions", stored}}},
      // A fixed flag never lives among the extension permissions.
      {R"({"extension_permissions": {"perm_manage_dns": false, "perm_z": true}})", 200, "<null>",
       "Paket aktualisiert", {{"extension_permissions", R"({"perm_z": true})"}, {"perm_manage_dns", true}}},
      {R"({"owner_type": "reseller", "owner_id": 9})", 200, "<null>", "Paket aktualisiert",
       {{"owner_type", "admin"}, {"owner_id", nullptr}}},
      {R"({"perm_manage_dns": "no"})", 400, "*", bad, {}},
      {R"({"extension_permissions": 5})", 400, "*", bad, {}},
      {R"({"max_sites": "7"})", 400, "*", bad, {}},
      {"not json", 400, "*", bad, {}},
      {R"({"name": "taken"})", 409, "name already in use", "Ein Paket mit diesem Namen existiert bereits", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The values differ from the creation defaults, for example 7 sites instead of 0 and PHP 8.3
    // instead of 8.4. A field that wrongly fell back to its default would show up.
    auto id = quota::addPackage(db(), [&](models::Package& p) {
      p.MaxSites = 7;
      p.PHPWorkers = 4;
      p.MaxMailboxQuotaMB = 1024;
      p.DefaultPHPVersion = "8.3";
      p.ExtensionPermissions = stored;
    });
    // Taken before the request, so a refused update can be compared over the whole row and not
    // just over the field it tried to change.
    auto before = storedPackage(id);
    auto a = callAs(token, "PUT", fmt::format("/api/v1/admin/packages/{}", id), tc.body);
    expectAnswer(a, tc);
    auto row = storedPackage(id);
    if (tc.status != 200) {
      EXPECT_EQ(row, before);
      continue;
    }
    for (const auto& [k, v] : tc.stored) {
      expectField(a.data().as_object(), k, v);
      expectField(row, k, v);
    }
  }

  auto missing = callAs(token, "PUT", "/api/v1/admin/packages/999999", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "not found");
  EXPECT_EQ(missing.message(), "Paket nicht gefunden");
  // This is the largest unsigned 64-bit number, 2^64 - 1, and lies beyond the signed 64-bit range.
  // It still counts as a well-formed id, so the answer is 404 and neither 400 nor a server error.
  EXPECT_EQ(callAs(token, "PUT", "/api/v1/admin/packages/18446744073709551615", "{}").status, 404);
  auto notNumber = callAs(token, "PUT", "/api/v1/admin/packages/abc", "{}");
  EXPECT_EQ(notNumber.status, 400);
  EXPECT_EQ(notNumber.error(), "invalid id");
}

// Administrator packages are readable but fixed for a reseller, its own can be changed, and those
// of another reseller are hidden.
TEST_F(Packages, ResellerSeesAdminPackagesFirstAndEditsOnlyItsOwn) {
  auto a = reseller();
  auto b = reseller();
  auto early = quota::addPackage(db(), [](models::Package& p) { p.Name = "admin early"; });
  // Belongs to the second reseller. It must be missing from the first one's list and look
  // nonexistent to its edits.
  auto ownB = quota::addPackage(db(), [&](models::Package& p) {
    p.OwnerType = "reseller";
    p.OwnerID = b.id;
  });
  // The body claims an administrator's package; the route has to ignore that and enter the calling
  // reseller as owner.
  auto made = callAs(a.token, "POST", "/api/v1/reseller/packages", R"({"name": "mine", "owner_type": "admin"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  auto ownA = dataID(made);
  expectField(made.data().as_object(), "owner_type", "reseller");
  expectField(made.data().as_object(), "owner_id", a.id);
  // Created after the reseller's own package on purpose. Creation order would put it last, so
  // finding it before ownA in the list proves that administrator packages are sorted to the front.
  auto late = quota::addPackage(db(), [](models::Package& p) { p.Name = "admin late"; });

  auto list = callAs(a.token, "GET", "/api/v1/reseller/packages");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.message(), "OK");
  std::vector<std::uint64_t> ids;
  for (const auto& p : list.data().as_array()) {
    ids.push_back(p.at("id").to_number<std::uint64_t>());
    // The count of subscriptions belongs to the administrator's list only; DeleteListAndAudit
    // reads it there.
    EXPECT_FALSE(p.as_object().contains("subscription_count"));
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{early, late, ownA}));

  // An administrator's package answers 403, since the reseller can see it anyway. Another
  // reseller's package gives the same 404 as the unused id 999999, so the answer does not reveal
  // that it exists.
  struct Case {
    std::string method;
    std::uint64_t id;
    int status;
    std::string error, message;
  } cases[] = {
      {"PUT", early, 403, "readonly", "Admin-Pakete können nicht bearbeitet werden"},
      {"DELETE", early, 403, "readonly", "Admin-Pakete können nicht gelöscht werden"},
      {"PUT", ownB, 404, "not found", "Paket nicht gefunden"},
      {"DELETE", ownB, 404, "not found", "Paket nicht gefunden"},
      {"PUT", 999999, 404, "not found", "Paket nicht gefunden"},
      {"PUT", ownA, 200, "<null>", "Paket aktualisiert"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.method, tc.id));
    // DELETE gets the same body as PUT. The 2 differs from the stored 0, which makes any write
    // visible in the rows checked after the loop.
    auto r = callAs(a.token, tc.method, fmt::format("/api/v1/reseller/packages/{}", tc.id), R"({"max_sites": 2})");
    EXPECT_EQ(r.status, tc.status) << r.raw;
    EXPECT_EQ(r.error(), tc.error);
    EXPECT_EQ(r.message(), tc.message);
  }
  // Reading these rows shows that the refused PUT changed nothing and also that the refused DELETE
  // left the package in place.
  EXPECT_EQ(storedPackage(early).at("max_sites"), 0);
  EXPECT_EQ(storedPackage(ownB).at("max_sites"), 0);
  EXPECT_EQ(storedPackage(ownA).at("max_sites"), 2);

  // A reseller login without its reseller record.
  auto orphan = tokenFor(addUser("reseller"));
  // The missing record is reported with the same error on each route, but the list answers 404
  // while creation answers 403.
  auto noList = callAs(orphan, "GET", "/api/v1/reseller/packages");
  EXPECT_EQ(noList.status, 404);
  EXPECT_EQ(noList.error(), "reseller not found");
  auto noCreate = callAs(orphan, "POST", "/api/v1/reseller/packages", R"({"name": "orphan"})");
  EXPECT_EQ(noCreate.status, 403);
  EXPECT_EQ(noCreate.error(), "reseller not found");
  EXPECT_EQ(noCreate.message(), "");
  EXPECT_EQ(callAs(orphan, "PUT", fmt::format("/api/v1/reseller/packages/{}", ownA), "{}").error(),
            "reseller not found");

  // Names are unique across owners.
  auto clash = callAs(a.token, "POST", "/api/v1/reseller/packages", R"({"name": "admin early"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.error(), "name already in use");
}

// Numbers a package hands to its sites on the agent: within the agent's 32-bit fields and
// their meaning, on the reseller's and the administrator's routes alike.
TEST_F(Packages, NumbersTheAgentReceivesStayInTheirRange) {
  // Without a plan no plan rule can refuse the request, so a 400 comes from the number alone.
  auto r = reseller(std::nullopt);
  auto adminToken = admin().token;
  // One package takes all the administrator's updates in the loop, while the reseller's route
  // creates a new one for each accepted case.
  const auto stored = callAs(adminToken, "POST", "/api/v1/admin/packages", R"({"name": "bounds"})");
  ASSERT_EQ(stored.status, 201) << stored.raw;
  const auto path = fmt::format("/api/v1/admin/packages/{}", dataID(stored));
  struct Case {
    const char* key;
    std::int64_t value;
    // The status is that of the creation; an accepted update answers 200 instead of 201.
    // 2147483648 is one above the signed 32-bit maximum 2147483647, and 4294967295 would turn into
    // -1 in such a field. php_workers has a tighter limit: 1000 passes and 1001 does not.
    int status;  // 400 with "invalid <key>", or 201/200
  } cases[] = {
      {"php_workers", 2147483648LL, 400},
      {"php_workers", 4294967295LL, 400},
      {"php_workers", 1001, 400},
      {"bandwidth_limit_mbps", -5, 400},
      {"bandwidth_limit_mbps", 2147483648LL, 400},
      {"default_cpu_quota_percent", -1, 400},
      {"default_memory_max_mb", 2147483648LL, 400},
      {"default_tasks_max", -2, 400},
      // Controls: both ends.
      {"php_workers", 1000, 201},
      {"php_workers", 0, 201},
      {"bandwidth_limit_mbps", 0, 201},
      {"bandwidth_limit_mbps", 10000, 201},
      {"default_memory_max_mb", 2147483647LL, 201},
  };
  // Numbers the names n0, n1 and so on, since names are unique and a repeat would answer 409.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{}={}", tc.key, tc.value));
    json::object body{{"name", fmt::format("n{}", n++)}, {tc.key, tc.value}};
    auto made = callAs(r.token, "POST", "/api/v1/reseller/packages", json::serialize(body));
    // The update must go out without the name. The reseller's new package has just taken it, so an
    // accepted value would otherwise end in a name conflict.
    body.erase("name");
    auto changed = callAs(adminToken, "PUT", path, json::serialize(body));
    EXPECT_EQ(made.status, tc.status) << made.raw;
    EXPECT_EQ(changed.status, tc.status == 201 ? 200 : 400) << changed.raw;
    if (tc.status == 400) {
      EXPECT_EQ(made.error(), fmt::format("invalid {}", tc.key));
      EXPECT_EQ(changed.error(), fmt::format("invalid {}", tc.key));
    }
  }
}

// A reseller's plan decides whether it may create packages at all and which flags they may switch
// on.
TEST_F(Packages, ResellerPlanBoundsItsPackages) {
  // Stores a plan with the given changes and returns its id, which the cases pass to reseller().
  auto plan = [&](std::function<void(models::ResellerPlan&)> edit) { return quota::addPlan(db(), std::move(edit)); };
  auto closed = plan([](models::ResellerPlan& p) { p.CanCreatePlans = false; });
  auto noDNS = plan([](models::ResellerPlan& p) { p.AllowDNS = false; });
  auto defaults = plan([](models::ResellerPlan&) {});  // allow_ssh, allow_cgi, ... false
  auto open = plan([](models::ResellerPlan& p) {
    p.AllowSSH = p.AllowCGI = p.AllowSpamFilter = p.AllowWebStats = true;
  });
  auto gone = plan([](models::ResellerPlan&) {});
  // The reseller is created while its plan still exists, and the plan is then deleted underneath
  // it. Further down its request for SSH succeeds, as it does for a reseller without a plan.
  auto goneReseller = reseller(gone);
  ASSERT_TRUE(db().remove<models::ResellerPlan>(gone));

  const std::string dnsViolation = "Dein Reseller-Plan erlaubt kein(e) DNS-Verwaltung";
  // The closed plan answers not_allowed even though c1 also asks for SSH, so that check comes
  // first. c4 never mentions DNS, yet it is refused because the flag is on by default; c5 passes
  // by switching it off. c6 breaks two rules, DNS by default and SSH by request, and only DNS is
  // reported.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> plan;
    std::string body;
    int status;
    std::string error, message;
  } cases[] = {
      {"closed plan refuses before flags", closed, R"({"name": "c1", "ssh_access": true})", 403, "not_allowed",
       "Dein Plan erlaubt keine eigenen Pakete"},
      {"ssh forbidden", defaults, R"({"name": "c2", "ssh_access": true})", 403, "plan_violation",
       "Dein Reseller-Plan erlaubt kein(e) SSH-Zugang"},
      {"ssh allowed", open, R"({"name": "c3", "ssh_access": true, "cgi_enabled": true})", 201, "<null>",
       "Paket erstellt"},
      {"dns left out counts as its default", noDNS, R"({"name": "c4"})", 403, "plan_violation", dnsViolation},
      {"dns switched off", noDNS, R"({"name": "c5", "perm_manage_dns": false})", 201, "<null>", "Paket erstellt"},
      {"first violation in table order", noDNS, R"({"name": "c6", "ssh_access": true})", 403, "plan_violation",
       dnsViolation},
      {"no plan", std::nullopt, R"({"name": "c7", "ssh_access": true, "perm_access_web_stats": true})", 201,
       "<null>", "Paket erstellt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case has a new reseller with the plan under test. The package names differ as well,
    // because they must be unique across owners.
    auto r = reseller(tc.plan);
    auto a = callAs(r.token, "POST", "/api/v1/reseller/packages", tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.error(), tc.error);
    EXPECT_EQ(a.message(), tc.message);
  }
  EXPECT_EQ(callAs(goneReseller.token, "POST", "/api/v1/reseller/packages", R"({"name": "c8", "ssh_access": true})")
                .status,
            201);

  // Packages made before the plan closed stay editable and deletable by their owner.
  auto owner = reseller(open);
  auto made = callAs(owner.token, "POST", "/api/v1/reseller/packages", R"({"name": "sshpkg", "ssh_access": true})");
  ASSERT_EQ(made.status, 201) << made.raw;
  auto id = dataID(made);
  // Swaps the plan in the database while the package with SSH already exists. The rename that
  // follows shows that a closed plan blocks creation but not editing.
  ASSERT_TRUE(db().updateFields<models::Reseller>(owner.id, {{"reseller_plan_id", closed}}));
  auto path = fmt::format("/api/v1/reseller/packages/{}", id);
  auto rename = callAs(owner.token, "PUT", path, R"({"name": "sshpkg2"})");
  EXPECT_EQ(rename.status, 200) << rename.raw;
  EXPECT_EQ(storedPackage(id).at("ssh_access"), true);  // kept, though the plan no longer allows it
  // The owner's plan bounds the package whoever edits it; only requested flags count.
  ASSERT_TRUE(db().updateFields<models::Reseller>(owner.id, {{"reseller_plan_id", defaults}}));
  auto adminToken = admin().token;
  // The package already has SSH, but naming the flag in the request counts as asking for it. The
  // owner's plan therefore refuses it, even for an administrator.
  auto byAdmin = callAs(adminToken, "PUT", fmt::format("/api/v1/admin/packages/{}", id), R"({"ssh_access": true})");
  EXPECT_EQ(byAdmin.status, 403) << byAdmin.raw;
  EXPECT_EQ(byAdmin.error(), "plan_violation");
  EXPECT_EQ(byAdmin.message(), "Dein Reseller-Plan erlaubt kein(e) SSH-Zugang");
  // Switching a forbidden flag off is no violation, so a package can be brought back within its
  // plan.
  auto off = callAs(adminToken, "PUT", fmt::format("/api/v1/admin/packages/{}", id), R"({"ssh_access": false})");
  EXPECT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(callAs(owner.token, "DELETE", path).status, 200);
}

TEST_F(Packages, DeleteListAndAudit) {
  auto token = admin().token;
  auto made = callAs(token, "POST", "/api/v1/admin/packages", R"({"name": "used"})");
  ASSERT_EQ(made.status, 201);
  auto used = dataID(made);
  auto free = dataID(callAs(token, "POST", "/api/v1/admin/packages", R"({"name": "free"})"));
  auto customer = quota::addCustomer(db());
  // Neither subscription is active, yet both count: the list shows 2 and the deletion is refused.
  quota::addSubscription(db(), customer, used, "suspended");
  quota::addSubscription(db(), customer, used, "expired");

  auto list = callAs(token, "GET", "/api/v1/admin/packages");
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& items = list.data().as_array();
  // Expects exactly the two packages made above, in the order of their creation, so the test needs
  // a database without other packages.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("id").to_number<std::uint64_t>(), used);
  EXPECT_EQ(items[0].at("subscription_count"), 2);
  EXPECT_EQ(items[1].at("subscription_count"), 0);

  auto inUse = callAs(token, "DELETE", fmt::format("/api/v1/admin/packages/{}", used));
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(inUse.error(), "package_in_use");
  EXPECT_EQ(inUse.message(), "Paket wird noch von Subscriptions verwendet und kann nicht gelöscht werden");
  // The rename comes before the deletion so that the log and the audit entries of the deletion
  // must carry the current name, free2, and not the original one.
  auto update = callAs(token, "PUT", fmt::format("/api/v1/admin/packages/{}", free), R"({"name": "free2"})");
  ASSERT_EQ(update.status, 200);
  auto del = callAs(token, "DELETE", fmt::format("/api/v1/admin/packages/{}", free));
  EXPECT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.message(), "Paket gelöscht");
  EXPECT_EQ(del.error(), "<null>");
  EXPECT_TRUE(del.data().is_null());
  EXPECT_FALSE(db().find<models::Package>(free));
  // A second deletion finds nothing and answers 404; it must not add a log line or an audit entry
  // either.
  EXPECT_EQ(callAs(token, "DELETE", fmt::format("/api/v1/admin/packages/{}", free)).status, 404);

  // Compares the complete list of captured lines. The refused deletion, the repeated one and the
  // listing therefore must not log anything about a package.
  EXPECT_EQ(loggedNames(), (std::vector<std::string>{"package created used", "package created free",
                                                      "package updated free2", "package deleted free2"}));
  EXPECT_EQ(logged[2].at("package_id"), free);

  // Sorted by id because the comparison below depends on the order of the entries.
  auto audit = db().list<models::AuditLog>(db::where("resource_type = $1", "package").orderBy("id"));
  ASSERT_TRUE(audit);
  std::vector<std::string> seen;
  for (const auto& e : *audit) seen.push_back(fmt::format("{} {} {}", e.Action, e.ResourceID, e.ResourceName));
  // The audit trail holds the same successful changes as the log, each with the package id, and
  // nothing for the refused attempts.
  EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("create {} used", used), fmt::format("create {} free", free),
                                            fmt::format("update {} free2", free),
                                            fmt::format("delete {} free2", free)}));
}

}  // namespace
}  // namespace hd::test::customers
