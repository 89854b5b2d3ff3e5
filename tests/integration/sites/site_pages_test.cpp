// Custom error pages and password-protected directories through the router: create order,
// agent first, text checks, lists, foreign rows, deletion with the site gone, and no
// htpasswd password in an answer or a log line.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "integration/sites/site_fixture.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using SitePages = SiteTest;

// Leaves "customer_id" out when it is 0, which is how the tests send an administrator request
// without a customer and a plain customer request.
std::string errorDocBody(std::uint64_t siteID, int code, std::string_view path, std::uint64_t customerID = 0) {
  json::object o{{"site_id", siteID}, {"status_code", code}, {"document_path", path}};
  if (customerID) o["customer_id"] = customerID;
  return json::serialize(o);
}

// A table of refused requests comes first and must not reach the agent. One accepted create then
// fixes the exact agent message, and one create refused by the agent shows that the row is stored
// only after the agent agrees.
TEST_F(SitePages, ErrorDocumentCreateOrder) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "pages.example");
  struct Case {
    std::string token;
    std::string path;
    std::string body;
    int status;
    const char* error;
  };
  // The trailing underscore keeps the path apart from the fixture's `admin` token, which the table
  // uses too.
  const std::string admin_ = "/api/v1/admin/error-documents";
  const std::string cust = "/api/v1/error-documents";
  // A null error marks a body that fails to parse into the request, here for lack of
  // "status_code"; such answers are checked by message. The long path has 256 characters with its
  // slash. The last two rows show that the site must belong to the customer acting or named, for
  // administrators as well.
  const Case cases[] = {
      {t.token, cust, R"({"site_id":1,"document_path":"/e.html"})", 400, nullptr},
      {admin, admin_, errorDocBody(s.ID, 404, "/e.html"), 400, "customer_id required"},
      {t.token, cust, errorDocBody(s.ID, 401, "/e.html"), 400, "invalid status_code"},
      {t.token, cust, errorDocBody(s.ID, 404, "e.html"), 400, "invalid path"},
      {t.token, cust, errorDocBody(s.ID, 404, "/../x.html"), 400, "invalid path"},
      {t.token, cust, errorDocBody(s.ID, 404, "/a b.html"), 400, "invalid path"},
      {t.token, cust, errorDocBody(s.ID, 404, "/a;return 200.html"), 400, "invalid path"},
      {t.token, cust, errorDocBody(s.ID, 404, "/" + std::string(255, 'a')), 400, "invalid path"},
      {other.token, cust, errorDocBody(s.ID, 404, "/e.html"), 404, "site not found"},
      {admin, admin_, errorDocBody(s.ID, 404, "/e.html", other.customerID), 404, "site not found"},
  };
  for (const auto& tc : cases) {
    auto a = callAs(tc.token, "POST", tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body << a.raw;
    if (tc.error) {
      EXPECT_EQ(a.error(), tc.error) << tc.body;
    } else {
      EXPECT_EQ(a.message(), "Ungültige Anfrage");
    }
  }
  EXPECT_TRUE(agentCalls().empty());

  // A foreign "customer_id" in a customer's body is ignored.
  auto a = callAs(t.token, "POST", cust, errorDocBody(s.ID, 503, "/errors/503.html", other.customerID));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Fehlerdokument erfolgreich eingerichtet");
  // The row belongs to the caller's own customer although the body named another one.
  EXPECT_EQ(a.data().at("customer_id"), t.customerID);
  EXPECT_EQ(a.data().at("domain"), "pages.example");
  // The name stays empty on the customer routes; the administrator's list below fills it in.
  EXPECT_EQ(a.data().at("customer_name"), "");
  auto sent = agentBodies("POST", "/api/v1/errordocs");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the serialized text fixes the key order and also fails if a further key is sent to
  // the agent.
  EXPECT_EQ(json::serialize(sent[0]),
            fmt::format(R"({{"username":"{}","status_code":503,"document_path":"/errors/503.html"}})", s.LinuxUsername));

  // The agent refuses: nothing is stored.
  agent->script("POST", "/api/v1/errordocs", fake::Reply::error(500, "disk full"));
  a = callAs(admin, "POST", admin_, errorDocBody(s.ID, 404, "/e.html", t.customerID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent konnte das Fehlerdokument nicht einrichten");
  auto rows = db().list<models::ErrorDocument>();
  // The one row is from the accepted create; the refused one added nothing.
  ASSERT_EQ(rows->size(), 1u);
  // The request carries no subscription, so this id has to come from the site's row.
  EXPECT_EQ(rows->at(0).SubscriptionID, t.subscriptionID);
}

// The path lands in an error_page directive, where nginx expands variables and captures at
// request time ("/$http_x_f" served another tenant's file): only literal paths inside the
// site reach the agent, on both routes.
TEST_F(SitePages, ErrorDocumentPathsAreLiteral) {
  auto t = addTenant();
  auto s = addSite(t, "literal.example");
  struct Case {
    std::string path;
    int status;  // 201 or 400 "invalid path"
  };
  // The refused paths cover nginx variables in plain and braced form, a numbered capture, parent
  // directories, a query string and line breaks, which could end the directive early.
  const Case cases[] = {
      {"/errors/404.html", 201},
      {"/$http_x_f", 400},
      {"/$remote_user", 400},
      {"/$arg_f", 400},
      {"/$1", 400},
      {"/errors/${status}.html", 400},
      {"/../../other/public_html/wp-config.php", 400},
      {"/a?x", 400},
      {"/err\n.html", 400},
      {"/e.html\n}", 400},
  };
  // Ten paths on two routes. The accepted path is created for the same site and status code in
  // both rounds, so a repeated create must answer 201 again.
  for (const bool asAdmin : {false, true}) {
    for (const auto& k : cases) {
      // Empties the agent's record, so the checks for no call and for exactly one call concern
      // this request alone.
      agent->clearRequests();
      auto a = asAdmin ? callAs(admin, "POST", "/api/v1/admin/error-documents",
                                errorDocBody(s.ID, 404, k.path, t.customerID))
                       : callAs(t.token, "POST", "/api/v1/error-documents", errorDocBody(s.ID, 404, k.path));
      // Fatal, because the code below reads "data" from the answer, and its branch depends on the
      // expected status.
      ASSERT_EQ(a.status, k.status) << k.path << a.raw;
      if (k.status == 400) {
        EXPECT_EQ(a.error(), "invalid path") << k.path;
        EXPECT_TRUE(agentCalls().empty()) << k.path;
        continue;
      }
      auto sent = agentBodies("POST", "/api/v1/errordocs");
      ASSERT_EQ(sent.size(), 1u);
      // The path must arrive and come back unchanged, with no normalizing or escaping on the way.
      EXPECT_EQ(sent[0].at("document_path").as_string(), k.path);
      EXPECT_EQ(a.data().at("document_path").as_string(), k.path);
    }
  }
}

// Starts with three documents, two for one tenant and one for another, so each list shows whether
// foreign rows leak in. The deletes then go through a foreign row, a row whose site is gone, and
// an agent that fails once.
TEST_F(SitePages, ListsAndDeletes) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "lists.example");
  auto os = addSite(other, "other.example");
  ASSERT_EQ(callAs(t.token, "POST", "/api/v1/error-documents", errorDocBody(s.ID, 404, "/nf.html")).status, 201);
  ASSERT_EQ(callAs(t.token, "POST", "/api/v1/error-documents", errorDocBody(s.ID, 500, "/ie.html")).status, 201);
  auto foreign = callAs(other.token, "POST", "/api/v1/error-documents", errorDocBody(os.ID, 404, "/x.html"));
  ASSERT_EQ(foreign.status, 201) << foreign.raw;

  auto a = callAs(t.token, "GET", "/api/v1/error-documents?sort=status_code&order=desc");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("total"), 2);
  // Descending by status code puts 500 before 404, the reverse of the order in which they were
  // created.
  EXPECT_EQ(a.data().at("data").at(0).at("status_code"), 500);
  EXPECT_EQ(a.data().at("data").at(0).at("customer_name"), "");
  // The ids restart in SetUp, so adding 1000 names a subscription that doesn't exist. An empty
  // result has 0 pages, not 1.
  a = callAs(t.token, "GET", fmt::format("/api/v1/error-documents?subscription_id={}", t.subscriptionID + 1000));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.data().at("data").as_array().empty());
  EXPECT_EQ(a.data().at("total_pages"), 0);
  a = callAs(t.token, "GET", "/api/v1/error-documents?subscription_id=abc");
  EXPECT_EQ(a.status, 500) << a.raw;
  // The search text is only found in the site's domain, not in the document's path "/x.html".
  a = callAs(admin, "GET", "/api/v1/admin/error-documents?search=other.example");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.data().at("total"), 1);
  EXPECT_EQ(a.data().at("data").at(0).at("customer_name"), "Erika Muster");

  const auto foreignID = foreign.data().at("id").to_number<std::uint64_t>();
  a = callAs(t.token, "DELETE", fmt::format("/api/v1/error-documents/{}", foreignID));
  // A foreign document gets the same answer as a missing one, so the caller doesn't learn that the
  // id exists.
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.error(), "error document not found");
  EXPECT_TRUE(agentBodies("DELETE", "/api/v1/errordocs").empty());

  // The site is gone: the row goes without an agent call.
  ASSERT_TRUE(db().remove<models::Site>(os.ID));
  a = callAs(admin, "DELETE", fmt::format("/api/v1/admin/error-documents/{}", foreignID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Fehlerdokument erfolgreich entfernt");
  EXPECT_TRUE(agentBodies("DELETE", "/api/v1/errordocs").empty());

  // The list now holds only this customer's two documents; either would do for the deletes below.
  const auto mine = callAs(t.token, "GET", "/api/v1/error-documents").data().at("data").at(0).at("id").to_number<std::uint64_t>();
  // The scripted failure is used up by the first delete. That delete must keep the row, or the
  // second attempt could not find it and succeed.
  agent->script("DELETE", "/api/v1/errordocs", fake::Reply::error(500, "busy"));
  a = callAs(t.token, "DELETE", fmt::format("/api/v1/error-documents/{}", mine));
  EXPECT_EQ(a.status, 502) << a.raw;
  a = callAs(t.token, "DELETE", fmt::format("/api/v1/error-documents/{}", mine));
  ASSERT_EQ(a.status, 200) << a.raw;
  // One call for the refused delete and one for the repeat; the two deletes of the foreign
  // document added none.
  EXPECT_EQ(agentBodies("DELETE", "/api/v1/errordocs").size(), 2u);
  // Of three documents, the foreign one and one of the customer's own are gone.
  EXPECT_EQ(db().count<models::ErrorDocument>().value(), 1);
}

// A null `users` leaves the key out, while an empty array is sent as such. The two are different
// requests: the first is refused and the second accepted.
std::string protectBody(std::uint64_t siteID, std::string_view path, std::string_view realm, json::value users,
                        std::uint64_t customerID = 0) {
  json::object o{{"site_id", siteID}, {"path", path}, {"realm", realm}};
  if (!users.is_null()) o["users"] = users;
  if (customerID) o["customer_id"] = customerID;
  return json::serialize(o);
}

// As with error documents, refused requests come first and must not reach the agent. The accepted
// and the refused create then run with the log captured, to show that the htpasswd password
// appears neither in the answer nor in the log.
TEST_F(SitePages, ProtectedDirectoryCreate) {
  auto t = addTenant();
  auto other = addTenant();
  auto denied = addTenant([](models::Package& p) { p.PermManageHtpasswd = false; });
  auto s = addSite(t, "protect.example");
  auto ds = addSite(denied, "denied.example");
  // The password holds a word that occurs nowhere else in the test data, so a plain text search
  // for it is reliable.
  const json::value users = json::array{json::object{{"username", "anna"}, {"password", "Geheim-123!"}}};
  const std::string cust = "/api/v1/protected-dirs";
  const std::string adm = "/api/v1/admin/protected-dirs";
  struct Case {
    std::string token;
    std::string path;
    std::string body;
    int status;
    const char* error;
  };
  // Rows with a null error fail to parse, because "users" or a user's "password" is missing. A
  // realm of 129 characters is refused. A colon is refused in a name because it separates name and
  // hash in an htpasswd line. A package without the permission blocks an administrator too when
  // acting for that customer.
  const Case cases[] = {
      {t.token, cust, protectBody(s.ID, "/private", "Members", nullptr), 400, nullptr},
      {t.token, cust, protectBody(s.ID, "/private", "Members", json::array{json::object{{"username", "a"}}}), 400,
       nullptr},
      {admin, adm, protectBody(s.ID, "/private", "Members", users), 400, "customer_id required"},
      {t.token, cust, protectBody(s.ID, "../../other", "Members", users), 400, "invalid path"},
      {t.token, cust, protectBody(s.ID, "/priv ate", "Members", users), 400, "invalid path"},
      {t.token, cust, protectBody(s.ID, "/p\"riv", "Members", users), 400, "invalid path"},
      {t.token, cust, protectBody(s.ID, "/private", "Mem\"bers", users), 400, "invalid realm"},
      {t.token, cust, protectBody(s.ID, "/private", "Mem\nbers", users), 400, "invalid realm"},
      {t.token, cust, protectBody(s.ID, "/private", std::string(129, 'r'), users), 400, "invalid realm"},
      {t.token, cust,
       protectBody(s.ID, "/private", "Members", json::array{json::object{{"username", "a:b"}, {"password", "x"}}}),
       400, "invalid username"},
      {t.token, cust,
       protectBody(s.ID, "/private", "Members", json::array{json::object{{"username", "a b"}, {"password", "x"}}}),
       400, "invalid username"},
      {denied.token, cust, protectBody(ds.ID, "/private", "Members", users), 403, "permission_denied"},
      {admin, adm, protectBody(ds.ID, "/private", "Members", users, denied.customerID), 403, "permission_denied"},
      {other.token, cust, protectBody(s.ID, "/private", "Members", users), 404, "site not found"},
  };
  for (const auto& tc : cases) {
    auto a = callAs(tc.token, "POST", tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body << a.raw;
    if (tc.error) {
      EXPECT_EQ(a.error(), tc.error) << tc.body;
    } else {
      EXPECT_EQ(a.message(), "Ungültige Anfrage");
    }
  }
  EXPECT_TRUE(agentCalls().empty());

  // Log lines can come from other threads, such as the agent's, so appending to the string needs
  // the lock.
  std::mutex mu;
  std::string logged;
  // The sink holds references to `mu` and `logged`, so it must be removed before this function
  // returns.
  log::setSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged += l;
  });
  auto a = callAs(t.token, "POST", cust, protectBody(s.ID, "private/area", "Members Only", users));
  // Scripted between the two calls, so the first create succeeds and only the second is refused.
  // Both outcomes are logged into the same capture.
  agent->script("POST", "/api/v1/htpasswd", fake::Reply::error(500, "no space"));
  auto refused = callAs(admin, "POST", adm, protectBody(s.ID, "/other", "Members", users, t.customerID));
  // Comes before the fatal assertions: one that returned early would otherwise leave a sink
  // pointing at destroyed locals.
  log::setSink(nullptr);
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Verzeichnisschutz erfolgreich eingerichtet");
  EXPECT_EQ(a.raw.find("Geheim"), std::string::npos);
  EXPECT_EQ(a.raw.find("anna"), std::string::npos);
  EXPECT_EQ(refused.status, 502) << refused.raw;
  EXPECT_EQ(logged.find("Geheim"), std::string::npos) << logged;
  auto sent = agentBodies("POST", "/api/v1/htpasswd");
  // The refused create reached the agent as well; sent[0] is the accepted one.
  ASSERT_EQ(sent.size(), 2u);
  // The password must be in this message even though it is kept out of the answer and the log. The
  // path keeps its form without a leading slash.
  EXPECT_EQ(json::serialize(sent[0]),
            fmt::format(R"({{"username":"{}","domain":"protect.example","path":"private/area","realm":"Members Only",)"
                        R"("users":[{{"username":"anna","password":"Geheim-123!"}}]}})",
                        s.LinuxUsername));
  auto rows = db().list<models::ProtectedDir>();
  ASSERT_EQ(rows->size(), 1u) << "the refused create left no row";
  EXPECT_EQ(rows->at(0).SubscriptionID, s.SubscriptionID);

  // Empty user list passes to the agent as an empty list.
  a = callAs(t.token, "POST", cust, protectBody(s.ID, "/open", "R", json::array{}));
  ASSERT_EQ(a.status, 201) << a.raw;
  // The key has to be present, since at() throws when it is missing, and its list empty.
  EXPECT_TRUE(agentBodies("POST", "/api/v1/htpasswd").back().at("users").as_array().empty());
}

// Path, realm and users land in a location block and the password file: the path stays a
// plain directory under the document root, the realm one line of a quoted nginx string (no
// quote, backslash or "$"), the users htpasswd names,
// on both routes and before any agent call. The path reaches the agent as sent.
TEST_F(SitePages, ProtectedDirectoryTextsAreChecked) {
  auto t = addTenant();
  auto s = addSite(t, "guard.example");
  // Builds a list with a single user, the shape the "users" key expects.
  auto user = [](std::string_view name, std::string_view password) {
    return json::value(json::array{json::object{{"username", name}, {"password", password}}});
  };
  struct Case {
    std::string path;
    std::string realm;
    json::value users;
    const char* error;  // nullptr: created
  };
  // The customers' root is refused with or without a leading slash, but
  // "/var/www/customers-archive" passes: the comparison ends at a path segment, not in the middle
  // of a name. Each refused row has one bad field, so the expected error names the check that
  // caught it. A line break in a password would start a second entry in the password file.
  const Case cases[] = {
      {"/admin", "Members only", user("editor", "Geheim-123!"), nullptr},
      {"admin/reports", "Members only", user("editor", "Geheim-123!"), nullptr},
      {"/a$remote_user", "Members only", user("editor", "x"), "invalid path"},
      {"../../other/public_html", "Members only", user("editor", "x"), "invalid path"},
      {"/admin/../..", "Members only", user("editor", "x"), "invalid path"},
      {"/admin { }", "Members only", user("editor", "x"), "invalid path"},
      {"/var/www/customers/tenantb/public_html", "Members only", user("editor", "x"), "invalid path"},
      {"var/www/customers", "Members only", user("editor", "x"), "invalid path"},
      {"/var/www/customers-archive", "Members only", user("editor", "x"), nullptr},
      {"/admin", "R ${remote_user}", user("editor", "x"), "invalid realm"},
      {"/admin", "R\"; auth_basic off; #", user("editor", "x"), "invalid realm"},
      {"/admin", "R \\ x", user("editor", "x"), "invalid realm"},
      // nginx's double-quoted string holds UTF-8, "'" and braces as they are.
      {"/admin", "Geschützter Bereich", user("editor", "x"), nullptr},
      {"/admin", "Members' Area", user("editor", "x"), nullptr},
      {"/admin", "Équipe {intern}; Zugang", user("editor", "x"), nullptr},
      {"/admin", "Members only", user("edi\u2028tor", "x"), "invalid username"},
      {"/admin", "Members only", user("editor:x", "x"), "invalid username"},
      {"/admin", "Members only", user("editor", "x\nroot:$apr1$"), "invalid password"},
  };
  // All rows run on the customer route and again on the administrator's, so neither can skip a
  // check. Accepted rows share one site and "/admin" recurs, so protecting the same path again
  // must also answer 201.
  for (const bool asAdmin : {false, true}) {
    for (const auto& k : cases) {
      agent->clearRequests();
      auto a = asAdmin ? callAs(admin, "POST", "/api/v1/admin/protected-dirs",
                                protectBody(s.ID, k.path, k.realm, k.users, t.customerID))
                       : callAs(t.token, "POST", "/api/v1/protected-dirs", protectBody(s.ID, k.path, k.realm, k.users));
      if (k.error) {
        EXPECT_EQ(a.status, 400) << k.path << " " << k.realm << a.raw;
        EXPECT_EQ(a.error(), k.error) << k.path << " " << k.realm;
        // One bad field is enough to keep the whole request from the agent, even when the others
        // are valid.
        EXPECT_TRUE(agentCalls().empty()) << k.path << " " << k.realm;
        continue;
      }
      ASSERT_EQ(a.status, 201) << k.path << a.raw;
      auto sent = agentBodies("POST", "/api/v1/htpasswd");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].at("path").as_string(), k.path);
      EXPECT_EQ(sent[0].at("realm").as_string(), k.realm);
      // Compares the complete list, so the password must arrive unchanged too.
      EXPECT_EQ(sent[0].at("users"), k.users);
    }
  }
}

// Protects two directories of one site, then checks searching, sorting and tenant separation. It
// deletes one with the site present and the other after the site is removed.
TEST_F(SitePages, ProtectedDirectoryListsAndDeletes) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSite(t, "dirs.example");
  const json::value users = json::array{json::object{{"username", "u"}, {"password", "p"}}};
  ASSERT_EQ(callAs(t.token, "POST", "/api/v1/protected-dirs", protectBody(s.ID, "/a", "Alpha", users)).status, 201);
  auto b = callAs(t.token, "POST", "/api/v1/protected-dirs", protectBody(s.ID, "/b", "Beta", users));
  ASSERT_EQ(b.status, 201);

  // Customers search path and realm only; administrators the domain too.
  auto a = callAs(t.token, "GET", "/api/v1/protected-dirs?search=dirs.example");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("total"), 0);
  EXPECT_TRUE(a.data().at("data").as_array().empty());
  // Part of a word in lower case finds the realm "Beta"; the path "/b" doesn't contain it.
  a = callAs(t.token, "GET", "/api/v1/protected-dirs?search=bet");
  EXPECT_EQ(a.data().at("total"), 1);
  a = callAs(admin, "GET", "/api/v1/admin/protected-dirs?search=dirs.example&sort=path&order=desc");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("total"), 2);
  // Descending by path puts "/b" before "/a".
  EXPECT_EQ(a.data().at("data").at(0).at("path"), "/b");
  a = callAs(other.token, "GET", "/api/v1/protected-dirs");
  EXPECT_EQ(a.data().at("total"), 0);

  const auto id = b.data().at("id").to_number<std::uint64_t>();
  a = callAs(other.token, "DELETE", fmt::format("/api/v1/protected-dirs/{}", id));
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.error(), "protected directory not found");
  // Ownership is checked before the agent is called, so the foreign request can't remove the
  // protection on the server.
  EXPECT_TRUE(agentBodies("DELETE", "/api/v1/htpasswd").empty());
  a = callAs(t.token, "DELETE", fmt::format("/api/v1/protected-dirs/{}", id));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Verzeichnisschutz erfolgreich entfernt");
  auto sent = agentBodies("DELETE", "/api/v1/htpasswd");
  ASSERT_EQ(sent.size(), 1u);
  // The delete message carries only the Linux user and the path; the create message also names the
  // domain.
  EXPECT_EQ(json::serialize(sent[0]), fmt::format(R"({{"username":"{}","path":"/b"}})", s.LinuxUsername));

  ASSERT_TRUE(db().remove<models::Site>(s.ID));
  // "/b" was deleted above, so the single remaining row is "/a".
  const auto left = db().list<models::ProtectedDir>()->at(0).ID;
  a = callAs(t.token, "DELETE", fmt::format("/api/v1/protected-dirs/{}", left));
  ASSERT_EQ(a.status, 200) << a.raw;
  // Still the one call made for "/b": with the site gone, only the row is removed.
  EXPECT_EQ(agentBodies("DELETE", "/api/v1/htpasswd").size(), 1u);
  EXPECT_EQ(db().count<models::ProtectedDir>().value(), 0);
}

}  // namespace
}  // namespace hd::test::sites
