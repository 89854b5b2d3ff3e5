// The administrators' settings routes through the assembled router: the two write rules,
// secrets and their mask, the repair markers, maintenance and update channel, the DNS,
// login-protection, whitelist and password-policy groups, the public reads (also during
// maintenance) and the role check.
#include <gtest/gtest.h>

#include <thread>

#include "fake-agent/register.hpp"
#include "integration/auth/auth_fixture.hpp"
#include "middleware/guard_settings.hpp"
#include "support/eventually.hpp"

namespace hd::test {
namespace {

using boost::json::object;
using boost::json::serialize;

// Sends requests to the settings routes and checks both the reply and the rows left in
// panel_settings. SetUp empties the tables, resets the guard caches and logs in an administrator.
// The tests then write through adm, look at raw rows through stored and seed rows with setSetting.
// The guard caches are held apart from the tables, so emptying or changing rows goes together with
// resetGuardCaches. Some case tables run against one database without clearing it, so their order
// matters.
class ServerSettingsAPI : public AuthAPITest {
 protected:
  void SetUp() override {
    AuthAPITest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check the
    // lines below would go on to use a database that may not be there.
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE users, panel_settings, login_attempts, servers RESTART IDENTITY CASCADE"));
    // Truncating the table does not touch values the guards have already cached, so a maintenance
    // flag from an earlier test could otherwise still apply here.
    middleware::resetGuardCaches();
    addUser("root@example.com", "Geheim123!", "admin");
    admin = loginToken("root@example.com", "Geheim123!");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    // Runs before the base teardown so that guard values cached in this test, such as maintenance
    // mode, are not carried into the next one.
    middleware::resetGuardCaches();
    AuthAPITest::TearDown();
  }
  Reply as(const std::string& token, const std::string& method, const std::string& path, const std::string& body = {}) {
    return call(method, path, body, bearer(token));
  }
  Reply adm(const std::string& method, const std::string& path, const std::string& body = {}) {
    return as(admin, method, path, body);
  }
  // Tells a missing row (nullopt) from a row holding an empty string. The write rules depend on
  // that difference, so callers compare the optional itself.
  std::optional<std::string> stored(const std::string& key) {
    auto r = db().first<models::PanelSetting>(db::where("key = $1", key));
    return r ? std::optional(r->Value) : std::nullopt;
  }
  std::string admin;
};

// stored × posted → stored, for the general update (as sent) and a group (empty keeps).
TEST_F(ServerSettingsAPI, WriteRules) {
  struct Case {
    std::optional<std::string> before;
    std::string posted;
    std::string general, group;
  };
  // In the third row 3600 is stored and "" is posted: the general route overwrites it with "",
  // while the DNS group keeps 3600. In the first row nothing is stored, and both routes create a
  // row holding "".
  for (const auto& [before, posted, general, group] : {
           Case{std::nullopt, "", "", ""},
           Case{std::nullopt, "7200", "7200", "7200"},
           Case{"3600", "", "", "3600"},
           Case{"3600", "60", "60", "60"},
       }) {
    SCOPED_TRACE((before ? *before : "<none>") + " <- '" + posted + "'");
    for (auto [route, want] : {std::pair{"/api/v1/admin/settings/panel", general}, {"/api/v1/admin/settings/dns", group}}) {
      // The starting state is rebuilt for both routes, because the general route's write would
      // otherwise be the "before" value of the group route.
      dropSetting("dns_default_ttl");
      if (before) setSetting("dns_default_ttl", *before);
      auto r = adm("PUT", route, serialize(object{{"dns_default_ttl", posted}}));
      ASSERT_EQ(r.status, 200) << route;
      // Compares an optional with a string, so a missing row fails even where the wanted value is
      // "".
      EXPECT_EQ(stored("dns_default_ttl"), want) << route;
    }
  }
}

TEST_F(ServerSettingsAPI, GeneralUpdateTakesOnlyItsKeys) {
  // The digits between prefix and suffix give the name the accepted shape, but at 7 + 100 + 9 =
  // 116 characters it cannot be stored. That reaches the storage error, which a rejected key would
  // not.
  std::string longNS = "dns_ns_" + std::string(100, '1') + "_hostname";
  auto r = adm("PUT", "/api/v1/admin/settings/panel",
               serialize(object{{"panel_name", "Hosting"}, {"unknown", "x"}, {"dns_ns_12_hostname", "ns12.example."},
                                {"dns_ns_a_hostname", "x"}, {"dns_ns__hostname", "x"},
                                {"schema_fixup_site_servers", "rerun"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "Panel-Einstellungen aktualisiert");
  EXPECT_EQ(stored("panel_name"), "Hosting");
  EXPECT_EQ(stored("dns_ns_12_hostname"), "ns12.example.");
  // Keys outside the accepted set are dropped without an error, and the valid keys beside them are
  // still saved. Name server keys need at least one digit and nothing else in the middle, and a
  // repair marker cannot be set from here.
  for (auto k : {"unknown", "dns_ns_a_hostname", "dns_ns__hostname", "schema_fixup_site_servers"})
    EXPECT_EQ(stored(k), std::nullopt) << k;

  r = adm("PUT", "/api/v1/admin/settings/panel", serialize(object{{longNS, "ns.example."}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "Einstellung konnte nicht gespeichert werden");

  // The parser's texts are compared by prefix: a value of the wrong type and a body that is not an
  // object share one beginning, while an empty body reports EOF.
  for (auto [body, error] : {std::pair{R"({"panel_name": 5})", std::string("json: cannot unmarshal")},
                             {"", "EOF"}, {"[]", "json: cannot unmarshal"}}) {
    r = adm("PUT", "/api/v1/admin/settings/panel", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    EXPECT_TRUE(r.data().is_null());
  }
  r = adm("PUT", "/api/v1/admin/settings/panel", "{}");
  EXPECT_EQ(r.status, 200);
  // An empty address is stored and starts nothing.
  r = adm("PUT", "/api/v1/admin/settings/panel", R"({"panel_url": ""})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored("panel_url"), "");
}

TEST_F(ServerSettingsAPI, SecretsSealedMaskedAndKeptByTheMask) {
  setSetting("schema_fixup_legacy_package_permissions", "done");
  // Seeded already sealed with the key derived from kSecret, as the route would store it, so that
  // the read below has a real secret to hide.
  setSetting("smtp_password", crypto::Encrypt(crypto::DeriveKey(kSecret), "smtp-secret").value());
  setSetting("backup_ftp_password", "");

  auto r = adm("PUT", "/api/v1/admin/settings/panel", R"({"acme_pdns_api_key": "pdns-key"})");
  ASSERT_EQ(r.status, 200);
  // Kept as ciphertext, so the next step can show that posting the mask leaves the stored value
  // exactly as it was instead of sealing the eight asterisks.
  auto sealed = stored("acme_pdns_api_key").value();
  EXPECT_NE(sealed, "pdns-key");
  EXPECT_EQ(crypto::Decrypt(crypto::DeriveKey(kSecret), sealed).value(), "pdns-key");

  r = adm("PUT", "/api/v1/admin/settings/panel", R"({"acme_pdns_api_key": "********"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(stored("acme_pdns_api_key"), sealed);

  r = adm("GET", "/api/v1/admin/settings/panel");
  ASSERT_EQ(r.status, 200);
  const auto& d = r.data().as_object();
  EXPECT_EQ(d.at("acme_pdns_api_key"), "********");
  EXPECT_EQ(d.at("smtp_password"), "********");
  // An empty secret is shown as empty and not as the mask, which lets the reader tell "not set"
  // from "set but hidden".
  EXPECT_EQ(d.at("backup_ftp_password"), "");
  EXPECT_FALSE(d.contains("schema_fixup_legacy_package_permissions"));
  // Searches the whole serialized reply, so the plain text would be found under whatever key it
  // appeared.
  EXPECT_EQ(serialize(r.body).find("smtp-secret"), std::string::npos);

  // In the general update an empty string clears a secret, and the mask is what keeps it. The
  // cleared value is stored as a plain "" and is not sealed.
  r = adm("PUT", "/api/v1/admin/settings/panel", R"({"acme_pdns_api_key": ""})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(stored("acme_pdns_api_key"), "");
  EXPECT_EQ(adm("GET", "/api/v1/admin/settings/panel").data().at("acme_pdns_api_key"), "");
}

TEST_F(ServerSettingsAPI, MaintenanceAndUpdateChannel) {
  // No rows exist yet, so these are the defaults: maintenance off and the stable channel.
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/settings/maintenance").data()), R"({"enabled":false})");
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/settings/update-channel").data()), R"({"channel":"stable"})");
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;  // or the message on success
    const char* key;
    std::optional<std::string> after;
  };
  // The rows run in order on the same storage, and "after" carries over. The refused second row
  // still expects "true" from the first, and the third turns it to "false" because a missing
  // "enabled" counts as false. Channel names are case-sensitive, so "Stable" is refused and no row
  // appears.
  for (const auto& c : {
           Case{"maintenance", R"({"enabled": true})", 200, "Wartungsmodus aktualisiert", "maintenance_mode", "true"},
           Case{"maintenance", R"({"enabled": "false"})", 400, "json: cannot unmarshal", "maintenance_mode", "true"},
           Case{"maintenance", "{}", 200, "Wartungsmodus aktualisiert", "maintenance_mode", "false"},
           Case{"update-channel", R"({"channel": "Stable"})", 400, "channel must be 'stable' or 'testing'",
                "update_channel", std::nullopt},
           Case{"update-channel", R"({"channel": ""})", 400, "Key: ", "update_channel", std::nullopt},
           Case{"update-channel", R"({"channel": "testing"})", 200, "Update-Kanal aktualisiert", "update_channel",
                "testing"},
       }) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = adm("PUT", std::string("/api/v1/admin/settings/") + c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Compared by prefix, since the decoding and validation errors go on with details after the
    // part given in the table.
    EXPECT_TRUE((c.status == 200 ? r.message() : r.error()).starts_with(c.error)) << serialize(r.body);
    EXPECT_EQ(stored(c.key), c.after);
  }
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/settings/update-channel").data()), R"({"channel":"testing"})");
  // An empty row reads the same as no row: the channel falls back to stable.
  setSetting("update_channel", "");
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/settings/update-channel").data()), R"({"channel":"stable"})");
}

TEST_F(ServerSettingsAPI, LoginProtectionAndPasswordPolicyRanges) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;  // nullptr: stored
  };
  // Both ends of the ranges are inclusive: 100 and 1440 are stored, 101 and 1441 refused. The
  // second row breaks both limits and expects the max_attempts text, so that field is checked
  // first.
  for (const auto& c : {
           Case{"login-protection", R"({"max_attempts": 0, "lockout_minutes": 15})", "max_attempts must be between 1 and 100"},
           Case{"login-protection", R"({"max_attempts": 101, "lockout_minutes": 0})", "max_attempts must be between 1 and 100"},
           Case{"login-protection", R"({"max_attempts": 5, "lockout_minutes": 1441})",
                "lockout_minutes must be between 1 and 1440"},
           Case{"login-protection", R"({"max_attempts": 100, "lockout_minutes": 1440})", nullptr},
           Case{"password-policy", R"({"min_length": 3})", "min_length must be between 4 and 128"},
           Case{"password-policy", R"({"min_length": 129})", "min_length must be between 4 and 128"},
           Case{"password-policy", R"({"min_length": 128})", nullptr},
           Case{"password-policy", R"({"min_length": 4})", nullptr},
       }) {
    SCOPED_TRACE(c.body);
    // Read through the route before and after the write, so a refusal must leave the whole group
    // unchanged, including a field that was valid in the same body.
    auto before = adm("GET", std::string("/api/v1/admin/settings/") + c.path).data();
    auto r = adm("PUT", std::string("/api/v1/admin/settings/") + c.path, c.body);
    auto after = adm("GET", std::string("/api/v1/admin/settings/") + c.path).data();
    if (c.error) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(before, after);
    } else {
      EXPECT_EQ(r.status, 200);
      auto posted = boost::json::parse(c.body).as_object();
      // Goes over the posted keys, so fields the reply adds on its own do not matter here.
      for (const auto& kv : posted) EXPECT_EQ(after.at(kv.key()), kv.value());
    }
  }
  // Requirements missing from the body are written "false".
  setSetting("password_require_special", "true");
  ASSERT_EQ(adm("PUT", "/api/v1/admin/settings/password-policy", R"({"min_length": 10})").status, 200);
  // The whole text is compared, which also fixes the order of the fields. The special-character
  // rule stored as "true" has gone back to false.
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/settings/password-policy").data()),
            R"({"min_length":10,"require_uppercase":false,"require_lowercase":false,"require_number":false,"require_special":false})");
  // Looks at the row itself, because the read would show false for a missing row as well.
  EXPECT_EQ(stored("password_require_uppercase"), "false");
}

TEST_F(ServerSettingsAPI, IPWhitelistAndDNS) {
  // The list is stored as typed: an entry that is no address is accepted and comes back unchanged.
  auto r = adm("PUT", "/api/v1/admin/settings/ip-whitelist", R"({"enabled": true, "ips": "not an address, 10.0.0.0/8"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "IP-Whitelist aktualisiert");
  // The empty list follows the group rule and keeps the stored one, so switching the whitelist off
  // does not lose its entries.
  r = adm("PUT", "/api/v1/admin/settings/ip-whitelist", R"({"enabled": false, "ips": ""})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/settings/ip-whitelist").data()),
            R"({"enabled":false,"ips":"not an address, 10.0.0.0/8"})");

  r = adm("PUT", "/api/v1/admin/settings/dns",
          R"({"dns_auto_create_zones": "false", "dns_other": "x", "dns_ns_1_hostname": "ns1.example.", "panel_name": "y"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "DNS-Einstellungen aktualisiert");
  EXPECT_EQ(stored("dns_auto_create_zones"), "false");
  EXPECT_EQ(stored("dns_other"), std::nullopt);
  // panel_name is a valid key of the general route, but the DNS group takes its own keys and
  // leaves this one unwritten.
  EXPECT_EQ(stored("panel_name"), std::nullopt);
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/settings/dns").data()),
            R"({"dns_auto_create_zones":"false","dns_ns_1_hostname":"ns1.example."})");

  // With an agent its settings appear beside the stored rows; a failing agent is left out.
  auto agent = fake::FakeAgent::start({.token = "dns-token"}).value();
  ASSERT_TRUE(fake::registerServer(db(), *agent, crypto::DeriveKey(kSecret)));
  auto d = adm("GET", "/api/v1/admin/settings/dns").data().as_object();
  EXPECT_EQ(d.at("agent_pdns_version"), "4.7.3");
  EXPECT_EQ(d.at("dns_auto_create_zones"), "false");
  agent->script("GET", "/api/v1/dns/settings", fake::Reply::error(500, "pdns down"));
  d = adm("GET", "/api/v1/admin/settings/dns").data().as_object();
  EXPECT_FALSE(d.contains("agent_pdns_version"));
  // The two stored rows are all that is left, so no other agent field remains either.
  EXPECT_EQ(d.size(), 2u);

  // A saved panel address reconfigures the panel host in the background, without a
  // certificate while no ACME address is known.
  ASSERT_EQ(adm("PUT", "/api/v1/admin/settings/panel", R"({"panel_url": "https://panel.example.net:8443/"})").status,
            200);
  // The PUT answers before the background work has called the agent, so the request has to be
  // waited for.
  eventually([&] { return !agent->requests("POST", "/api/v1/system/panel-nginx").empty(); });
  auto nginx = agent->requests("POST", "/api/v1/system/panel-nginx");
  ASSERT_EQ(nginx.size(), 1u);
  // Scheme, port 8443 and the trailing slash are gone: the agent gets the bare host name.
  EXPECT_EQ(serialize(nginx[0].json()), R"({"hostname":"panel.example.net"})");
  EXPECT_TRUE(agent->requests("POST", "/api/v1/ssl/obtain").empty());
  agent->stop();
}

TEST_F(ServerSettingsAPI, PublicReadsAnswerDuringMaintenance) {
  EXPECT_EQ(serialize(call("GET", "/api/v1/auth/default-locale").data()), R"({"locale":"de"})");
  setSetting("default_locale", "");
  EXPECT_EQ(serialize(call("GET", "/api/v1/auth/default-locale").data()), R"({"locale":"de"})");
  setSetting("default_locale", "fr");
  setSetting("maintenance_mode", "true");
  // The row was written directly, so the cached guard state has to be dropped before the next
  // request can see maintenance mode.
  middleware::resetGuardCaches();
  auto r = call("GET", "/api/v1/auth/default-locale");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(serialize(r.data()), R"({"locale":"fr"})");
  r = call("GET", "/api/v1/auth/password-policy");
  EXPECT_EQ(r.status, 200);
  // No policy row is stored, so 8 is the default minimum length.
  EXPECT_EQ(r.data().at("min_length"), 8);
}

TEST_F(ServerSettingsAPI, ResellersAreRefusedEveryAdministratorRoute) {
  addUser("res@example.com", "Geheim123!", "reseller");
  auto token = loginToken("res@example.com", "Geheim123!");
  // Each entry is "METHOD path" and is split at its first space. The same body goes to all routes,
  // even where it would not be valid, such as update-channel: the 403 shows that the role is
  // checked before the body.
  for (auto route : {"GET panel", "PUT panel", "GET maintenance", "PUT maintenance", "GET update-channel",
                     "PUT update-channel", "GET dns", "PUT dns", "GET login-protection", "PUT login-protection",
                     "GET ip-whitelist", "PUT ip-whitelist", "GET password-policy", "PUT password-policy"}) {
    std::string s(route);
    auto space = s.find(' ');
    auto r = as(token, s.substr(0, space), "/api/v1/admin/settings/" + s.substr(space + 1), R"({"enabled": true})");
    EXPECT_EQ(r.status, 403) << route;
  }
  for (auto route : {"GET settings", "PUT settings", "GET templates", "PUT templates/1", "POST templates/1/reset",
                     "POST test", "GET log", "GET smtp", "PUT smtp"}) {
    std::string s(route);
    auto space = s.find(' ');
    EXPECT_EQ(as(token, s.substr(0, space), "/api/v1/admin/notifications/" + s.substr(space + 1), "{}").status, 403)
        << route;
  }
  // The body sent to "PUT maintenance" was a valid one, so the missing row shows that the refusal
  // came before the write.
  EXPECT_EQ(stored("maintenance_mode"), std::nullopt);
}

}  // namespace
}  // namespace hd::test
