// Import sessions through the router: the creation's refusals, the analysis of a scripted SSH
// source (port as number or text, a refusing source), Enhance sources over SSH and the API,
// the items and totals, nothing in clear text stored or answered; list, read and delete.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "core/crypto.hpp"
#include "handlers/import/session_items.hpp"
#include "integration/handlers/import/import_fixture.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"
#include "support/plesk_source.hpp"
#include "support/ssh_server.hpp"

namespace hd::test::importer {
namespace {

namespace json = boost::json;


// Each body fails at a different check and the answer must carry that check's text alone. The row
// count comes once, after the loop, so a row stored by any of the cases would show.
TEST_F(ImportTest, CreateRefusesIncompleteBodiesAndStoresNothing) {
  struct Case {
    const char* body;
    std::string error;
  };
  // Each body gets far enough to meet its own check. The Plesk row has a host but no user and the
  // cPanel row a user but no host, so either gap is enough. The API row lacks only org_id, and the
  // ftp row has host and user, leaving only its type to refuse. In the last row the numeric port
  // passes and the error names default_server_id.
  const std::vector<Case> cases = {
      {R"({})", "Key: 'createSessionRequest.Type' Error:Field validation for 'Type' failed on the 'required' tag"},
      {R"({"type": "plesk_ssh", "host": "src.example"})", "host and user required for SSH mode"},
      {R"({"type": "cpanel_ssh", "user": "root"})", "host and user required for cPanel SSH mode"},
      {R"({"type": "enhance_ssh"})", "host and user required for Enhance SSH mode"},
      {R"({"type": "enhance_api", "panel_url": "https://e.example", "api_token": "t"})",
       "panel_url, api_token, and org_id required for Enhance API mode"},
      {R"({"type": "ftp", "host": "h", "user": "u"})",
       "type must be plesk_ssh, cpanel_ssh, enhance_ssh, or enhance_api"},
      {R"({"type": "plesk_ssh", "host": "h", "user": "u", "private_key_b64": "not base64!"})",
       "invalid base64 for private_key_b64"},
      {R"({"type": "plesk_ssh", "host": "h", "user": "u", "port": 22, "default_server_id": "x"})",
       "json: cannot unmarshal string into field createSessionRequest.default_server_id of type uint64"},
  };
  for (const auto& tc : cases) {
    auto a = admin("POST", "/sessions", tc.body);
    EXPECT_EQ(a.status, 400) << tc.body << " " << a.raw;
    EXPECT_EQ(a.error(), tc.error) << tc.body;
    // A refusal carries neither data nor a message, only the error.
    EXPECT_TRUE(a.data().is_null());
    EXPECT_EQ(a.message(), "");
  }
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM import_sessions"), 0);
}

// Both kinds of Enhance source are held to one set of expectations, whatever the way they were
// read. Only the type, the source host and the plan's Source may differ between the cases.
TEST_F(ImportEnhanceTest, EnhanceSourcesBecomeSessionsOfTheCommonPlan) {
  struct Case {
    std::string type;
    std::string body;
    std::string sourceHost;
    std::string source;  // of the stored plan
  };
  // The source host of an SSH session is the bare host, that of an API session the panel's base
  // URL with /api appended.
  const std::vector<Case> cases = {
      {"enhance_ssh", sshBody(sshd.password(), R"(, "type": "enhance_ssh")"), "127.0.0.1", "enhance-ssh"},
      {"enhance_api", apiBody("api-token", R"(, "type": "enhance_api")"), panel->baseURL() + "/api", "enhance-api"},
  };
  for (const auto& tc : cases) {
    scriptPanel();
    auto a = admin("POST", "/sessions", tc.body);
    // An assertion, since the lines below read fields that a refused answer would not have.
    ASSERT_EQ(a.status, 200) << tc.type << " " << a.raw;
    const auto& data = a.data().as_object();
    EXPECT_EQ(databases::text(data.at("type")), tc.type);
    EXPECT_EQ(databases::text(data.at("source_host")), tc.sourceHost);
    for (const char* total : {"total_customers", "total_sites", "total_mailboxes", "total_databases"})
      EXPECT_EQ(data.at(total), 1) << tc.type << " " << total;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& it : data.at("items").as_array())
      items.emplace_back(databases::text(it.at("type")), databases::text(it.at("source_name")));
    // Type and name are compared as pairs and searched for anywhere in the list, so neither the
    // items' order nor further items matter. The ftp account is checked only here, as no total is
    // read for it.
    for (const std::pair<std::string, std::string>& want :
         {std::pair<std::string, std::string>{"site", "acme.example"}, {"database", "acme_wp"},
          {"mailbox", "info@acme.example"}, {"ftp", "acmeftp"}})
      EXPECT_NE(std::find(items.begin(), items.end(), want), items.end()) << tc.type << " " << want.second;
    // Kept as the common plan, sealed.
    auto s = session(static_cast<std::uint64_t>(data.at("id").as_int64()));
    auto text = crypto::Decrypt(w->encKey, s.PlanJSON);
    ASSERT_TRUE(text) << text.error().msg;
    auto plan = plesk::planFromText(*text);
    ASSERT_TRUE(plan) << plan.error().msg;
    EXPECT_EQ(plan->Source, tc.source);
    EXPECT_EQ(plan->Customers.at(0).Sites.at(0).Domain, "acme.example");
  }
  // The loop has already read both sessions back, so zero here means the token is missing from the
  // stored text and not that there were no rows.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM import_sessions WHERE credentials_enc LIKE '%api-token%'"), 0);
}

// Offers the files and answers of richPleskSource through an SSH server on the loopback address.
// The first test runs the analysis over the same source without SSH and can therefore compare the
// results.
class ImportSSHSession : public ImportTest {
 protected:
  // The server's own reason to skip is asked first, so a machine that cannot run it does not go
  // through the base set-up.
  void SetUp() override {
    if (auto why = TestSSHServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    ImportTest::SetUp();
    // GTEST_SKIP leaves only the function it stands in. Without this check, a skip in the base
    // set-up would still be followed by the lines below.
    if (IsSkipped()) return;
    ASSERT_TRUE(sshd.running());
    for (const auto& [path, content] : richPleskSource().files) sshd.writeFile(path, content);
    for (const auto& [statement, out] : richPleskSource().answers) sshd.answer(statement, out);
  }
  // The port is pasted in without quotes, so the caller picks its JSON type: 2222 becomes a
  // number, while the same digits passed with quotes around them become a string. User and
  // password are not escaped and must not contain quotes or backslashes.
  std::string body(const std::string& port, const std::string& password) {
    return fmt::format(R"({{"type": "plesk_ssh", "host": "127.0.0.1", "port": {}, "user": "{}", "password": "{}",
                           "send_notifications": true, "default_package_id": 7}})",
                       port, sshd.user(), password);
  }
  TestSSHServer sshd;
};

TEST_F(ImportSSHSession, ANumberOrTextPortAnalysesTheSourceIntoItemsAndNothingIsInClearText) {
  auto number = admin("POST", "/sessions", body(sshd.portText(), sshd.password()));
  ASSERT_EQ(number.status, 200) << number.raw;
  EXPECT_EQ(number.message(), "Session erstellt");
  auto text = admin("POST", "/sessions", body("\"" + sshd.portText() + "\"", sshd.password()));
  ASSERT_EQ(text.status, 200) << text.raw;

  // The plan the same source gives in process names the items, in its order.
  CannedPleskShell shell(richPleskSource());
  auto plan = services::plesk::analyzePleskShell(shell, "127.0.0.1");
  ASSERT_TRUE(plan) << plan.error().msg;
  // The expected items come from the project's own conversion, so the test shows that the route
  // agrees with sessionItemsFromPlan. The conversion's own rules are not spelled out here.
  auto want = handlers::sessionItemsFromPlan(*plan);
  const auto& data = number.data().as_object();
  EXPECT_EQ(data.at("type"), "plesk_ssh");
  EXPECT_EQ(data.at("source_host"), "127.0.0.1");
  EXPECT_EQ(data.at("status"), "active");
  EXPECT_EQ(data.at("send_notifications"), true);
  EXPECT_EQ(data.at("default_package_id"), 7);
  // The body named no server, and an unset field is left out of the answer instead of being sent
  // as null.
  EXPECT_FALSE(data.contains("default_server_id"));
  EXPECT_EQ(data.at("total_customers"), want.totalCustomers);
  EXPECT_EQ(data.at("total_sites"), want.totalSites);
  EXPECT_EQ(data.at("total_mailboxes"), want.totalMailboxes);
  EXPECT_EQ(data.at("total_databases"), want.totalDatabases);
  EXPECT_EQ(data.at("migrated_count"), 0);
  const auto& items = data.at("items").as_array();
  // Must stop the test on a mismatch, because the loop indexes want.items with the answer's
  // positions.
  ASSERT_EQ(items.size(), want.items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i].as_object();
    EXPECT_EQ(databases::text(it.at("type")), want.items[i].Type) << i;
    EXPECT_EQ(databases::text(it.at("source_name")), want.items[i].SourceName) << i;
    EXPECT_EQ(databases::text(it.at("customer_login")), want.items[i].CustomerLogin) << i;
    EXPECT_EQ(it.at("status"), "pending");
    // None of these has a value before a migration or sync, so the keys must be missing
    // altogether.
    for (const char* hidden : {"panel_id", "server_id", "package_id", "error_message", "last_sync_at"})
      EXPECT_FALSE(it.contains(hidden)) << hidden;
  }

  // Both ports are the same text; the access data and plan open under the key only.
  for (auto id : {data.at("id").as_int64(), text.data().at("id").as_int64()}) {
    auto s = session(static_cast<std::uint64_t>(id));
    auto creds = crypto::Decrypt(w->encKey, s.CredentialsEnc);
    ASSERT_TRUE(creds) << creds.error().msg;
    EXPECT_EQ(databases::text(json::parse(*creds).at("port")), sshd.portText());
    EXPECT_TRUE(crypto::Decrypt(w->encKey, s.PlanJSON));
  }
  // row_to_json turns the whole row into text, so a column added later is searched too. The two
  // patterns stand for the access data and for the content of the plan.
  const auto stored = countRows(fmt::format(
      "SELECT COUNT(*) FROM import_sessions s WHERE row_to_json(s)::text LIKE '%{}%' OR row_to_json(s)::text LIKE "
      "'%rita@res.example%'",
      sshd.password()));
  EXPECT_EQ(stored, 0);
  // Creation, list and single read are searched as raw text, which finds a key or value at any
  // depth of the answer.
  for (const auto& raw : {number.raw, admin("GET", "/sessions").raw,
                          admin("GET", fmt::format("/sessions/{}", data.at("id").as_int64())).raw}) {
    EXPECT_EQ(raw.find(sshd.password()), std::string::npos);
    EXPECT_EQ(raw.find("credentials"), std::string::npos);
    EXPECT_EQ(raw.find("plan_json"), std::string::npos);
  }
}

// The body is complete, so it passes the checks that answer 400 and fails only at the login on the
// source.
TEST_F(ImportSSHSession, ARefusingSourceAnswers422AndStoresNothing) {
  auto a = admin("POST", "/sessions", body(sshd.portText(), "wrong-password"));
  EXPECT_EQ(a.status, 422) << a.raw;
  EXPECT_EQ(a.error(), fmt::format("analysis failed: SSH dial 127.0.0.1:{}: login rejected", sshd.port()));
  // Both tables are counted, since a session without items or items without a session would each
  // be a leftover.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM import_sessions"), 0);
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM import_session_items"), 0);
}

TEST_F(ImportTest, ListReadAndDeleteSessions) {
  auto first = addSession(importShopPlan(), {.Type = "plesk_ssh", .Host = "a.example", .Password = "pw"});
  // The empty plan gives a session without items, and being added later it gets the place at the
  // top of the list.
  auto second = addSession({}, {.Type = "cpanel_ssh", .Host = "b.example"});

  auto list = admin("GET", "/sessions");
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& rows = list.data().as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("id"), second.ID);  // newest first
  // This row is the first session, which does have items, so their absence comes from the list's
  // form and not from an empty plan.
  EXPECT_FALSE(rows[1].as_object().contains("items"));

  auto got = admin("GET", fmt::format("/sessions/{}", first.ID));
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.data().at("items").as_array().size(), handlers::sessionItemsFromPlan(importShopPlan()).items.size());
  EXPECT_EQ(got.message(), "");

  // Text that is no number is refused as an ID, while 999 is a valid ID that merely matches no
  // session.
  EXPECT_EQ(admin("GET", "/sessions/x").error(), "invalid session ID");
  EXPECT_EQ(admin("GET", "/sessions/999").status, 404);
  EXPECT_EQ(admin("DELETE", "/sessions/999").error(), "session not found");

  auto del = admin("DELETE", fmt::format("/sessions/{}", first.ID));
  EXPECT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.message(), "Session gelöscht");
  // Only the session was named in the request, so its items have to go along with it. The
  // remaining count of one is the second session, which must stay.
  EXPECT_EQ(countRows(fmt::format("SELECT COUNT(*) FROM import_session_items WHERE session_id = {}", first.ID)), 0);
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM import_sessions"), 1);
}

// The body is empty and no session 1 was created. An administrator sending this body to /sessions
// gets 400, so a 403 there shows that the role is checked before the content.
TEST_F(ImportTest, NonAdministratorsAreRefused) {
  auto t = addTenant(0);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/sessions"}, {"POST", "/sessions"}, {"POST", "/plesk/execute"}, {"POST", "/sessions/1/migrate-all"}}) {
    auto a = as(t.token, method, "/api/v1/admin/import" + path, "{}");
    EXPECT_EQ(a.status, 403) << path << " " << a.raw;
  }
}

}  // namespace
}  // namespace hd::test::importer
