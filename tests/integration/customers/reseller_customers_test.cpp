// A reseller's own customers: isolation from other resellers, creation within its own
// limit, the plan's pool and its packages, the delete refusal and ended sessions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/bcrypt.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "models/hosting.hpp"
#include "support/db_fixture.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

// Acts as a reseller on its own customers and then reads the rows directly, so both the answer and
// the stored effect are checked. Requests go through as, which adds the reseller prefix and the
// login's token. For writes that must change nothing, snapshot is taken before and after and the
// two strings are compared. Tokens of the customers themselves are tried as well, to see when a
// write ends their sessions.
class ResellerCustomers : public CustomersTest {
 protected:
  Answer as(const Login& l, std::string method, std::string path, const json::object& body = {}) {
    // GET and DELETE go out without a body. Other methods send the object, so leaving it out sends
    // "{}". The method is compared here because the next line moves it away.
    std::string text = method == "GET" || method == "DELETE" ? std::string() : json::serialize(body);
    return callAs(l.token, std::move(method), "/api/v1/reseller" + path, std::move(text));
  }
  // Names no package_id and no phone, which lets an update with this body show what happens to
  // keys that are absent.
  static json::object person(std::string email) {
    return {{"first_name", "Kai"}, {"last_name", "Kunde"}, {"email", std::move(email)}};
  }
  // Joins the customer row with the login's password hash, password version, active flag and
  // e-mail, so equal strings mean that none of these changed. Both rows must exist, because
  // value() throws otherwise.
  std::string snapshot(std::uint64_t customerID) {
    auto c = db().find<models::Customer>(customerID).value();
    auto u = db().find<models::User>(c.UserID).value();
    return json::serialize(db::toJSON(c)) + u.Password + std::to_string(u.PasswordVersion) +
           (u.Active ? "1" : "0") + u.Email;
  }
};

TEST_F(ResellerCustomers, AnotherResellersCustomerIsNotFound) {
  auto r1 = reseller(), r2 = reseller();
  auto mine = customerOf(r1.id);
  auto theirs = customerOf(r2.id);
  const std::string id = std::to_string(theirs.id);
  const std::string before = snapshot(theirs.id);
  // The bodies are ones that succeed on an own customer, so the 404 comes from the ownership and
  // not from a check of the input.
  struct Case {
    const char* method;
    std::string path;
    json::object body;
  } cases[] = {{"PUT", "/customers/" + id, person("stolen@example.com")},
               {"DELETE", "/customers/" + id, {}},
               {"POST", "/customers/" + id + "/suspend", {}},
               {"POST", "/customers/" + id + "/unsuspend", {}},
               {"POST", "/customers/" + id + "/set-password", {{"password", "Stark-Genug-1"}}}};
  for (const auto& tc : cases) {
    auto a = as(r1, tc.method, tc.path, tc.body);
    EXPECT_EQ(a.status, 404) << tc.method << " " << tc.path << a.raw;
    EXPECT_EQ(a.error(), "not_found");
    EXPECT_EQ(a.message(), "Kunde nicht gefunden");
  }
  EXPECT_EQ(snapshot(theirs.id), before);

  auto list = as(r1, "GET", "/customers");
  ASSERT_EQ(list.status, 200);
  // Asserted, not just expected, because the next line reads element 0.
  ASSERT_EQ(list.data().at("total"), 1);
  EXPECT_EQ(list.data().at("data").as_array()[0].at("id"), mine.id);
  EXPECT_EQ(as(r1, "GET", "/customers?search=Kundin").data().at("total"), 1);
  EXPECT_EQ(as(r1, "GET", "/customers?search=nobody").data().at("total"), 0);

  auto me = as(r1, "GET", "/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.data().at("id"), r1.id);
  // Two customers exist, but only the one of r1 counts.
  EXPECT_EQ(me.data().at("customers_used"), 1);

  // A reseller login without a profile.
  auto bare = addUser("reseller");
  auto lost = callAs(tokenFor(bare), "GET", "/api/v1/reseller/customers");
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.error(), "reseller_not_found");
  EXPECT_EQ(lost.message(), "Reseller-Profil nicht gefunden");
}

// The steps build on each other: the refusals must leave no customer, the two accepted creates
// then fill a limit of 2, and that number is used first as the reseller's own limit and then as
// the plan's.
TEST_F(ResellerCustomers, CreateWithinLimitsAndPackages) {
  auto r = reseller();
  auto other = reseller();
  auto adminPkg = addPackage("Admin");
  auto ownPkg = addPackage("Own", "reseller", r.id);
  auto foreignPkg = addPackage("Foreign", "reseller", other.id);

  struct Case {
    const char* name;
    // Merged over the body from person, so "email" replaces the address given there and
    // "package_id" is added to it.
    json::object extra;
    int status;
    std::string error, message;
  } refusals[] = {
      {"foreign package", {{"package_id", foreignPkg}}, 403, "package_not_owned",
       "Sie können nur Admin- oder eigene Pakete zuweisen"},
      {"missing package", {{"package_id", 999}}, 400, "package_not_found", "Paket nicht gefunden"},
      {"taken address", {{"email", other.user.Email}}, 409, "email_taken", "E-Mail-Adresse wird bereits verwendet"},
  };
  for (const auto& tc : refusals) {
    auto body = person("k@example.com");
    for (const auto& kv : tc.extra) body[kv.key()] = kv.value();
    auto a = as(r, "POST", "/customers", body);
    EXPECT_EQ(a.status, tc.status) << tc.name << a.raw;
    EXPECT_EQ(a.error(), tc.error) << tc.name;
    EXPECT_EQ(a.message(), tc.message) << tc.name;
  }

  // One customer gets the administrator's package and one the reseller's own; both are allowed, in
  // contrast to the foreign package above.
  for (auto [email, pkg] : {std::pair{"k1@example.com", adminPkg}, {"k2@example.com", ownPkg}}) {
    auto body = person(email);
    body["package_id"] = pkg;
    auto a = as(r, "POST", "/customers", body);
    ASSERT_EQ(a.status, 201) << a.raw;
    EXPECT_EQ(a.message(), "Kunde erfolgreich angelegt");
    EXPECT_EQ(a.data().at("generated_password").as_string().size(), 16u);
    auto c = db().find<models::Customer>(a.data().at("id").to_number<std::uint64_t>()).value();
    EXPECT_EQ(c.ResellerID, r.id);
    EXPECT_EQ(c.PackageID, pkg);
    auto u = db().find<models::User>(c.UserID).value();
    // The login carries the reseller as well as the customer row does; both have to be written by
    // the create.
    EXPECT_EQ(u.ResellerID, r.id);
    EXPECT_EQ(u.Role, "customer");
    // The password is returned in plain text in this answer while the row holds its hash, so the
    // two are compared through bcrypt.
    EXPECT_TRUE(bcrypt::Compare(u.Password, std::string(a.data().at("generated_password").as_string())));
  }

  // Its own limit.
  ASSERT_TRUE(db().updateColumns<models::Reseller>(r.id, {{"max_customers", 2}}));
  auto full = as(r, "POST", "/customers", person("k3@example.com"));
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.error(), "quota_exceeded");
  EXPECT_EQ(full.message(), "Kunden-Kontingent ausgeschöpft (2/2)");

  // No own limit, but the plan's pool is used up.
  models::ResellerPlan plan;
  plan.Name = "Pool";
  plan.MaxCustomers = 2;
  ASSERT_TRUE(db().insert(plan));
  // A max_customers of 0 means no own limit, which leaves the plan's 2 as the one that refuses.
  ASSERT_TRUE(db().updateColumns<models::Reseller>(r.id, {{"max_customers", 0}, {"reseller_plan_id", plan.ID}}));
  auto pool = as(r, "POST", "/customers", person("k3@example.com"));
  EXPECT_EQ(pool.status, 403);
  EXPECT_EQ(pool.error(), "quota_exceeded");
  EXPECT_EQ(pool.message(), "quota exceeded: Reseller-Pool customer-Limit (2) erreicht");
  // 0 means unlimited in the plan too, so the same request now succeeds.
  ASSERT_TRUE(db().updateColumns<models::ResellerPlan>(plan.ID, {{"max_customers", 0}}));
  EXPECT_EQ(as(r, "POST", "/customers", person("k3@example.com")).status, 201);
  // Two earlier creates and the last one make 3, so none of the refused requests left a row
  // behind.
  EXPECT_EQ(db().count<models::Customer>(db::where("reseller_id = $1", r.id)).value(), 3);
}

// Follows one customer through its life in a fixed order. After a step that ends the sessions a
// fresh token is taken, so each later check sees the effect of its own step and not of an earlier
// one.
TEST_F(ResellerCustomers, UpdateSuspendPasswordAndDelete) {
  auto r = reseller();
  auto c = customerOf(r.id);
  // Gives the customer values that the update bodies do not mention, to show whether they survive.
  ASSERT_TRUE(db().updateColumns<models::Customer>(c.id, {{"phone", "+49 2"}, {"package_id", addPackage("P")}}));
  const std::string path = "/customers/" + std::to_string(c.id);
  // Any route that needs a login would do: the answer tells whether the token is still accepted
  // and, if not, why.
  auto probe = [&](const std::string& t) { return callAs(t, "GET", "/api/v1/auth/branding"); };

  // E-mail change: sessions end; only the keys the body names change: an absent package_id
  // keeps the package, a null one removes it; phone stays.
  auto upd = as(r, "PUT", path, person("neu@example.com"));
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.data().at("email"), "neu@example.com");
  auto stored = db().find<models::Customer>(c.id).value();
  EXPECT_TRUE(stored.PackageID);
  auto unpackaged = person("neu@example.com");
  // An explicit null is different from a missing key: it takes the package away.
  unpackaged["package_id"] = nullptr;
  ASSERT_EQ(as(r, "PUT", path, unpackaged).status, 200);
  stored = db().find<models::Customer>(c.id).value();
  EXPECT_FALSE(stored.PackageID);
  EXPECT_EQ(stored.Phone, "+49 2");
  EXPECT_EQ(stored.ResellerID, r.id);
  EXPECT_EQ(db().find<models::User>(c.user.ID)->Email, "neu@example.com");
  // This token was issued before the e-mail changed.
  EXPECT_EQ(probe(c.token).error(), "token_invalidated");
  // The address belongs to the reseller's own login, so uniqueness spans all logins and not just
  // customers.
  EXPECT_EQ(as(r, "PUT", path, person(r.user.Email)).message(), "E-Mail bereits in Verwendung");

  auto token = freshToken(c.user.ID);
  // Customer 999 is not one of this reseller's, yet the answer is the policy error and not 404:
  // the password is checked before the customer is looked up.
  auto weak = as(r, "POST", "/customers/999/set-password", {{"password", "kurz"}});
  EXPECT_EQ(weak.status, 400);
  EXPECT_TRUE(weak.error().starts_with("password policy: "));
  auto noBody = as(r, "POST", path + "/set-password", json::object{});
  EXPECT_EQ(noBody.status, 400);
  EXPECT_EQ(noBody.message(), "");
  auto set = as(r, "POST", path + "/set-password", {{"password", "Stark-Genug-1"}});
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.message(), "Passwort gesetzt");
  EXPECT_EQ(probe(token).error(), "token_invalidated");

  token = freshToken(c.user.ID);
  auto sus = as(r, "POST", path + "/suspend");
  EXPECT_EQ(sus.data(), (json::object{{"id", c.id}, {"active", false}}));
  // Suspending blocks the token with an error of its own and does not invalidate it: the same
  // token works again after the unsuspend below.
  EXPECT_EQ(probe(token).error(), "account_inactive");
  EXPECT_EQ(as(r, "POST", path + "/unsuspend").data().at("active"), true);
  EXPECT_EQ(probe(token).status, 200);

  // With a subscription or a site the customer stays for the administrator's clean-up.
  auto sub = addSubscription(c.id, addPackage("Q"), "kai");
  auto held = as(r, "DELETE", path);
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.error(), "customer_has_subscriptions");
  EXPECT_EQ(held.message(), "Kunde hat noch Subscriptions und kann nur vom Administrator gelöscht werden");
  // Removed before the site is added, so that the next refusal rests on the site alone.
  ASSERT_TRUE(db().remove<models::Subscription>(sub));
  addSite(c.id, "kai.example");
  EXPECT_EQ(as(r, "DELETE", path).status, 409);
  ASSERT_TRUE(db().exec("DELETE FROM sites"));

  auto del = as(r, "DELETE", path);
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.message(), "Kunde gelöscht");
  EXPECT_FALSE(db().find<models::Customer>(c.id));
  // The login goes together with the customer, not just the customer row.
  EXPECT_FALSE(db().find<models::User>(c.user.ID));
}

// The administrator moves the customer to another reseller in a transaction held open until
// the old reseller's write waits on the row: once the move commits, the write finds nothing,
// and the customer stays as the move left it. Control: the same writes without a move.
TEST_F(ResellerCustomers, AWriteAfterAMoveFindsNothing) {
  auto r1 = reseller(), r2 = reseller();
  const auto pkg = addPackage("Moved");
  struct Case {
    const char* method;
    std::string path;  // below /customers/<id>, or the subscription's limits ("limits")
    json::object body;
  } cases[] = {{"PUT", "", person("taken-over@example.com")},
               {"DELETE", "", {}},
               {"POST", "/suspend", {}},
               {"POST", "/set-password", {{"password", "Stark-Genug-1"}}},
               {"POST", "/unsuspend", {}},
               {"PUT", "limits", {{"cpu_quota_percent", 50}}}};
  int n = 0;
  // The round without a move comes first and must give 200 throughout, which shows that the 404s
  // of the second round come from the move and not from the requests.
  for (bool moved : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.method) + " " + tc.path + (moved ? " after a move" : ""));
      // A new customer for each case, since the writes change or delete it.
      auto c = customerOf(r1.id);
      const auto sub = addSubscription(c.id, pkg, "moved" + std::to_string(++n));
      if (std::string_view(tc.path) == "/unsuspend") {
        // An active customer would look the same after an unsuspend; starting inactive makes a
        // write that landed visible in the snapshot.
        ASSERT_TRUE(db().updateColumns<models::Customer>(c.id, {{"active", false}}));
      }
      const std::string path = tc.path == "limits" ? fmt::format("/subscriptions/{}/resource-limits", sub)
                                                   : fmt::format("/customers/{}{}", c.id, tc.path);
      if (std::string_view(tc.method) == "DELETE") {
        // A customer with a subscription is refused with 409, so without this the delete would not
        // get as far as the row.
        ASSERT_TRUE(db().remove<models::Subscription>(sub));
      }
      // Taken after the preparations above, so that only the write under test can make a
      // difference.
      const std::string before = snapshot(c.id);
      Answer a;
      // Kept in a lambda so the identical request runs either directly or while the move's
      // transaction is open.
      auto write = [&] { a = as(r1, tc.method, path, tc.body); };
      if (!moved) {
        write();
        EXPECT_EQ(a.status, 200) << a.raw;
        continue;
      }
      commitDuringWrite(db(), "UPDATE customers SET reseller_id = $1 WHERE id = $2", {r2.id, c.id}, write);
      EXPECT_EQ(a.status, 404) << a.raw;
      auto stored = db().find<models::Customer>(c.id);
      ASSERT_TRUE(stored) << "the old owner's delete found nothing";
      EXPECT_EQ(stored->ResellerID, r2.id) << "the move stands";
      // The snapshot contains reseller_id, so the move is undone before comparing; any difference
      // left would come from the old owner's write.
      ASSERT_TRUE(db().updateColumns<models::Customer>(c.id, {{"reseller_id", r1.id}}));
      EXPECT_EQ(snapshot(c.id), before) << "nothing of the old owner's write landed";
      // A failed count becomes -1 and fails the comparison instead of passing as 0.
      EXPECT_EQ(db().count<models::ResourceLimit>(db::where("subscription_id = $1", sub)).value_or(-1), 0);
    }
  }
}

}  // namespace
}  // namespace hd::test::customers
