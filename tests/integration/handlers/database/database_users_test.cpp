// Users of a database: the host rules, the name pattern, audit rows, the names a customer
// may not touch, and tenants kept apart on every database route.
#include <gtest/gtest.h>

#include "integration/handlers/database/database_fixture.hpp"

namespace hd::test::databases {
namespace {

class DatabaseUsers : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    t = addTenant();
    dbName = fmt::format("c{}_app", t.customer.ID);
    createOn(*agent, dbName);
    dbID = addDatabaseRow(t.customer.ID, dbName, 1, t.subscriptionID);
    base = fmt::format("/api/v1/databases/{}/users", dbID);
    agent->clearRequests();
  }
  std::string auditDetails(std::string_view action) {
    auto r = db().query("SELECT details FROM audit_logs WHERE resource_type = 'db_user' AND action = $1", {std::string(action)});
    return r && !r->empty() ? (*r)[0][0].c_str() : "<none>";
  }
  Tenant t;
  std::string dbName, base;
  std::uint64_t dbID = 0;
};

TEST_F(DatabaseUsers, CreateChangeAndDelete) {
  auto made = as(t.token, "POST", base, R"({"username": "reader", "password": "pw-1", "host": "", "grants": []})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.message(), "Datenbankbenutzer erfolgreich angelegt");
  EXPECT_EQ(boost::json::serialize(made.data()), R"({"username":"reader","host":"localhost","grants":[]})");
  auto sent = agent->requests("POST", "/api/v1/databases/" + dbName + "/users");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0].json().at("host")), "localhost");
  EXPECT_TRUE(sent[0].json().at("grants").as_array().empty());
  EXPECT_EQ(auditDetails("create"), "database=" + dbName + " host=localhost");

  auto listed = as(t.token, "GET", base);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.data().as_array().size(), 2u);  // the database's own user and the new one

  auto granted = as(t.token, "PUT", base + "/reader", R"({"grants": ["SELECT", "INSERT"]})");
  ASSERT_EQ(granted.status, 200) << granted.raw;
  EXPECT_EQ(granted.message(), "Berechtigungen erfolgreich aktualisiert");
  EXPECT_EQ(boost::json::serialize(granted.data()),
            R"({"username":"reader","host":"localhost","grants":["SELECT","INSERT"]})");
  EXPECT_EQ(auditDetails("update"), "database=" + dbName + " grants=[SELECT INSERT]");

  LogCapture logs;
  auto pw = as(t.token, "POST", base + "/reader/password", R"({"password": "s3cret-Value"})");
  ASSERT_EQ(pw.status, 200) << pw.raw;
  EXPECT_TRUE(pw.data().is_null());
  EXPECT_EQ(pw.message(), "Passwort erfolgreich geändert");
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs WHERE resource_type = 'db_user'"), 2);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("s3cret-Value"), std::string::npos) << l;

  // "?host=" sends an empty host; no "host" key sends localhost.
  auto gone = as(t.token, "DELETE", base + "/reader?host=");
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.message(), "Datenbankbenutzer erfolgreich gelöscht");
  EXPECT_EQ(auditDetails("delete"), "database=" + dbName + " host=");
  ASSERT_EQ(as(t.token, "POST", base, R"({"username": "writer", "password": "pw-2", "grants": []})").status, 201);
  ASSERT_EQ(as(t.token, "DELETE", base + "/writer").status, 200);
  auto reader = agent->requests("DELETE", "/api/v1/databases/" + dbName + "/users/reader");
  auto writer = agent->requests("DELETE", "/api/v1/databases/" + dbName + "/users/writer");
  ASSERT_EQ(reader.size(), 1u);
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_EQ(reader[0].queryValue("host"), "");
  EXPECT_EQ(writer[0].queryValue("host"), "localhost");
}

TEST_F(DatabaseUsers, BadNamesAndBodiesAreRefusedBeforeTheAgent) {
  std::string name33(33, 'u'), name32(32, '_');
  const std::string bodyMsg = "Benutzername darf nur Buchstaben, Ziffern und Unterstriche enthalten (max. 32 Zeichen)";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error, message;
  };
  std::vector<Case> cases = {
      {"POST", base, R"({"username": ")" + name33 + R"(", "password": "x", "grants": []})", 400, "invalid username", bodyMsg},
      {"POST", base, R"({"username": "a-b", "password": "x", "grants": []})", 400, "invalid username", bodyMsg},
      {"POST", base, R"({"username": "u1", "password": "x"})", 400,
       "Key: 'dbUserCreateRequest.Grants' Error:Field validation for 'Grants' failed on the 'required' tag",
       "Ungültige Anfrage"},
      {"POST", base, R"({"username": "u1", "password": "x", "grants": null})", 400,
       "Key: 'dbUserCreateRequest.Grants' Error:Field validation for 'Grants' failed on the 'required' tag",
       "Ungültige Anfrage"},
      {"PUT", base + "/a.b", R"({"grants": []})", 400, "invalid username", "Ungültiger Benutzername"},
      {"DELETE", base + "/" + name33, "", 400, "invalid username", "Ungültiger Benutzername"},
      {"POST", base + "/a-b/password", R"({"password": "x"})", 400, "invalid username", "Ungültiger Benutzername"},
      // Names a customer may not touch.
      {"POST", base, R"({"username": "root", "password": "x", "grants": []})", 403, "permission_denied",
       "Benutzername ist reserviert"},
      {"POST", base + "/mysql/password", R"({"password": "x"})", 403, "permission_denied", "Benutzername ist reserviert"},
      {"DELETE", base + "/pma_0123456789abcdef", "", 403, "permission_denied", "Benutzername ist reserviert"},
      {"PUT", base + "/c999_shop", R"({"grants": []})", 403, "permission_denied", "Benutzername ist reserviert"},
      {"PUT", base + "/c0" + std::to_string(t.customer.ID) + "_shop", R"({"grants": []})", 403, "permission_denied",
       "Benutzername ist reserviert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = as(t.token, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.message(), c.message);
  }
  EXPECT_TRUE(agent->requests().empty());

  // 32 underscores pass; the caller's own database user passes; an administrator may
  // use any name.
  EXPECT_EQ(as(t.token, "POST", base, R"({"username": ")" + name32 + R"(", "password": "x", "grants": []})").status, 201);
  EXPECT_EQ(as(t.token, "POST", base + "/" + dbName + "/password", R"({"password": "x"})").status, 200);
  EXPECT_EQ(as(adminToken(), "POST", fmt::format("/api/v1/admin/databases/{}/users", dbID),
               R"({"username": "root", "password": "x", "grants": []})")
                .status,
            201);
}

TEST_F(DatabaseUsers, UnreachableServerAnswersBeforeTheBodyIsRead) {
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto a = as(t.token, "POST", base, "not json");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Server nicht erreichbar");
  auto b = as(t.token, "PUT", base + "/a-b", "");
  EXPECT_EQ(b.status, 502);
}

TEST_F(DatabaseUsers, AnotherCustomersDatabaseIsNotFound) {
  auto other = addTenant();
  agent->clearRequests();
  struct Case {
    std::string method, path, body;
  };
  auto id = std::to_string(dbID);
  std::vector<Case> cases = {
      {"GET", "/api/v1/databases/" + id, ""},
      {"DELETE", "/api/v1/databases/" + id, ""},
      {"POST", "/api/v1/databases/" + id + "/reset-password", ""},
      {"GET", "/api/v1/databases/" + id + "/users", ""},
      {"POST", "/api/v1/databases/" + id + "/users", R"({"username": "x", "password": "y", "grants": []})"},
      {"PUT", "/api/v1/databases/" + id + "/users/x", R"({"grants": []})"},
      {"DELETE", "/api/v1/databases/" + id + "/users/x", ""},
      {"POST", "/api/v1/databases/" + id + "/users/x/password", R"({"password": "y"})"},
      {"POST", "/api/v1/databases/" + id + "/phpmyadmin-token", ""},
      {"GET", "/api/v1/databases/999999999", ""},
      {"GET", "/api/v1/databases/18446744073709551615", ""},  // beyond the column's range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = as(other.token, c.method, c.path, c.body);
    EXPECT_EQ(a.status, 404) << a.raw;
    EXPECT_EQ(a.error(), "database not found");
    EXPECT_EQ(a.message(), "Datenbank nicht gefunden");
  }
  EXPECT_TRUE(agent->requests().empty());
  EXPECT_EQ(countRows("SELECT count(*) FROM databases"), 1);

  auto bad = as(other.token, "GET", "/api/v1/databases/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid id");
  // The administrator routes reach every row.
  EXPECT_EQ(as(adminToken(), "GET", "/api/v1/admin/databases/" + id).status, 200);
}

}  // namespace
}  // namespace hd::test::databases
