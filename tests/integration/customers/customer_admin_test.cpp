// The administrator's customer routes end to end: create with its refusals and its
// compensation, read, list, update (absent keys keep their values, a move meanwhile stands),
// suspend, set-password, and the sessions that end with them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/bcrypt.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "support/db_fixture.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

// Runs the administrator's customer routes over the API and compares the answers with the rows
// behind them. A customer consists of a profile and a login in users, so the tests look at both
// through stored() and user(). SetUp() logs in one administrator, as() sends requests with that
// token, and create() with person() supplies the customers the other routes work on. Two tests
// interleave an update with a competing delete or move, and the last one follows the customer's
// own sessions through the changes that end them.
class CustomerAdmin : public CustomersTest {
 protected:
  // Stops after a skip or a fatal failure in the base set-up, since the steps below need what it
  // prepares. The spawn hook stores the work it is given and does not run it, so a test can count
  // background tasks without waiting for threads.
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    adm = admin();
    w->customer->setSpawn([this](std::function<void()> t) { tasks.push_back(std::move(t)); });
  }
  // A GET goes out with an empty body; other methods send the object, which is "{}" when the
  // caller passes none.
  Answer as(std::string method, std::string path, const json::object& body = {}) {
    std::string text = method == "GET" ? std::string() : json::serialize(body);
    return callAs(adm.token, std::move(method), std::move(path), std::move(text));
  }
  Answer create(json::object body) { return as("POST", "/api/v1/admin/customers", body); }
  // Holds just the three fields that create and update insist on; tests add the rest key by key.
  static json::object person(std::string email, std::string first = "Anna") {
    return {{"first_name", std::move(first)}, {"last_name", "Berg"}, {"email", std::move(email)}};
  }
  // value() throws when the row is missing, so a test ends there and does not go on with an empty
  // record. The same holds for user().
  models::Customer stored(std::uint64_t id) { return db().find<models::Customer>(id).value(); }
  models::User user(std::uint64_t id) { return db().find<models::User>(id).value(); }

  Login adm;
  std::vector<std::function<void()>> tasks;
};

TEST_F(CustomerAdmin, CreateMakesLoginAndProfileOnce) {
  auto r = reseller();
  auto body = person("anna@example.com");
  body["company"] = "Berg AG";
  body["phone"] = "+49 1";
  body["city"] = "Bonn";
  body["reseller_id"] = r.id;
  // Sent on purpose although create ignores it; the stored row is checked for the opposite below.
  body["active"] = false;
  auto a = create(body);
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Kunde erstellt");
  const auto& d = a.data().as_object();
  // Boost.JSON keeps keys in insertion order, so comparing lists checks the order of the fields as
  // well as their presence.
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "email", "first_name", "last_name", "company", "phone",
                                            "street", "city", "zip", "country", "generated_password"}));
  std::string pw(d.at("generated_password").as_string());
  EXPECT_EQ(pw.size(), 16u);

  auto c = stored(d.at("id").to_number<std::uint64_t>());
  EXPECT_TRUE(c.Active);  // whatever the body says
  EXPECT_EQ(c.ResellerID, r.id);
  EXPECT_EQ(c.City, "Bonn");
  EXPECT_FALSE(c.PackageID);
  auto u = user(c.UserID);
  EXPECT_EQ(u.Role, "customer");
  EXPECT_TRUE(u.Active);
  EXPECT_FALSE(u.ResellerID);  // only the profile is attached
  EXPECT_EQ(u.PasswordVersion, 0);
  // The users row holds only the hash, so the password from the answer is checked against it.
  EXPECT_TRUE(bcrypt::Compare(u.Password, pw));
  EXPECT_EQ(tasks.size(), 0u);  // no notifier in this wiring: no welcome mail

  // Any role's address is taken.
  for (const auto& email : {std::string("anna@example.com"), adm.user.Email, r.user.Email}) {
    auto again = create(person(email));
    EXPECT_EQ(again.status, 409) << email;
    EXPECT_EQ(again.error(), "E-Mail wird bereits verwendet");
    EXPECT_EQ(again.message(), "Ein Benutzer mit dieser E-Mail existiert bereits");
  }
  // last_name is left out, which makes the body invalid.
  auto bad = create({{"first_name", "A"}, {"email", "x@example.com"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "Invalid request body");
  // Still one profile, so neither the three conflicts nor the invalid body left a row behind.
  EXPECT_EQ(db().count<models::Customer>().value(), 1);
}

TEST_F(CustomerAdmin, FailedProfileInsertLeavesNoLogin) {
  // The trigger fails the insert into customers while users stays writable, so the request breaks
  // between the two halves of a customer.
  ASSERT_TRUE(db().exec("CREATE FUNCTION refuse_customer() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'refused'; END$$"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_customer BEFORE INSERT ON customers FOR EACH ROW "
                        "EXECUTE FUNCTION refuse_customer()"));
  auto a = create(person("boom@example.com"));
  // Dropped before the answer is checked, so a failed expectation cannot leave the refusal in
  // place. The trigger goes before the function it depends on.
  ASSERT_TRUE(db().exec("DROP TRIGGER refuse_customer ON customers"));
  ASSERT_TRUE(db().exec("DROP FUNCTION refuse_customer()"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), "Kunde konnte nicht erstellt werden");
  EXPECT_EQ(a.message(), "");
  // No login may remain, otherwise the address would be taken and a second attempt would get a
  // conflict.
  EXPECT_EQ(db().count<models::User>(db::where("email = $1", "boom@example.com")).value(), 0);
}

TEST_F(CustomerAdmin, GetAndList) {
  auto r1 = reseller();  // no company: shown by name
  ASSERT_TRUE(db().updateColumns<models::Reseller>(r1.id, {{"first_name", "Rita"}, {"last_name", "Roth"}}));
  auto r2 = reseller();
  ASSERT_TRUE(db().updateColumns<models::Reseller>(r2.id, {{"company", "Hosting GmbH"}}));

  std::vector<std::uint64_t> ids;
  // The e-mail addresses sort in the opposite order to the ids (z1, y2, x3), so sorting by one
  // cannot be mistaken for the other. The first name "aXYZb" is there for the wildcard search.
  for (auto [first, email] : {std::pair{"aXYZb", "z1@example.com"}, {"Bert", "y2@example.com"},
                              {"Cleo", "x3@example.com"}}) {
    auto a = create(person(email, first));
    ASSERT_EQ(a.status, 201) << a.raw;
    ids.push_back(a.data().at("id").to_number<std::uint64_t>());
  }
  ASSERT_TRUE(db().updateColumns<models::Customer>(ids[0], {{"reseller_id", r1.id}}));
  ASSERT_TRUE(db().updateColumns<models::Customer>(ids[1], {{"reseller_id", r2.id}}));
  // The first customer subscribes to Pro twice and to Basic once, with Pro first. The expected
  // "Basic, Pro" therefore shows that names are listed once and sorted.
  auto basic = addPackage("Basic"), pro = addPackage("Pro");
  addSubscription(ids[0], pro, "sub1");
  addSubscription(ids[0], basic, "sub2");
  addSubscription(ids[0], pro, "sub3");
  addSite(ids[0], "a.example");
  addSite(ids[0], "b.example");
  addDomain(ids[0], "a.example");
  addDatabase(ids[0], "db_a");
  // Assigned on the profile without a subscription, to tell the two sources of a package name
  // apart.
  ASSERT_TRUE(db().updateColumns<models::Customer>(ids[2], {{"package_id", basic}}));

  // Every parameter is out of range: the unknown sort column falls back to ascending id and takes
  // the direction with it, 500 per page becomes 200, and page 0 becomes 1.
  auto list = as("GET", "/api/v1/admin/customers?sort=password&order=DESC&per_page=500&page=0");
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& page = list.data().as_object();
  EXPECT_EQ(page.at("page"), 1);
  EXPECT_EQ(page.at("per_page"), 200);
  EXPECT_EQ(page.at("total"), 3);
  EXPECT_EQ(page.at("total_pages"), 1);
  const auto& items = page.at("data").as_array();
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(items[i].at("id"), ids[i]);  // by id, ascending
  const auto& first = items[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : first) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "first_name", "last_name", "company", "email", "active",
                                            "reseller_id", "reseller_name", "package_name", "sites_count",
                                            "domains_count", "databases_count", "created_at"}));
  EXPECT_EQ(first.at("reseller_name"), "Rita Roth");
  EXPECT_EQ(first.at("package_name"), "Basic, Pro");
  EXPECT_EQ(first.at("sites_count"), 2);
  EXPECT_EQ(first.at("domains_count"), 1);
  EXPECT_EQ(first.at("databases_count"), 1);
  EXPECT_EQ(items[1].at("reseller_name"), "Hosting GmbH");
  // Without a reseller the name key is left out altogether, while reseller_id stays in the answer
  // as null.
  EXPECT_FALSE(items[2].as_object().contains("reseller_name"));
  EXPECT_TRUE(items[2].at("reseller_id").is_null());
  EXPECT_EQ(items[2].at("package_name"), "");  // its own package is not a subscription's

  // "%25" decodes to "%", so the search text is "a%b" and matches "aXYZb" alone.
  auto searched = as("GET", "/api/v1/admin/customers?search=a%25b");  // the "%" is a wildcard
  ASSERT_EQ(searched.status, 200);
  ASSERT_EQ(searched.data().at("total"), 1);
  EXPECT_EQ(searched.data().at("data").as_array()[0].at("id"), ids[0]);
  // Descending order gives z1, y2 and x3; with two per page the second page holds just the third.
  auto byEmail = as("GET", "/api/v1/admin/customers?sort=email&order=desc&per_page=2&page=2");
  ASSERT_EQ(byEmail.data().at("data").as_array().size(), 1u);
  EXPECT_EQ(byEmail.data().at("data").as_array()[0].at("id"), ids[2]);  // x3 is last descending

  auto got = as("GET", "/api/v1/admin/customers/" + std::to_string(ids[2]));
  ASSERT_EQ(got.status, 200);
  keys.clear();
  for (const auto& kv : got.data().as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "reseller_id", "first_name", "last_name", "company",
                                            "email", "active", "package_id", "package_name", "sites_count",
                                            "domains_count", "databases_count", "created_at", "updated_at"}));
  // Unlike the list, which shows "" for this customer, the single view names the package assigned
  // on the profile.
  EXPECT_EQ(got.data().at("package_name"), "Basic");
  EXPECT_EQ(as("GET", "/api/v1/admin/customers/" + std::to_string(ids[0])).data().at("sites_count"), 2);

  auto missing = as("GET", "/api/v1/admin/customers/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "customer not found");
  EXPECT_EQ(missing.message(), "No customer with the given ID exists");
  // An id that is not a number is refused as such and not reported as a missing customer.
  EXPECT_EQ(as("GET", "/api/v1/admin/customers/abc").error(), "invalid id");
}

TEST_F(CustomerAdmin, UpdateReplacesOnlyTheKeysItCarries) {
  auto r = reseller();
  auto other = reseller();
  // Each case lists the keys added to the update and then the state expected afterwards. Every
  // customer starts with phone "+49 1", notes "VIP", the first reseller and an active account, so
  // an unchanged value means the key was left alone.
  struct Case {
    const char* name;
    json::object extra;  // beside first_name, last_name and email
    std::string phone, notes;
    std::optional<std::uint64_t> reseller;
    bool active;
  };
  std::vector<Case> cases = {
      {"absent keys keep", {}, "+49 1", "VIP", r.id, true},
      {"empty text replaces", {{"phone", ""}, {"notes", nullptr}}, "", "", r.id, true},
      {"null reseller detaches", {{"reseller_id", nullptr}}, "+49 1", "VIP", std::nullopt, true},
      {"new reseller", {{"reseller_id", other.id}}, "+49 1", "VIP", other.id, true},
      {"active false suspends", {{"active", false}}, "+49 1", "VIP", r.id, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Each case creates its own customer, keep1 to keep5, so no case sees the changes of another.
    auto body = person("keep" + std::to_string(++n) + "@example.com");
    body["phone"] = "+49 1";
    body["notes"] = "VIP";
    body["reseller_id"] = r.id;
    auto made = create(body);
    ASSERT_EQ(made.status, 201) << made.raw;
    auto id = made.data().at("id").to_number<std::uint64_t>();
    auto before = stored(id);

    // Repeats the stored e-mail: a changed one would raise the password version, which is expected
    // to stay 0 below.
    auto upd = person(before.Email, "Neu");
    // Copies a null as a null, which differs from leaving the key out: it clears notes and
    // detaches the reseller.
    for (const auto& kv : tc.extra) upd[kv.key()] = kv.value();
    auto a = as("PUT", "/api/v1/admin/customers/" + std::to_string(id), upd);
    ASSERT_EQ(a.status, 200) << tc.name << a.raw;
    EXPECT_EQ(a.message(), "Customer updated successfully");
    EXPECT_EQ(a.data().at("first_name"), "Neu");
    auto after = stored(id);
    EXPECT_EQ(after.FirstName, "Neu") << tc.name;
    EXPECT_EQ(after.Phone, tc.phone) << tc.name;
    EXPECT_EQ(after.Notes, tc.notes) << tc.name;
    EXPECT_EQ(after.ResellerID, tc.reseller) << tc.name;
    EXPECT_EQ(after.Active, tc.active) << tc.name;
    // The flag is kept in both rows, so the update has to carry it over to the login.
    EXPECT_EQ(user(after.UserID).Active, tc.active) << tc.name;
    EXPECT_EQ(user(after.UserID).PasswordVersion, 0) << tc.name;  // same e-mail: sessions stay
  }

  // Path id 1 stands for the first customer of the loop, which holds as long as ids start at 1 in
  // this test.
  auto taken = as("PUT", "/api/v1/admin/customers/1", person(adm.user.Email));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), "email already in use");
  EXPECT_EQ(taken.message(), "A user with this email address already exists");
  EXPECT_EQ(as("PUT", "/api/v1/admin/customers/999", person("q@example.com")).status, 404);
  EXPECT_EQ(as("PUT", "/api/v1/admin/customers/1", {{"first_name", "x"}}).message(), "Invalid request body");
}

// An update that read its record before a delete committed must not write it back as a
// new row: it answers the route's 404 and the row stays gone.
TEST_F(CustomerAdmin, UpdateRacingADeleteDoesNotReviveTheRow) {
  auto made = create(person("race@example.com"));
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto customerID = made.data().at("id").to_number<std::uint64_t>();
  const auto packageID = addPackage("race-package");
  // The same race is run on the customer and the package route, which answer with different error
  // texts.
  struct Case {
    std::string table, path;
    json::object body;
    std::string error;
  } cases[] = {
      {"customers", "/api/v1/admin/customers/" + std::to_string(customerID), person("race@example.com", "Neu"),
       "customer not found"},
      {"packages", "/api/v1/admin/packages/" + std::to_string(packageID), {{"name", "renamed"}}, "not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    const auto id = tc.table == "customers" ? customerID : packageID;
    Answer a;
    // The PUT is passed as a callback so that the helper can place the delete around it; its
    // answer lands in the variable outside the lambda.
    deleteDuringUpdate(db(), tc.table, id, [&] { a = as("PUT", tc.path, tc.body); });
    EXPECT_EQ(a.status, 404) << a.raw;
    EXPECT_EQ(a.error(), tc.error);
    // A table name cannot be a bound parameter, so it is formatted in from the fixed cases above,
    // while the id is bound. The direct count shows that the update did not insert the row again.
    auto left = db().query(fmt::format("SELECT count(*) FROM {} WHERE id = $1", tc.table), {id});
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)[0][0].as<std::int64_t>(), 0);
  }
}

// An update that read the customer before a move to another reseller committed writes only
// the keys it carries: the move stands. Control: the same update without a move.
TEST_F(CustomerAdmin, UpdateRacingAMoveKeepsTheMove) {
  auto r1 = reseller(), r2 = reseller();
  int n = 0;
  // The control runs first and shows that the update by itself leaves the reseller unchanged.
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "after a move" : "no move");
    auto body = person("moving" + std::to_string(++n) + "@example.com");
    body["reseller_id"] = r1.id;
    auto made = create(body);
    ASSERT_EQ(made.status, 201) << made.raw;
    const auto id = made.data().at("id").to_number<std::uint64_t>();
    // The body repeats the e-mail and carries no reseller_id, so nothing in it asks for a change
    // of reseller.
    auto upd = person(body.at("email").as_string().c_str(), "Neu");
    upd["notes"] = "moved meanwhile";
    const std::string path = "/api/v1/admin/customers/" + std::to_string(id);
    Answer a;
    // Both branches run the same request, so the competing move is the only difference between
    // them.
    auto write = [&] { a = as("PUT", path, upd); };
    if (moved)
      commitDuringWrite(db(), "UPDATE customers SET reseller_id = $1 WHERE id = $2", {r2.id, id}, write);
    else
      write();
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.data().at("first_name"), "Neu");
    auto after = stored(id);
    // Writing back the whole record read earlier would restore r1 here; the notes check shows that
    // the update itself still took effect.
    EXPECT_EQ(after.ResellerID, moved ? r2.id : r1.id);
    EXPECT_EQ(after.Notes, "moved meanwhile");
  }
}

// Follows one customer through three changes and probes a session after each. A new password and a
// new e-mail end a session for good, while a suspension only blocks it until it is lifted.
TEST_F(CustomerAdmin, PasswordEmailAndSuspensionEndSessions) {
  auto made = create(person("sess@example.com"));
  ASSERT_EQ(made.status, 201);
  auto id = made.data().at("id").to_number<std::uint64_t>();
  auto userID = made.data().at("user_id").to_number<std::uint64_t>();
  const std::string path = "/api/v1/admin/customers/" + std::to_string(id);
  auto token = freshToken(userID);
  // Any route behind the login would do, since just the status and the error code are of interest.
  auto probe = [&](const std::string& t) { return callAs(t, "GET", "/api/v1/auth/branding"); };
  // Confirms that the session works at the start, so a later 401 is due to the change in between.
  ASSERT_EQ(probe(token).status, 200);

  // The policy is checked before the customer is looked up.
  auto weak = as("POST", "/api/v1/admin/customers/999/set-password", {{"password", "short"}});
  EXPECT_EQ(weak.status, 400);
  EXPECT_TRUE(weak.error().starts_with("password policy: ")) << weak.error();
  EXPECT_EQ(weak.message(), weak.error());
  // With a password that meets the policy the same unknown id now gets the not-found message, so
  // the earlier 400 was about the password.
  EXPECT_EQ(as("POST", "/api/v1/admin/customers/999/set-password", {{"password", "Stark-Genug-1"}}).message(),
            "Kunde nicht gefunden");
  EXPECT_EQ(as("POST", path + "/set-password", json::object{}).message(), "Ungültige Anfrage");

  auto set = as("POST", path + "/set-password", {{"password", "Stark-Genug-1"}});
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.message(), "Passwort gesetzt");
  EXPECT_TRUE(set.data().is_null());
  EXPECT_TRUE(bcrypt::Compare(user(userID).Password, "Stark-Genug-1"));
  auto old = probe(token);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.error(), "token_invalidated");
  EXPECT_EQ(old.message(), "Your session has been invalidated. Please log in again.");

  // The previous token is spent, so a new one is needed to see the effect of the e-mail change by
  // itself.
  token = freshToken(userID);
  ASSERT_EQ(as("PUT", path, person("sess-new@example.com")).status, 200);
  // The address is stored on the login and on the profile, and both have to change together.
  EXPECT_EQ(user(userID).Email, "sess-new@example.com");
  EXPECT_EQ(stored(id).Email, "sess-new@example.com");
  EXPECT_EQ(probe(token).error(), "token_invalidated");

  token = freshToken(userID);
  auto sus = as("POST", path + "/suspend");
  ASSERT_EQ(sus.status, 200);
  EXPECT_EQ(sus.message(), "Customer suspended successfully");
  EXPECT_EQ(sus.data(), (json::object{{"id", id}, {"active", false}}));
  // The error code differs from the password case: the session is refused because of the account's
  // state.
  auto off = probe(token);
  EXPECT_EQ(off.status, 401);
  EXPECT_EQ(off.error(), "account_inactive");
  EXPECT_EQ(off.message(), "Your account has been deactivated");
  EXPECT_EQ(as("POST", path + "/suspend").status, 200);  // again: still fine
  auto un = as("POST", path + "/unsuspend");
  EXPECT_EQ(un.message(), "Customer unsuspended successfully");
  // The same token works again, so suspending did not raise the password version.
  EXPECT_EQ(probe(token).status, 200);
  EXPECT_TRUE(stored(id).Active);
  // Both calls are recorded, including the repeated one that found the customer already suspended.
  EXPECT_EQ(db().count<models::AuditLog>(db::where("resource_type = 'customer' AND action = 'suspend'")).value(), 2);
  EXPECT_EQ(as("POST", "/api/v1/admin/customers/999/suspend").error(), "customer not found");
}

}  // namespace
}  // namespace hd::test::customers
