// The administrator's reseller routes: create within the plan, the list with its usage in
// one statement per page, update with and without a plan key, delete, suspend and the customers.
#include <gtest/gtest.h>

#include <atomic>

#include "core/bcrypt.hpp"
#include "handlers/reseller/reseller.hpp"
#include "http/context.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

// Logs in one administrator per test and sends the requests through that token. The tests then
// compare the answers with the rows in the database, so that a correct answer over wrong storage
// is noticed too.
class ResellerAdmin : public CustomersTest {
 protected:
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    adm = admin();
  }
  // GET and DELETE are sent without a body; other methods send at least "{}". The text is built
  // first because the method string is moved away in the call after it.
  Answer as(std::string method, std::string path, const json::object& body = {}) {
    std::string text = method == "GET" || method == "DELETE" ? std::string() : json::serialize(body);
    return callAs(adm.token, std::move(method), std::move(path), std::move(text));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. GoogleTest
  // builds a new fixture for each test, so the names start again at "Plan 1", which the list test
  // relies on.
  std::uint64_t addPlan(std::int64_t maxCustomers, std::int64_t maxSites = 0) {
    models::ResellerPlan p;
    p.Name = "Plan " + std::to_string(++plans);
    p.MaxCustomers = maxCustomers;
    p.MaxSites = maxSites;
    EXPECT_TRUE(db().insert(p));
    return p.ID;
  }
  // The base body for create and update; the tests add keys to it or overwrite them.
  static json::object person(std::string email) {
    return {{"first_name", "Rolf"}, {"last_name", "Reis"}, {"email", std::move(email)}};
  }

  Login adm;
  int plans = 0;
};

// Several rows contain two errors at once, and the one reported fixes the order of the checks: a
// taken address comes before an unknown plan, and MaxCustomers before MaxSites.
TEST_F(ResellerAdmin, CreateChecksInOrderAndMakesBothRows) {
  // The plan allows 10 customers and 5 sites. In the "unlimited" row max_customers is left out,
  // which counts as 0, meaning unlimited, and so exceeds 10.
  auto plan = addPlan(10, 5);
  struct Case {
    const char* name;
    json::object extra;
    int status;
    std::string error, message;
  } cases[] = {
      {"unknown plan", {{"reseller_plan_id", 999}}, 400, "plan_not_found", "Reseller-Plan nicht gefunden"},
      {"unlimited against plan",
       {{"reseller_plan_id", plan}},
       400,
       "limit_exceeds_plan",
       "MaxCustomers: Plan erlaubt maximal 10, aber unbegrenzt (0) wurde angefragt"},
      {"above plan",
       {{"reseller_plan_id", plan}, {"max_customers", 11}, {"max_sites", 6}},
       400,
       "limit_exceeds_plan",
       "MaxCustomers: Plan erlaubt maximal 10, aber 11 wurde angefragt"},
      {"taken e-mail first", {{"email", "taken@example.com"}, {"reseller_plan_id", 999}}, 409, "email_taken",
       "E-Mail-Adresse wird bereits verwendet"},
      {"missing names", {{"first_name", ""}}, 400, "", "Ungültige Anfrage"},
  };
  // The address belongs to a user with the customer role, so the check has to look beyond
  // resellers.
  addUser("customer", "taken@example.com");
  for (const auto& tc : cases) {
    auto body = person("new@example.com");
    // Keys in extra replace those of the base body, which is how a row empties first_name or swaps
    // the address.
    for (const auto& kv : tc.extra) body[kv.key()] = kv.value();
    auto a = as("POST", "/api/v1/admin/resellers", body);
    EXPECT_EQ(a.status, tc.status) << tc.name << a.raw;
    // An empty error in the table means that the code is not compared for that row; the message is
    // compared in each one.
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error) << tc.name;
    }
    EXPECT_EQ(a.message(), tc.message) << tc.name;
  }
  // None of the refused requests may leave a reseller behind.
  EXPECT_EQ(db().count<models::Reseller>().value(), 0);

  // A policy minimum above 16 lengthens the generated password instead of failing.
  setSetting("password_min_length", "20");
  auto body = person("new@example.com");
  body["reseller_plan_id"] = plan;
  // Exactly the plan's maximum is still allowed, whereas 11 was refused above.
  body["max_customers"] = 10;
  // A limit of -1 passes although the plan allows 5 sites, and it is stored unchanged.
  body["max_sites"] = -1;
  auto a = as("POST", "/api/v1/admin/resellers", body);
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Reseller erfolgreich angelegt");
  // The answer carries the generated password in plain text, while the user row holds a bcrypt
  // hash. The last check of this test proves that the two belong together.
  std::string pw(a.data().at("generated_password").as_string());
  EXPECT_EQ(pw.size(), 20u);
  auto r = db().find<models::Reseller>(a.data().at("id").to_number<std::uint64_t>()).value();
  EXPECT_EQ(r.ResellerPlanID, plan);
  EXPECT_EQ(r.MaxSites, -1);
  auto u = db().find<models::User>(r.UserID).value();
  EXPECT_EQ(u.Role, "reseller");
  EXPECT_TRUE(bcrypt::Compare(u.Password, pw));
}

TEST_F(ResellerAdmin, ListCountsUsagePerReseller) {
  auto plan = addPlan(0);
  auto r1 = reseller(plan), r2 = reseller();
  // "Zeta" gives the search for "zet" its only match and puts this reseller first when sorted by
  // company in descending order.
  ASSERT_TRUE(db().updateColumns<models::Reseller>(r2.id, {{"company", "Zeta"}}));
  // The rows are spread over two customers, and c1 has one site but two mailboxes. A query that
  // joined sites and mailboxes directly would count that site twice and report 3 sites instead of
  // 2.
  auto c1 = customerOf(r1.id), c2 = customerOf(r1.id);
  customerOf(r2.id);
  addSite(c1.id, "a.example");
  addSite(c2.id, "b.example");
  addDomain(c1.id, "a.example");
  addDatabase(c2.id, "db_b");
  addMailbox(c1.id, "info@a.example");
  addMailbox(c1.id, "post@a.example");

  // Zero is out of range for both parameters, so the defaults are expected: page 1 with 25
  // entries.
  auto list = as("GET", "/api/v1/admin/resellers?page=0&per_page=0");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.data().at("page"), 1);
  EXPECT_EQ(list.data().at("per_page"), 25);
  const auto& items = list.data().at("data").as_array();
  ASSERT_EQ(items.size(), 2u);
  const auto& one = items[0].as_object();
  EXPECT_EQ(one.at("id"), r1.id);
  EXPECT_EQ(one.at("customers_used"), 2);
  EXPECT_EQ(one.at("sites_used"), 2);
  EXPECT_EQ(one.at("domains_used"), 1);
  EXPECT_EQ(one.at("databases_used"), 1);
  EXPECT_EQ(one.at("mailboxes_used"), 2);
  EXPECT_EQ(one.at("reseller_plan_name"), "Plan 1");
  EXPECT_EQ(items[1].at("customers_used"), 1);
  EXPECT_EQ(items[1].at("sites_used"), 0);
  // Without a plan the name is an empty string, but the id key is missing altogether.
  EXPECT_EQ(items[1].at("reseller_plan_name"), "");
  EXPECT_FALSE(items[1].as_object().contains("reseller_plan_id"));

  // "%" and "_" match themselves, not every row.
  EXPECT_EQ(as("GET", "/api/v1/admin/resellers?search=%25").data().at("total"), 0);
  EXPECT_EQ(as("GET", "/api/v1/admin/resellers?search=_").data().at("total"), 0);
  // In the query "%25" is the encoded percent sign, so "50%25" searches for the text "50%", which
  // only this company contains.
  ASSERT_TRUE(db().updateColumns<models::Reseller>(r1.id, {{"company", "50% Hosting"}}));
  EXPECT_EQ(as("GET", "/api/v1/admin/resellers?search=50%25").data().at("total"), 1);
  // A lower-case fragment must find "Zeta": the search ignores case and matches parts of a value.
  auto z = as("GET", "/api/v1/admin/resellers?search=zet");
  ASSERT_EQ(z.data().at("total"), 1);
  EXPECT_EQ(as("GET", "/api/v1/admin/resellers?sort=company&order=desc").data().at("data").as_array()[0].at("id"),
            r2.id);

  auto got = as("GET", "/api/v1/admin/resellers/" + std::to_string(r1.id));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.data().at("sites_used"), 2);
  auto missing = as("GET", "/api/v1/admin/resellers/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "not_found");
  EXPECT_EQ(missing.message(), "Reseller nicht gefunden");

  auto customers = as("GET", "/api/v1/admin/resellers/" + std::to_string(r1.id) + "/customers");
  ASSERT_EQ(customers.data().as_array().size(), 2u);
  // A reseller without customers answers with an empty array, not null.
  auto none = reseller();
  EXPECT_EQ(as("GET", "/api/v1/admin/resellers/" + std::to_string(none.id) + "/customers").data(), json::array());
}

// The page and its usage come from one statement: ties of the sort column stay in id order
// across pages, and every item is what the single read answers for the same reseller.
TEST_F(ResellerAdmin, ListPageIsTwoStatementsAndMatchesTheSingleReads) {
  // Only r2 gets a plan and r1 gets no customers, so the comparison with the single reads also
  // covers missing plans and zero usage.
  auto plan = addPlan(0);
  auto r1 = reseller(), r2 = reseller(plan), r3 = reseller();
  auto c1 = customerOf(r2.id), c2 = customerOf(r2.id), c3 = customerOf(r3.id);
  addSite(c1.id, "one.example");
  addSite(c3.id, "three.example");
  addDomain(c2.id, "two.example");
  addDatabase(c1.id, "db_one");
  addMailbox(c3.id, "info@three.example");
  customer();  // no reseller: counted for nobody

  // Three resellers at two per page make pages of 2 and 1. Collecting the ids over both shows a
  // reseller that is repeated or dropped at the page boundary.
  std::vector<std::uint64_t> seen;
  for (std::string page : {"1", "2"}) {
    auto list = as("GET", "/api/v1/admin/resellers?per_page=2&sort=last_name&order=desc&page=" + page);
    ASSERT_EQ(list.status, 200) << list.raw;
    EXPECT_EQ(list.data().at("total"), 3);
    for (const auto& item : list.data().at("data").as_array()) {
      auto id = item.at("id").to_number<std::uint64_t>();
      seen.push_back(id);
      auto single = as("GET", "/api/v1/admin/resellers/" + std::to_string(id));
      // Comparing the serialized text also catches a different order of keys, which comparing the
      // JSON objects would not.
      EXPECT_EQ(json::serialize(item), json::serialize(single.data())) << id;
    }
  }
  // The resellers tie on the last name, so ids are expected in ascending order although the sort
  // is descending.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{r1.id, r2.id, r3.id}));

  // The handler is called directly on a counting database, so the statements for routing and login
  // stay out of the count. Two are expected for one row per page as well as for fifty, so none may
  // be issued per reseller.
  std::atomic<int> statements{0};
  handlers::ResellerHandler h(countingDB(statements), w->resolver);
  for (std::string query : {"per_page=1", "per_page=50&search=Rita&sort=company&order=desc"}) {
    http::Request req = http::testing::makeRequest("GET", "/api/v1/admin/resellers?" + query);
    http::testing::Recorder rec;
    http::Context c(req, rec);
    // Reset last, right before the call, so that each query is counted on its own.
    statements = 0;
    h.AdminList(c);
    EXPECT_EQ(rec.status, 200) << rec.body;
    EXPECT_EQ(statements.load(), 2) << query;
  }
}

// A reseller of thousands of customers: the list is written a batch at a time, its bytes
// those of the whole list answered at once (every customer of the reseller, by id).
TEST_F(ResellerAdmin, CustomersOfAResellerAreStreamedWhole) {
  // The second reseller's customer must not show up in the stream.
  auto r = reseller();
  auto other = reseller();
  customerOf(other.id);
  // One statement creates all 4500 rows. Every third customer is inactive, so 1500 of them would
  // be lost if the route filtered on active. The quote in the last name needs JSON escaping, and
  // created_at falls as g rises, so sorting by creation time would not give the expected id order.
  auto ins = db().exec(
      "INSERT INTO customers (user_id, reseller_id, first_name, last_name, company, email, active, created_at, "
      "updated_at) SELECT 800000 + g, $1, 'Vorname' || g, 'Nachname \"' || g, '', 'kunde' || g || '@stream.example', "
      "g % 3 <> 0, now() - g * interval '1 minute', now() FROM generate_series(1, 4500) g",
      {r.id});
  ASSERT_TRUE(ins) << ins.error().msg;
  auto rows = db().list<models::Customer>(db::where("reseller_id = $1", r.id).orderBy("id"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4500u);
  // The keys must be in the order of the real answer, because the comparison below is made on
  // bytes.
  const auto want =
      json::serialize(json::object{{"data", db::toJSON(*rows)}, {"error", nullptr}, {"message", "OK"}});

  // Counts the chunks and passes them on to the base, which still collects the whole body.
  struct Recorded : http::testing::Recorder {
    int writes = 0;
    bool write(std::string_view chunk) override {
      ++writes;
      return Recorder::write(chunk);
    }
  };
  Recorded rec;
  auto req = http::testing::makeRequest("GET", "/api/v1/admin/resellers/" + std::to_string(r.id) + "/customers",
                                        {{"Authorization", "Bearer " + admin().token}}, {}, std::string(access::kPeer));
  // Goes through the engine with its own recorder, since the individual writes have to be observed
  // and not just the finished answer.
  engine->Serve(req, rec);
  ASSERT_EQ(rec.status, 200);
  EXPECT_TRUE(rec.ended);
  // More than four writes show that the list left in batches; the body check then shows that the
  // joins between them add or lose nothing.
  EXPECT_GT(rec.writes, 4);
  EXPECT_EQ(rec.body, want);
}

TEST_F(ResellerAdmin, UpdateKeepsThePlanUnlessTheKeyIsGiven) {
  auto small = addPlan(3), big = addPlan(50);
  auto r = reseller(small);
  const std::string path = "/api/v1/admin/resellers/" + std::to_string(r.id);
  // The reseller's own address is sent again and must not count as taken. The same body is reused
  // throughout, so keys set in one step are still there in the next.
  auto body = person(r.user.Email);

  body["max_customers"] = 5;  // absent key: the current plan stays and bounds the limits
  auto refused = as("PUT", path, body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.message(), "MaxCustomers: Plan erlaubt maximal 3, aber 5 wurde angefragt");

  // Two customers fit the small plan's 3, and the plan must survive an update that does not
  // mention it.
  body["max_customers"] = 2;
  ASSERT_EQ(as("PUT", path, body).status, 200);
  EXPECT_EQ(db().find<models::Reseller>(r.id)->ResellerPlanID, small);

  body["reseller_plan_id"] = big;
  // 40 is more than the small plan's 3 but within the big plan's 50, so this passes only if the
  // limits are checked against the plan in the request.
  body["max_customers"] = 40;
  ASSERT_EQ(as("PUT", path, body).status, 200);
  EXPECT_EQ(db().find<models::Reseller>(r.id)->ResellerPlanID, big);

  body["reseller_plan_id"] = nullptr;  // explicit null removes the plan
  // Under a plan with a maximum, 0 would be refused as unlimited. It is accepted here because the
  // same request removes the plan.
  body["max_customers"] = 0;
  body["email"] = "moved@example.com";
  auto a = as("PUT", path, body);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "OK");
  // The update answers with the reseller alone, without the usage counts of the list and the
  // single read.
  EXPECT_FALSE(a.data().as_object().contains("customers_used"));
  auto stored = db().find<models::Reseller>(r.id).value();
  EXPECT_FALSE(stored.ResellerPlanID);
  EXPECT_EQ(stored.Email, "moved@example.com");
  // The address is kept in the reseller row and in the login's user row, and both have to change
  // together.
  EXPECT_EQ(db().find<models::User>(r.user.ID)->Email, "moved@example.com");

  body["email"] = adm.user.Email;
  EXPECT_EQ(as("PUT", path, body).error(), "email_taken");
  // The body still holds the taken address, so not_found shows that the reseller is looked up
  // before the address is checked.
  EXPECT_EQ(as("PUT", "/api/v1/admin/resellers/999", body).error(), "not_found");
}

TEST_F(ResellerAdmin, DeleteDetachesCustomersAndSuspendBlocksTheLogin) {
  auto r = reseller();
  auto c = customerOf(r.id);
  const std::string path = "/api/v1/admin/resellers/" + std::to_string(r.id);

  auto sus = as("POST", path + "/suspend");
  ASSERT_EQ(sus.status, 200);
  EXPECT_EQ(sus.data(), (json::object{{"id", r.id}, {"active", false}}));
  // Suspending twice is not an error.
  EXPECT_EQ(as("POST", path + "/suspend").status, 200);
  EXPECT_FALSE(db().find<models::User>(r.user.ID)->Active);
  // The token was issued before the suspension, so the active flag has to be checked on the
  // request and not only at login. The same token works again after the suspension is lifted.
  EXPECT_EQ(callAs(r.token, "GET", "/api/v1/reseller/me").error(), "account_inactive");
  ASSERT_EQ(as("POST", path + "/unsuspend").data().at("active"), true);
  EXPECT_EQ(callAs(r.token, "GET", "/api/v1/reseller/me").status, 200);

  // Deleting removes the reseller and its login, but the customer and the customer's login stay.
  // Both hold a ResellerID that has to be cleared.
  auto del = as("DELETE", path);
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.message(), "Reseller gelöscht");
  EXPECT_FALSE(db().find<models::Reseller>(r.id));
  EXPECT_FALSE(db().find<models::User>(r.user.ID));
  EXPECT_FALSE(db().find<models::Customer>(c.id)->ResellerID);
  EXPECT_FALSE(db().find<models::User>(c.user.ID)->ResellerID);
  // The row is gone by now, so a repeated delete answers 404, unlike a repeated suspend.
  EXPECT_EQ(as("DELETE", path).status, 404);
}

}  // namespace
}  // namespace hd::test::customers
