// Users of a database: the host rules, the name pattern, audit rows, the names a customer
// may not touch, and tenants kept apart on every database route.
#include <gtest/gtest.h>

#include "agent/client.hpp"
#include "integration/handlers/database/database_fixture.hpp"

namespace hd::test::databases {
namespace {

// Each test starts with one customer whose database exists both on the agent and as a panel row.
// For customer 1 that is c1_app, with the prefix "c1_" that the customer's new users must carry.
// The database's own user has the same name as the database.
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
    prefix = fmt::format("c{}_", t.customer.ID);
    // Creating the database was itself a request to the agent; without this, tests that expect no
    // requests would fail.
    agent->clearRequests();
  }
  // The query has no order, so the result is definite only while the action has a single row.
  // Tests therefore read it before they repeat an action.
  std::string auditDetails(std::string_view action) {
    auto r = db().query("SELECT details FROM audit_logs WHERE resource_type = 'db_user' AND action = $1", {std::string(action)});
    // The text lives in the query result; it is copied into the returned string before that result
    // is destroyed.
    return r && !r->empty() ? (*r)[0][0].c_str() : "<none>";
  }
  Tenant t;
  std::string dbName, base, prefix;
  std::uint64_t dbID = 0;
};

// Follows one user through its life, checking at each step the answer, what the agent received and
// the audit row. The steps build on each other, so they can't be reordered.
TEST_F(DatabaseUsers, CreateChangeAndDelete) {
  const std::string reader = prefix + "reader";
  auto made = as(t.token, "POST", base, R"({"username": ")" + reader + R"(", "password": "pw-1", "host": "", "grants": []})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.message(), "Datenbankbenutzer erfolgreich angelegt");
  // Comparing the whole text also proves that the password isn't sent back. The empty host of the
  // request has become "localhost".
  EXPECT_EQ(boost::json::serialize(made.data()), R"({"username":")" + reader + R"(","host":"localhost","grants":[]})");
  auto sent = agent->requests("POST", "/api/v1/databases/" + dbName + "/users");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0].json().at("host")), "localhost");
  // An empty grants list is valid and is passed on as an empty list; only a missing or null one is
  // refused.
  EXPECT_TRUE(sent[0].json().at("grants").as_array().empty());
  EXPECT_EQ(auditDetails("create"), "database=" + dbName + " host=localhost");

  auto listed = as(t.token, "GET", base);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.data().as_array().size(), 2u);  // the database's own user and the new one

  // Privileges in any case and spacing reach the agent as the list spells them.
  auto granted = as(t.token, "PUT", base + "/" + reader, R"({"grants": ["select", " Insert ", "show\tview"]})");
  ASSERT_EQ(granted.status, 200) << granted.raw;
  EXPECT_EQ(granted.message(), "Berechtigungen erfolgreich aktualisiert");
  EXPECT_EQ(boost::json::serialize(granted.data()),
            R"({"username":")" + reader + R"(","host":"localhost","grants":["SELECT","INSERT","SHOW VIEW"]})");
  // The agent must get the same spelling as the answer: upper case, outer spaces trimmed, and the
  // tab in "show\tview" turned into one space.
  auto put = agent->requests("PUT", "/api/v1/databases/" + dbName + "/users/" + reader);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(boost::json::serialize(put[0].json().at("grants")), R"(["SELECT","INSERT","SHOW VIEW"])");
  EXPECT_EQ(auditDetails("update"), "database=" + dbName + " grants=[SELECT INSERT SHOW VIEW]");

  // Capturing starts before the password change, so that the loop below sees whatever that request
  // logs.
  LogCapture logs;
  auto pw = as(t.token, "POST", base + "/" + reader + "/password", R"({"password": "s3cret-Value"})");
  ASSERT_EQ(pw.status, 200) << pw.raw;
  EXPECT_TRUE(pw.data().is_null());
  EXPECT_EQ(pw.message(), "Passwort erfolgreich geändert");
  // The two rows are the create and the update: changing a password writes no audit row for the
  // user.
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs WHERE resource_type = 'db_user'"), 2);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("s3cret-Value"), std::string::npos) << l;

  // No "host" key sends localhost; a given one is sent as it is.
  auto gone = as(t.token, "DELETE", base + "/" + reader);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.message(), "Datenbankbenutzer erfolgreich gelöscht");
  // Must be read before the second delete below adds another row for the same action.
  EXPECT_EQ(auditDetails("delete"), "database=" + dbName + " host=localhost");
  const std::string writer = prefix + "writer";
  ASSERT_EQ(as(t.token, "POST", base, R"({"username": ")" + writer + R"(", "password": "pw-2", "host": "%", "grants": []})")
                .status,
            201);
  // In the query string "%" has to be written as %25; the agent check below shows it arrives
  // decoded.
  ASSERT_EQ(as(t.token, "DELETE", base + "/" + writer + "?host=%25").status, 200);
  auto r = agent->requests("DELETE", "/api/v1/databases/" + dbName + "/users/" + reader);
  auto w = agent->requests("DELETE", "/api/v1/databases/" + dbName + "/users/" + writer);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(r[0].queryValue("host"), "localhost");
  EXPECT_EQ(w[0].queryValue("host"), "%");
}

// Passwords as users choose them reach the agent as written; the bound is 128 characters,
// whatever bytes they take. The installers take the same passwords (one rule).
TEST_F(DatabaseUsers, HonestPasswordsReachTheAgentAsWritten) {
  // 64 euro signs are 64 characters but 192 bytes in UTF-8, so a limit counted in bytes would
  // refuse this password.
  std::string euros;
  for (int i = 0; i < 64; ++i) euros += "\u20ac";
  const std::string user = prefix + "app2";
  const std::vector<std::string> passwords = {"Pa'ss\"wo\\rd1", euros, "Grüße aus Köln {2024} $HOME", std::string(128, 'x')};
  // The first round creates the user with its password; the later ones change the password of that
  // same user, so the list's first entry must succeed for the rest to work.
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    const auto& pw = passwords[i];
    SCOPED_TRACE(pw);
    agent->clearRequests();
    boost::json::object body{{"password", pw}};
    Answer a = i == 0 ? as(t.token, "POST", base,
                           boost::json::serialize(boost::json::object{{"username", user}, {"password", pw}, {"grants", boost::json::array{}}}))
                      : as(t.token, "POST", base + "/" + user + "/password", boost::json::serialize(body));
    ASSERT_LT(a.status, 300) << a.raw;
    // The request that carries the password is the last one, since the agent may be asked for the
    // user list before it. Clearing at the top of each round keeps an earlier round's requests
    // out.
    auto sent = agent->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(text(sent.back().json().at("password")), pw);
  }
  // 64 + 64 + 1 makes 129 characters, one over the bound, so the refusal is for length and not for
  // the signs used.
  auto longer = as(t.token, "POST", base + "/" + user + "/password",
                   boost::json::serialize(boost::json::object{{"password", euros + euros + "x"}}));
  EXPECT_EQ(longer.status, 400) << longer.raw;
  EXPECT_EQ(longer.error(), "invalid password");
}

TEST_F(DatabaseUsers, BadNamesAndBodiesAreRefusedBeforeTheAgent) {
  // One name is just over the limit of 32, the other exactly on it: with the prefix "c1_", 29
  // underscores fill it up. The second is used at the end to show that the limit itself is
  // allowed.
  std::string name33(33, 'u'), name32 = prefix + std::string(32 - prefix.size(), '_');
  const std::string bodyMsg = "Benutzername darf nur Buchstaben, Ziffern und Unterstriche enthalten (max. 32 Zeichen)";
  const std::string unprefixed = "username must start with " + prefix;
  const std::string unprefixedMsg = "Der Benutzername muss mit " + prefix + " beginnen";
  const std::string pwMsg = "Das Passwort darf keine Steuerzeichen enthalten und höchstens 128 Zeichen lang sein";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error, message;
  };
  // The expected errors also fix the order of the checks. A missing "grants" is reported although
  // "u1" lacks the prefix, and "a-b" fails on its pattern before its prefix is looked at. The same
  // bad name gets a longer message in the body than in the path. The prefix is compared exactly:
  // "C1_x" is no match for "c1_", and "c01_shop" is reserved although its number equals the
  // customer's.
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
      // A new user carries the caller's own prefix.
      {"POST", base, R"({"username": "root", "password": "x", "grants": []})", 400, unprefixed, unprefixedMsg},
      {"POST", base, R"({"username": "reader", "password": "x", "grants": []})", 400, unprefixed, unprefixedMsg},
      {"POST", base, R"({"username": "C)" + prefix.substr(1) + R"(x", "password": "x", "grants": []})", 400, unprefixed,
       unprefixedMsg},
      // A password reaches MariaDB as one line of at most 128 characters.
      {"POST", base, R"({"username": ")" + prefix + R"(pw", "password": "a\nb", "grants": []})", 400, "invalid password",
       pwMsg},
      {"POST", base, R"({"username": ")" + prefix + R"(pw", "password": "a\rb", "grants": []})", 400, "invalid password",
       pwMsg},
      {"POST", base, R"({"username": ")" + prefix + R"(pw", "password": "a\u0000b", "grants": []})", 400,
       "invalid password", pwMsg},
      {"POST", base, R"({"username": ")" + prefix + R"(pw", "password": "a\u2028b", "grants": []})", 400,
       "invalid password", pwMsg},
      {"POST", base, R"({"username": ")" + prefix + R"(pw", "password": ")" + std::string(100000, 'x') + R"(", "grants": []})",
       400, "invalid password", pwMsg},
      {"POST", base + "/" + dbName + "/password", R"({"password": "a\nb"})", 400, "invalid password", pwMsg},
      {"POST", base + "/" + dbName + "/password", R"({"password": ")" + std::string(129, 'x') + R"("})", 400,
       "invalid password", pwMsg},
      // Names a customer may not touch.
      {"POST", base + "/mysql/password", R"({"password": "x"})", 403, "permission_denied", "Benutzername ist reserviert"},
      {"DELETE", base + "/pma_0123456789abcdef", "", 403, "permission_denied", "Benutzername ist reserviert"},
      {"PUT", base + "/c999_shop", R"({"grants": []})", 403, "permission_denied", "Benutzername ist reserviert"},
      {"PUT", base + "/c0" + std::to_string(t.customer.ID) + "_shop", R"({"grants": []})", 403, "permission_denied",
       "Benutzername ist reserviert"},
  };
  // All cases share one fixture and must leave nothing behind, since the agent's request list is
  // checked once for all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = as(t.token, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.message(), c.message);
  }
  // Not even the user list may be fetched for these requests.
  EXPECT_TRUE(agent->requests().empty());

  // A name of 32 with the prefix passes; the caller's own database user passes.
  EXPECT_EQ(as(t.token, "POST", base, R"({"username": ")" + name32 + R"(", "password": "x", "grants": []})").status, 201);
  EXPECT_EQ(as(t.token, "POST", base + "/" + dbName + "/password", R"({"password": "x"})").status, 200);
  // Quotes, backslashes, "$" and ":" are data: they arrive as sent.
  EXPECT_EQ(as(t.token, "POST", base + "/" + dbName + "/password", R"({"password": "'\"\\$:x"})").status, 200);
  // JSON unescaping leaves the six characters '"\$:x, and the agent must get exactly those.
  EXPECT_EQ(text(agent->requests().back().json().at("password")), "'\"\\$:x");

  // An administrator's new user follows the same rule: the prefix of the database's customer.
  const auto adminBase = fmt::format("/api/v1/admin/databases/{}/users", dbID);
  // The next customer number needs no customer behind it: the prefix is wrong whether or not one
  // exists.
  const std::string otherPrefix = fmt::format("c{}_", t.customer.ID + 1);
  const struct {
    std::string user;
    int status;
  } adminCases[] = {
      {"root", 400}, {"pma_0123456789abcdef", 400}, {otherPrefix + "shop", 400}, {prefix + "admin", 201},
  };
  // An administrator's rights don't widen the rule, and the message names the prefix of the
  // database's customer, not one of the caller's.
  for (const auto& c : adminCases) {
    SCOPED_TRACE(c.user);
    agent->clearRequests();
    auto a = as(adminToken(), "POST", adminBase, R"({"username": ")" + c.user + R"(", "password": "x", "grants": []})");
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (c.status == 400) {
      EXPECT_EQ(a.error(), unprefixed);
      // Checked for the refused names only, because the accepted one has to reach the agent.
      EXPECT_TRUE(agent->requests().empty());
    }
  }
}

// Accounts are server-wide: through its own database a customer reaches no account the
// agent does not list on it, and makes none outside its own prefix.
TEST_F(DatabaseUsers, OtherTenantsAndServiceAccountsAreOutOfReach) {
  // B's database sits on the same server as A's, so only the panel's checks keep A from B's
  // accounts there.
  auto b = addTenant();
  const std::string bDB = fmt::format("c{}_shop", b.customer.ID), bUser = fmt::format("c{}_app", b.customer.ID);
  createOn(*agent, bDB);
  auto bID = addDatabaseRow(b.customer.ID, bDB, 1, b.subscriptionID);
  const auto bAdmin = fmt::format("/api/v1/admin/databases/{}/users", bID);
  // B's free-named user (made before names needed a prefix) and a service account, both
  // made on the server itself; B's own.
  auto server = agent::NewClient(agent->baseURL(), agent->token(), "");
  ASSERT_TRUE(server->CreateDBUser(CancelToken::none(), bDB, "shopuser", "b-pw", "%", {"ALL PRIVILEGES"}));
  ASSERT_TRUE(server->CreateDBUser(CancelToken::none(), bDB, "phpmyadmin", "svc", "localhost", {"SELECT"}));
  // B makes this user through its own route, which shows that the rules tested below don't stop
  // the rightful customer.
  ASSERT_EQ(as(b.token, "POST", fmt::format("/api/v1/databases/{}/users", bID),
               R"({"username": ")" + bUser + R"(", "password": "b-pw", "grants": ["SELECT"]})")
                .status,
            201);
  // The set-up above sent writes to the agent; they must be gone before the check that A's
  // attempts caused nothing but reads.
  agent->clearRequests();

  const std::string unprefixed = "username must start with " + prefix;
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  std::vector<Case> cases;
  // Each account is tried both with the host "%" and with the default one. shopuser exists on "%"
  // and phpmyadmin on "localhost", so one attempt of each pair names the real account and still
  // must get 404. Creating a user of either name fails earlier, on the prefix.
  for (const std::string user : {"shopuser", "phpmyadmin"}) {
    cases.push_back({"POST", base, R"({"username": ")" + user + R"(", "password": "x", "host": "%", "grants": ["SELECT"]})",
                     400, unprefixed});
    cases.push_back({"POST", base + "/" + user + "/password", R"({"password": "x", "host": "%"})", 404,
                     "database user not found"});
    cases.push_back({"POST", base + "/" + user + "/password", R"({"password": "x"})", 404, "database user not found"});
    cases.push_back({"PUT", base + "/" + user, R"({"host": "%", "grants": ["ALL PRIVILEGES"]})", 404,
                     "database user not found"});
    cases.push_back({"DELETE", base + "/" + user + "?host=%25", "", 404, "database user not found"});
    cases.push_back({"DELETE", base + "/" + user, "", 404, "database user not found"});
  }
  cases.push_back({"POST", base, R"({"username": ")" + bUser + R"(", "password": "x", "grants": ["SELECT"]})", 400, unprefixed});
  // A name with another customer's prefix is refused with 403 on its form alone, while names
  // without a customer prefix, such as shopuser, get 404 because A's database doesn't list them.
  cases.push_back({"POST", base + "/" + bUser + "/password", R"({"password": "x"})", 403, "permission_denied"});
  // The caller's own prefix does not make an account listed on another database its own.
  cases.push_back({"POST", base + "/" + prefix + "ghost/password", R"({"password": "x"})", 404, "database user not found"});
  // The attempts run one after another against the same accounts, so one that slipped through
  // would also show up in the checks of B's list below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = as(t.token, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
  }
  for (const auto& r : agent->requests()) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;  // lists only
  // Refused attempts leave no audit row under A's database.
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM audit_logs WHERE resource_type = 'db_user' AND resource_id = {}", dbID)),
            0);

  // B's accounts are as B left them.
  auto bList = as(adminToken(), "GET", bAdmin);
  ASSERT_EQ(bList.status, 200) << bList.raw;
  // A's database user lives on the same server but must not show in B's list, which holds only the
  // accounts of B's database.
  EXPECT_EQ(boost::json::serialize(bList.data()).find(dbName), std::string::npos);
  EXPECT_EQ(bList.data().as_array().size(), 4u) << bList.raw;  // its own user, shopuser, phpmyadmin, bUser

  // Controls: A's own user on localhost and on "%", re-granted, re-passworded, deleted.
  const std::string app = prefix + "app";
  // MariaDB treats a name on two hosts as two accounts, so the host has to be given in each step.
  // Each round deletes what it created.
  for (const std::string host : {"localhost", "%"}) {
    SCOPED_TRACE(host);
    const std::string q = host == "%" ? "?host=%25" : "?host=localhost";
    auto made = as(t.token, "POST", base,
                   R"({"username": ")" + app + R"(", "password": "a-pw", "host": ")" + host + R"(", "grants": ["SELECT", "INSERT"]})");
    ASSERT_EQ(made.status, 201) << made.raw;
    // The answer lists the grants in the order they were requested.
    EXPECT_EQ(boost::json::serialize(made.data().at("grants")), R"(["SELECT","INSERT"])");
    auto granted = as(t.token, "PUT", base + "/" + app, R"({"host": ")" + host + R"(", "grants": ["SELECT", "UPDATE"]})");
    EXPECT_EQ(granted.status, 200) << granted.raw;
    auto pw = as(t.token, "POST", base + "/" + app + "/password", R"({"host": ")" + host + R"(", "password": "a-pw2"})");
    EXPECT_EQ(pw.status, 200) << pw.raw;
    auto gone = as(t.token, "DELETE", base + "/" + app + q);
    EXPECT_EQ(gone.status, 200) << gone.raw;
  }
  // One delete for each host, both under the same path, since the host travels in the query.
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/" + dbName + "/users/" + app).size(), 2u);
}

// Privileges and hosts reach the agent only as plain names, on both audiences.
TEST_F(DatabaseUsers, PrivilegesAndHostsAreRefusedBeforeTheAgent) {
  const std::string own = prefix + "app";
  // The user has to exist first: otherwise a refused change could be put down to a missing account
  // rather than to its grants or host.
  ASSERT_EQ(as(t.token, "POST", base, R"({"username": ")" + own + R"(", "password": "x", "grants": []})").status, 201);
  agent->clearRequests();
  const auto admin = fmt::format("/api/v1/admin/databases/{}/users", dbID);
  // A piece of a JSON object without braces, so that each case can add its own grants and host.
  const std::string user = R"("username": ")" + own + R"(", "password": "x")";
  struct Case {
    std::string path, method, rest, body;  // `path` is the route's base
    std::string error;
  };
  // Three kinds of bad grant: server-wide privileges that don't belong to one database, valid
  // names followed by further SQL, and a list where only the second entry is wrong, which must
  // fail as a whole.
  const std::vector<std::string> badGrants = {
      R"(["SUPER"])", R"(["SELECT", "FILE"])", R"(["PROCESS"])", R"(["GRANT OPTION"])", R"(["PROXY"])",
      R"(["ALL PRIVILEGES ON *.* TO 'x'@'%' WITH GRANT OPTION; --"])", R"(["SELECT ON mysql.user"])",
      R"(["SELECT TO 'x'@'%'"])"};
  // Quotes, a space and a slash each make a host invalid; a plain "%" is allowed.
  const std::vector<std::string> badHosts = {R"('%')", R"(localhost' IDENTIFIED BY 'x)", "a b", "10.0.0.0/8"};
  std::vector<Case> cases;
  // Every case is built twice, for the customer's route and for the administrator's, because both
  // must apply the same rules.
  for (const auto& route : {base, admin}) {
    for (const auto& g : badGrants) {
      cases.push_back({route, "POST", "", "{" + user + R"(, "grants": )" + g + "}", "invalid grants"});
      cases.push_back({route, "PUT", "/" + own, R"({"grants": )" + g + "}", "invalid grants"});
    }
    for (const auto& h : badHosts) {
      // The hosts contain quotes, so they are serialized into JSON strings instead of being pasted
      // in.
      const auto host = boost::json::serialize(boost::json::value(h));
      cases.push_back({route, "POST", "", "{" + user + R"(, "host": )" + host + R"(, "grants": ["SELECT"]})", "invalid host"});
      cases.push_back({route, "PUT", "/" + own, R"({"host": )" + host + R"(, "grants": ["SELECT"]})", "invalid host"});
      cases.push_back({route, "POST", "/" + own + "/password", R"({"host": )" + host + R"(, "password": "x"})",
                       "invalid host"});
    }
    // Decoded, this host is '%' with the quotes as part of the value.
    cases.push_back({route, "DELETE", "/" + own + "?host=%27%25%27", "", "invalid host"});
    // A "host" key with no value is refused here, unlike a missing key, which means localhost, and
    // unlike an empty host when a user is created.
    cases.push_back({route, "DELETE", "/" + own + "?host=", "", "invalid host"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + c.rest + " " + c.body);
    // The route decides whose token is sent; each administrator case makes a new administrator.
    auto a = as(c.path == admin ? adminToken() : t.token, c.method, c.path + c.rest, c.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), c.error);
  }
  // The checks come before any contact with the agent, so neither a write nor a listing is
  // allowed.
  EXPECT_TRUE(agent->requests().empty());

  // Controls: every audience sends the plain names and patterns customers use.
  for (const auto& route : {base, admin}) {
    SCOPED_TRACE(route);
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive until the end of the round.
    const auto& token = route == admin ? adminToken() : t.token;
    EXPECT_EQ(as(token, "PUT", route + "/" + own,
                 R"({"grants": ["select", "Create Temporary Tables", "ALL PRIVILEGES", "lock  tables"]})")
                  .status,
              200);
    // The same user name exists on localhost already, so this makes a second account with a
    // network pattern as its host.
    auto remote = as(token, "POST", route, "{" + user + R"(, "host": "192.168.1.%", "grants": ["SELECT"]})");
    EXPECT_EQ(remote.status, 201) << remote.raw;
    // Clears the way for the second round, which creates the same account again through the other
    // route.
    EXPECT_EQ(as(token, "DELETE", route + "/" + own + "?host=192.168.1.%25").status, 200);
  }
}

// The database's own user is reachable whatever its length (a name over 32 characters has
// it as its user); "ALL" and MariaDB's "DELETE HISTORY" are privileges of one database.
TEST_F(DatabaseUsers, TheOwnLongUserAndEveryDatabasePrivilege) {
  // With the prefix "c1_" this is 43 characters, well over the limit of 32 that applies to other
  // user names.
  const std::string longName = prefix + std::string(40, 'l');
  createOn(*agent, longName);
  const auto longID = addDatabaseRow(t.customer.ID, longName, 1, t.subscriptionID);
  const auto longBase = fmt::format("/api/v1/databases/{}/users", longID);
  // Also too long at 36 characters, and with the right prefix, so the only difference from the
  // name above is that it isn't the database's own user.
  const std::string stranger = prefix + std::string(33, 's');  // no database's own user
  agent->clearRequests();
  struct Case {
    std::string method, path, body;
    int status;
    std::string sentGrants;  // for a 200 PUT: the grants the agent receives
  };
  // "ALL PRIVILEGE" is a near miss and is refused, while "all" in any case is sent as "ALL
  // PRIVILEGES". The delete has to stay last, since the cases before it need the user.
  const std::vector<Case> cases = {
      {"PUT", longBase + "/" + stranger, R"({"grants": ["SELECT"]})", 400, ""},
      {"POST", longBase + "/" + stranger + "/password", R"({"password": "x"})", 400, ""},
      {"PUT", longBase + "/" + longName, R"({"grants": ["ALL PRIVILEGE"]})", 400, ""},
      {"PUT", longBase + "/" + longName, R"({"grants": ["all"]})", 200, R"(["ALL PRIVILEGES"])"},
      {"PUT", longBase + "/" + longName, R"({"grants": ["SELECT", "delete history"]})", 200,
       R"(["SELECT","DELETE HISTORY"])"},
      {"PUT", base + "/" + dbName, R"({"grants": ["ALL"]})", 200, R"(["ALL PRIVILEGES"])"},
      {"POST", longBase + "/" + longName + "/password", R"({"password": "n3w-secret"})", 200, ""},
      {"DELETE", longBase + "/" + longName, "", 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    // Clearing in each round lets the counts below refer to one request only.
    agent->clearRequests();
    auto a = as(t.token, tc.method, tc.path, tc.body);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (tc.status == 400) {
      // Two reasons are possible among the refused cases: the stranger's name is too long, or the
      // privilege is unknown.
      EXPECT_TRUE(a.error() == "invalid username" || a.error() == "invalid grants") << a.error();
      EXPECT_TRUE(agent->requests().empty());
    } else if (!tc.sentGrants.empty()) {
      auto sent = agent->requests();
      // Exactly one request: for the database's own user the grants are sent without first
      // fetching the user list.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].method, "PUT");
      EXPECT_EQ(boost::json::serialize(sent[0].json().at("grants")), tc.sentGrants);
    }
  }
}

// The server is checked first. A body that isn't JSON and a name with a hyphen would each give 400
// on a working server, but here both get 502.
TEST_F(DatabaseUsers, UnreachableServerAnswersBeforeTheBodyIsRead) {
  // Changes the row behind the running wiring, so the handlers have to read the server's state
  // afresh for each request.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto a = as(t.token, "POST", base, "not json");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Server nicht erreichbar");
  auto b = as(t.token, "PUT", base + "/a-b", "");
  EXPECT_EQ(b.status, 502);
}

// A foreign database and one that doesn't exist get the same answer, so a customer can't find out
// which ids are in use. Ownership is checked before the body's rules: creating the user "x" would
// fail with 400 on the caller's own database, for want of the prefix.
TEST_F(DatabaseUsers, AnotherCustomersDatabaseIsNotFound) {
  auto other = addTenant();
  agent->clearRequests();
  struct Case {
    std::string method, path, body;
  };
  auto id = std::to_string(dbID);
  // The last id is the largest unsigned 64-bit number. It parses, but PostgreSQL's bigint ends at
  // 9223372036854775807, and it must still give 404 and not a server error.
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
  // The row is still there after the foreign delete.
  EXPECT_EQ(countRows("SELECT count(*) FROM databases"), 1);

  // Text that is no number fails while the id is read, before any lookup, and so gets 400 instead
  // of 404.
  auto bad = as(other.token, "GET", "/api/v1/databases/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid id");
  // The administrator routes reach every row.
  EXPECT_EQ(as(adminToken(), "GET", "/api/v1/admin/databases/" + id).status, 200);
}

}  // namespace
}  // namespace hd::test::databases
