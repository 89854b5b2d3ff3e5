// Impersonation through the route table: starts by an administrator and a reseller, the
// return, the refusals, and what the log tables record.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "integration/access/access_fixture.hpp"

namespace hd::test::access {
namespace {

// Starts impersonations as an administrator or a reseller, uses the resulting token on other
// routes, and compares the answers, the token's claims and the two log tables. A start returns a
// token for the target that also names the actor, and the return route trades it for a token of
// the actor. The administrators' route takes the ID of a user, while the resellers' route takes
// the ID of a customer profile, so the two must not be mixed up. Most tests change the database
// between start and use, because the right to act is checked against the stored state on each
// request.
class AccessImpersonation : public AccessTest {
 protected:
  // Puts a customer profile over any login, whatever its role, which the refusal tests rely on. No
  // reseller ID means the customer belongs to no reseller. The checks in these helpers are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  models::Customer addCustomer(const models::User& login, std::optional<std::uint64_t> resellerID,
                               std::string first = "Erika", std::string last = "Muster") {
    models::Customer c;
    c.UserID = login.ID;
    c.ResellerID = resellerID;
    c.FirstName = std::move(first);
    c.LastName = std::move(last);
    c.Email = login.Email;
    EXPECT_TRUE(db().insert(c));
    return c;
  }
  models::Reseller addReseller(const models::User& login) {
    models::Reseller r;
    r.UserID = login.ID;
    r.FirstName = "Rita";
    r.LastName = "Reseller";
    EXPECT_TRUE(db().insert(r));
    return r;
  }
  // Reads the rows in the order they were written. A failed read marks the test as failed and
  // gives an empty list, so callers that index into the result check its size first.
  std::vector<models::ImpersonationLog> steps() {
    auto rows = db().list<models::ImpersonationLog>(db::all().orderBy("id"));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<models::ImpersonationLog>{};
  }
  std::vector<models::AuditLog> audit() {
    auto rows = db().list<models::AuditLog>(db::all().orderBy("id"));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<models::AuditLog>{};
  }
};

std::uint64_t num(const boost::json::value& v) { return v.to_number<std::uint64_t>(); }

// The raw payload of a token, to see which keys it carries.
boost::json::object payloadOf(const std::string& token) {
  // The payload is the middle of the token's three dot-separated parts. With dots at positions 3
  // and 8, the text taken starts at 4 and is 4 characters long. The signature is not checked here.
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto text = crypto::base64RawURLDecode(token.substr(first + 1, second - first - 1));
  EXPECT_TRUE(text);
  return boost::json::parse(text ? *text : "{}").as_object();
}

TEST_F(AccessImpersonation, AdminActsAsCustomerAndReturns) {
  auto admin = addUser("admin");
  auto login = addUser("customer");
  // A version other than zero shows that the token carries the target's stored password version
  // and not a default.
  ASSERT_TRUE(db().updateColumns<models::User>(login.ID, {{"password_version", 3}}));
  addCustomer(login, std::nullopt);
  auto adminToken = tokenFor(admin);

  auto start = callAs(adminToken, "POST", fmt::format("/api/v1/admin/impersonate/{}", login.ID));
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(start.message(), "OK");
  EXPECT_EQ(start.error(), "<null>");
  const auto& d = start.data().as_object();
  EXPECT_EQ(num(d.at("impersonated_by")), admin.ID);
  EXPECT_EQ(d.at("original_role"), "admin");
  const auto& user = d.at("user").as_object();
  EXPECT_EQ(num(user.at("id")), login.ID);
  EXPECT_EQ(user.at("email").as_string(), login.Email);
  EXPECT_EQ(user.at("role"), "customer");
  EXPECT_EQ(user.at("first_name"), "Erika");
  EXPECT_EQ(user.at("last_name"), "Muster");

  std::string token(d.at("token").as_string());
  auto claims = claimsOf(token);
  EXPECT_EQ(claims.UserID, login.ID);
  EXPECT_EQ(claims.Role, "customer");
  EXPECT_EQ(claims.ImpersonatedBy, admin.ID);
  EXPECT_EQ(claims.OriginalRole, "admin");
  EXPECT_EQ(claims.PasswordVersion, 3u);
  // Both times are optional and must be present before the subtraction dereferences them.
  ASSERT_TRUE(claims.IssuedAt && claims.ExpiresAt);
  // An impersonation lasts two hours, while the token given back by the return lasts 24.
  EXPECT_EQ(*claims.ExpiresAt - *claims.IssuedAt, std::chrono::hours(2));
  // Looked up in the raw payload, since the key must be absent and not just empty.
  EXPECT_FALSE(payloadOf(token).contains("iss"));

  // The token is the customer's: administrator routes refuse it, starting again is nested.
  EXPECT_EQ(callAs(token, "GET", "/api/v1/admin/audit-logs").status, 403);
  auto nested = callAs(token, "POST", fmt::format("/api/v1/admin/impersonate/{}", login.ID));
  EXPECT_EQ(nested.status, 403);  // the role check refuses before the handler
  // A key made meanwhile belongs to the customer.
  auto key = callAs(token, "POST", "/api/v1/auth/api-keys", R"({"name": "as customer"})");
  ASSERT_EQ(key.status, 201);
  // One key exists at this point, so the first row found is the one just made. It is the
  // customer's although an administrator acted, and the administrator's own list stays empty.
  EXPECT_EQ(db().first<models::ApiKey>(db::all())->UserID, login.ID);
  EXPECT_TRUE(callAs(adminToken, "GET", "/api/v1/auth/api-keys").data().as_array().empty());

  auto back = callAs(token, "POST", "/api/v1/auth/return");
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.message(), "OK");
  const auto& bd = back.data().as_object();
  EXPECT_EQ(num(bd.at("user").at("id")), admin.ID);
  EXPECT_EQ(bd.at("user").at("role"), "admin");
  // Three fields make up the whole user object here; the start's answer has the first and last
  // name as well.
  EXPECT_EQ(bd.at("user").as_object().size(), 3u);
  std::string returned(bd.at("token").as_string());
  auto rc = claimsOf(returned);
  EXPECT_EQ(rc.UserID, admin.ID);
  // The returned token must be an ordinary one. If it still named an actor, the administrator
  // would remain in an impersonation.
  EXPECT_FALSE(rc.ImpersonatedBy);
  EXPECT_EQ(rc.OriginalRole, "");
  EXPECT_EQ(*rc.ExpiresAt - *rc.IssuedAt, std::chrono::hours(24));
  EXPECT_FALSE(payloadOf(returned).contains("iss"));
  EXPECT_EQ(callAs(returned, "GET", "/api/v1/admin/audit-logs").status, 200);

  auto log = steps();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Action, "login_as");
  EXPECT_EQ(log[0].ActorUserID, admin.ID);
  EXPECT_EQ(log[0].TargetUserID, login.ID);
  EXPECT_EQ(log[0].IPAddress, kPeer);
  EXPECT_EQ(log[1].Action, "return");
  // The return was sent with the customer's token, yet the actor recorded is the administrator and
  // the target is the customer, as in the start.
  EXPECT_EQ(log[1].ActorUserID, admin.ID);
  EXPECT_EQ(log[1].TargetUserID, login.ID);

  auto rows = audit();
  // Searched by action and not by position, because other steps, such as making the key, may add
  // rows of their own.
  auto start_ = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.Action == "impersonate_start"; });
  ASSERT_NE(start_, rows.end());
  EXPECT_EQ(start_->ResourceType, "user");
  EXPECT_EQ(start_->ResourceID, login.ID);
  EXPECT_EQ(start_->ResourceName, login.Email);
  EXPECT_EQ(start_->Details, fmt::format("actor={}", admin.ID));
  EXPECT_EQ(start_->UserID, admin.ID);
  auto end_ = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.Action == "impersonate_end"; });
  ASSERT_NE(end_, rows.end());
  EXPECT_EQ(end_->ResourceID, login.ID);
  // The end entry records the target by ID alone; the start entry has the email address as well.
  EXPECT_EQ(end_->ResourceName, "");
  EXPECT_EQ(end_->Details, fmt::format("returned_to={}", admin.ID));
}

// The target is a reseller, so the token passes the role check of the resellers' route and reaches
// the check for nesting, which a customer's token would not.
TEST_F(AccessImpersonation, AdminActingAsResellerCannotStartAgain) {
  auto admin = addUser("admin");
  auto rlogin = addUser("reseller");
  auto reseller = addReseller(rlogin);
  auto clogin = addUser("customer");
  auto customer = addCustomer(clogin, reseller.ID);

  auto start = callAs(tokenFor(admin), "POST", fmt::format("/api/v1/admin/impersonate/{}", rlogin.ID));
  ASSERT_EQ(start.status, 200) << start.raw;
  EXPECT_EQ(start.data().at("user").at("first_name"), "Rita");
  std::string token(start.data().at("token").as_string());
  EXPECT_EQ(claimsOf(token).Role, "reseller");

  // The customer belongs to this very reseller, which leaves the nesting as the one reason to
  // refuse.
  auto nested = callAs(token, "POST", fmt::format("/api/v1/reseller/impersonate/{}", customer.ID));
  EXPECT_EQ(nested.status, 403);
  EXPECT_EQ(nested.error(), "nested_impersonation");
  EXPECT_EQ(nested.message(), "Impersonation aus einer Impersonation-Session heraus ist nicht erlaubt");
  // The refused second start leaves no step behind.
  EXPECT_EQ(steps().size(), 1u);
}

TEST_F(AccessImpersonation, AdminRefusals) {
  auto admin = addUser("admin");
  auto other = addUser("admin");
  auto inactive = addUser("customer", {}, false);
  auto token = tokenFor(admin);
  // The whole text must be a number: 1x is malformed and gives 400, while -3 is read as a number
  // that no user has and gives 404. Acting as oneself falls under the same refusal as acting as
  // another administrator.
  struct Case {
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {std::to_string(other.ID), 403, "cannot impersonate another admin"},
      {std::to_string(admin.ID), 403, "cannot impersonate another admin"},
      {"999999", 404, "user not found"},
      {"-3", 404, "user not found"},
      {"abc", 400, "invalid user_id"},
      {"1x", 400, "invalid user_id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto a = callAs(token, "POST", "/api/v1/admin/impersonate/" + tc.id);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.error(), tc.error);
    EXPECT_EQ(a.message(), "");
    EXPECT_TRUE(a.data().is_null());
  }
  EXPECT_TRUE(steps().empty());

  // An inactive target still gets a token; the guard refuses it on first use.
  auto a = callAs(token, "POST", fmt::format("/api/v1/admin/impersonate/{}", inactive.ID));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(callAs(std::string(a.data().at("token").as_string()), "GET", "/api/v1/auth/api-keys").status, 401);

  // The stored role counts, not the one in the token: a demoted administrator's session ends.
  ASSERT_TRUE(db().updateFields<models::User>(admin.ID, {{"role", "customer"}}));
  // The target is the one just accepted, so the different outcome comes from the administrator's
  // changed role. The answer is 401, as the session itself has ended, and not the 403 of a missing
  // permission.
  auto demoted = callAs(token, "POST", fmt::format("/api/v1/admin/impersonate/{}", inactive.ID));
  EXPECT_EQ(demoted.status, 401);
  EXPECT_EQ(demoted.error(), "token_invalidated");
  EXPECT_EQ(demoted.message(), "Your session has been invalidated. Please log in again.");
}

TEST_F(AccessImpersonation, ResellerActsOnlyAsOwnCustomers) {
  auto rlogin = addUser("reseller");
  auto reseller = addReseller(rlogin);
  auto otherReseller = addReseller(addUser("reseller"));
  auto own = addCustomer(addUser("customer"), reseller.ID, "Olga", "Own");
  auto foreign = addCustomer(addUser("customer"), otherReseller.ID);
  auto orphan = addCustomer(addUser("customer"), std::nullopt);
  // Both profiles belong to the reseller, so ownership alone would admit them. The role of the
  // login behind the profile has to refuse, or a reseller could gain an administrator's rights
  // through such a profile.
  auto adminLogin = addCustomer(addUser("admin"), reseller.ID);     // a profile over an admin login
  auto resellerLogin = addCustomer(addUser("reseller"), reseller.ID);
  // This profile is the reseller's own but points to a user that does not exist, so it passes the
  // ownership check and fails when the login is loaded, which is answered with 500.
  models::Customer noLogin;
  noLogin.UserID = 424242;
  noLogin.ResellerID = reseller.ID;
  ASSERT_TRUE(db().insert(noLogin));
  auto token = tokenFor(rlogin);

  // A customer without a reseller is refused like a foreign one. Refusals of access carry a
  // message for display, while failed lookups and malformed IDs leave it empty.
  struct Case {
    std::string id;
    int status;
    std::string error, message;
  } cases[] = {
      {std::to_string(foreign.ID), 403, "customer does not belong to your reseller account", "Zugriff verweigert"},
      {std::to_string(orphan.ID), 403, "customer does not belong to your reseller account", "Zugriff verweigert"},
      {std::to_string(adminLogin.ID), 403, "target is not a customer", "Zugriff verweigert"},
      {std::to_string(resellerLogin.ID), 403, "target is not a customer", "Zugriff verweigert"},
      {std::to_string(noLogin.ID), 500, "user not found", ""},
      {"-1", 404, "customer not found", ""},
      {"x", 400, "invalid customer_id", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto a = callAs(token, "POST", "/api/v1/reseller/impersonate/" + tc.id);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.error(), tc.error);
    EXPECT_EQ(a.message(), tc.message);
  }
  EXPECT_TRUE(steps().empty());

  auto ok = callAs(token, "POST", fmt::format("/api/v1/reseller/impersonate/{}", own.ID));
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.data().at("original_role"), "reseller");
  EXPECT_EQ(ok.data().at("user").at("first_name"), "Olga");
  // The route was given the profile's ID, but the answer and the token name the login behind it.
  EXPECT_EQ(num(ok.data().at("user").at("id")), own.UserID);
  auto claims = claimsOf(std::string(ok.data().at("token").as_string()));
  EXPECT_EQ(claims.OriginalRole, "reseller");
  EXPECT_EQ(claims.ImpersonatedBy, rlogin.ID);
  ASSERT_EQ(steps().size(), 1u);
  EXPECT_EQ(steps()[0].TargetUserID, own.UserID);

  // Without a reseller profile, and for an administrator, the route is closed.
  auto bare = addUser("reseller");
  auto none = callAs(tokenFor(bare), "POST", fmt::format("/api/v1/reseller/impersonate/{}", own.ID));
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.error(), "reseller not found");
  auto admin = callAs(tokenFor(addUser("admin")), "POST", fmt::format("/api/v1/reseller/impersonate/{}", own.ID));
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(admin.error(), "insufficient permissions");
}

// The session ends with its issuer: a demoted, deactivated or removed administrator's
// impersonation token opens no route, as the return already refused.
TEST_F(AccessImpersonation, TokenStopsWhenItsIssuerIsNoLongerAnActiveAdministrator) {
  auto login = addUser("customer");
  addCustomer(login, std::nullopt);
  // Logs the given administrator in and returns the impersonation token. It uses EXPECT because a
  // lambda that returns a string cannot contain ASSERT.
  auto start = [&](const models::User& admin) {
    auto a = callAs(tokenFor(admin), "POST", fmt::format("/api/v1/admin/impersonate/{}", login.ID));
    EXPECT_EQ(a.status, 200) << a.raw;
    return std::string(a.data().at("token").as_string());
  };
  struct Case {
    const char* name;
    db::Sets change;
  } cases[] = {
      {"demoted", {{"role", "reseller"}}},
      {"deactivated", {{"active", false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case spoils its administrator, so the next one starts with a new one.
    auto admin = addUser("admin");
    auto token = start(admin);
    // This control shows the token working before the change. The refusals below therefore come
    // from the change, and an earlier acceptance must not outlive it.
    EXPECT_EQ(callAs(token, "GET", "/api/v1/auth/me").status, 200);
    ASSERT_TRUE(db().updateFields<models::User>(admin.ID, tc.change));
    for (const char* route : {"/api/v1/auth/me", "/api/v1/sites"}) {
      auto a = callAs(token, "GET", route);
      EXPECT_EQ(a.status, 401) << route << a.raw;
      EXPECT_EQ(a.error(), "actor_invalid");
      EXPECT_EQ(a.message(), "Ihr Account ist nicht mehr aktiv oder besitzt keine Admin-Berechtigung");
    }
  }
  // Removal has its own block because it is not a column update like the cases above. A missing
  // actor must be refused in the same way as a demoted one.
  auto admin = addUser("admin");
  auto token = start(admin);
  ASSERT_TRUE(db().remove<models::User>(admin.ID));
  EXPECT_EQ(callAs(token, "GET", "/api/v1/auth/me").error(), "actor_invalid");
}

TEST_F(AccessImpersonation, ReturnChecksTheActorAsItIsNow) {
  auto rlogin = addUser("reseller");
  auto reseller = addReseller(rlogin);
  auto customer = addCustomer(addUser("customer"), reseller.ID);
  auto start = [&] {
    auto a = callAs(tokenFor(rlogin), "POST", fmt::format("/api/v1/reseller/impersonate/{}", customer.ID));
    EXPECT_EQ(a.status, 200) << a.raw;
    return std::string(a.data().at("token").as_string());
  };

  // An ordinary login token names no actor, so there is nobody to return to; this is a 400 and not
  // a matter of permission.
  auto plain = callAs(tokenFor(rlogin), "POST", "/api/v1/auth/return");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.error(), "not impersonating");
  EXPECT_EQ(plain.message(), "");

  struct Case {
    const char* name;
    db::Sets change;
  } cases[] = {
      {"deactivated", {{"active", false}}},
      {"demoted", {{"role", "customer"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto token = start();
    ASSERT_TRUE(db().updateFields<models::User>(rlogin.ID, tc.change));
    // The guard refuses the token before the return looks at it.
    auto a = callAs(token, "POST", "/api/v1/auth/return");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.error(), "actor_invalid");
    EXPECT_EQ(a.message(), "Ihr Account ist nicht mehr aktiv oder besitzt keine Reseller-Berechtigung");
    // The same reseller serves both cases and the removal below, so both columns are put back.
    // Otherwise the next start would fail.
    ASSERT_TRUE(db().updateFields<models::User>(rlogin.ID, {{"active", true}, {"role", "reseller"}}));
  }

  auto token = start();
  // The profile goes before the login it refers to.
  ASSERT_TRUE(db().exec("DELETE FROM resellers WHERE user_id = $1", {db::toValue(rlogin.ID)}));
  ASSERT_TRUE(db().remove<models::User>(rlogin.ID));
  auto gone = callAs(token, "POST", "/api/v1/auth/return");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.error(), "actor_invalid");
  // None of the refused returns may be recorded, so the starts are all that the table holds.
  for (const auto& s : steps()) EXPECT_EQ(s.Action, "login_as");
}

// A reset of the actor's password ends what the old password opened: the return refuses
// like the actor's own old sessions, and a return without a reset goes through at any version.
TEST_F(AccessImpersonation, ReturnAfterTheActorsPasswordChangedIsRefused) {
  auto rlogin = addUser("reseller");
  auto reseller = addReseller(rlogin);
  auto clogin = addUser("customer");
  auto customer = addCustomer(clogin, reseller.ID);
  // The cases start at version 0 and at version 2. The kept reseller shows that an unchanged
  // version is accepted whatever its value, and the reset ones show that a single increase is
  // enough to refuse.
  struct Case {
    const char* name;
    bool byAdmin;
    std::int64_t versionAtStart;
    bool reset;
    int status;
  } cases[] = {
      {"admin-reset", true, 0, true, 401},
      {"admin-kept", true, 0, false, 200},
      {"reseller-reset", false, 2, true, 401},
      {"reseller-kept", false, 2, false, 200},
  };
  int returns = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto actorID = tc.byAdmin ? addUser("admin").ID : rlogin.ID;
    // The reseller is shared between two cases. Setting the version at the start undoes the
    // increase of the case before, which left it at 3.
    ASSERT_TRUE(db().updateColumns<models::User>(actorID, {{"password_version", tc.versionAtStart}}));
    // Read again after the update, so the login token is made from the stored version and not from
    // an older copy.
    auto actor = db().find<models::User>(actorID);
    ASSERT_TRUE(actor);
    auto start = tc.byAdmin ? callAs(tokenFor(*actor), "POST", fmt::format("/api/v1/admin/impersonate/{}", clogin.ID))
                            : callAs(tokenFor(*actor), "POST", fmt::format("/api/v1/reseller/impersonate/{}", customer.ID));
    ASSERT_EQ(start.status, 200) << start.raw;
    std::string token(start.data().at("token").as_string());
    // The impersonation token keeps the actor's version from the start, next to the target's own.
    // That is what a later request can compare with the stored one.
    EXPECT_EQ(claimsOf(token).ActorPasswordVersion, static_cast<std::uint64_t>(tc.versionAtStart));
    // The increase takes 0 to 1 or 2 to 3, so the version kept in the token no longer matches.
    if (tc.reset) {
      ASSERT_TRUE(db().updateColumns<models::User>(actorID, {{"password_version", db::Expr("password_version + 1")}}));
    }
    auto back = callAs(token, "POST", "/api/v1/auth/return");
    EXPECT_EQ(back.status, tc.status) << back.raw;
    if (tc.status == 401) {
      EXPECT_EQ(back.error(), "token_invalidated");
      EXPECT_EQ(back.message(), "Your session has been invalidated. Please log in again.");
      EXPECT_TRUE(back.data().is_null());
    } else {
      ++returns;
      // The token given back carries the actor's current version; with another one it would be
      // refused on its first use.
      EXPECT_EQ(claimsOf(std::string(back.data().at("token").as_string())).PasswordVersion,
                static_cast<std::uint64_t>(tc.versionAtStart));
    }
  }
  auto log = steps();
  // Two of the four cases go through, and just those may leave a return entry.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& s) { return s.Action == "return"; }), returns);
}

// An impersonation lasts only while its right does, on every route, and so does a key made
// under it and a key made with that key: the customer moved to another reseller, the reseller
// suspended or demoted, the actor's password changed, the user acted as promoted past what the
// start admits. A key made while acting stays acting: no second factor, no return to the actor,
// no impersonation of its own. Controls: the same token and keys while nothing changed, and the
// customer's own key, which keeps working after the move.
TEST_F(AccessImpersonation, ImpersonationAndItsKeysEndWithTheRight) {
  auto other = addReseller(addUser("reseller"));
  auto admin = addUser("admin");
  // A null tokenError means that token and keys fail with the same error. They differ for a
  // promoted target: the token itself states the role customer, which no longer matches the stored
  // one, so it gives token_invalidated, while the keys give actor_invalid.
  struct Case {
    const char* name;
    bool byAdmin;
    const char* change;  // "", "transfer", "suspend", "password", "demote", "promote"
    int status;
    const char* error;
    const char* tokenError = nullptr;  // the token's, when not `error`
    bool actAsReseller = false;        // the administrator acts as the reseller's login
  } cases[] = {
      {"reseller, nothing changed", false, "", 200, ""},
      {"customer moved to another reseller", false, "transfer", 401, "actor_invalid"},
      {"reseller suspended", false, "suspend", 401, "actor_invalid"},
      {"reseller's password changed", false, "password", 401, "token_invalidated"},
      {"reseller demoted to customer", false, "demote", 401, "actor_invalid"},
      {"customer promoted to reseller", false, "promote", 401, "actor_invalid", "token_invalidated"},
      {"admin, nothing changed", true, "", 200, ""},
      {"admin as reseller, nothing changed", true, "", 200, "", nullptr, true},
      {"admin's password changed", true, "password", 401, "token_invalidated"},
      {"admin demoted to reseller", true, "demote", 401, "actor_invalid"},
      {"customer promoted to admin", true, "promote", 401, "actor_invalid", "token_invalidated"},
  };
  // Each refused key counts against the test's one address: no call may lock the next.
  auto keyCall = [&](const std::string& key, const char* method, const char* route, std::string body = {}) {
    // Earlier refusals are wiped before each call, so a 401 here comes from the key and not from
    // too many attempts.
    EXPECT_TRUE(db().exec("DELETE FROM login_attempts"));
    return call(method, route, std::move(body), {{"X-API-Key", key}});
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reseller and customer are new in each case, so changes to them need no undoing. The
    // administrator is shared and is restored at the end of the loop.
    auto rlogin = addUser("reseller");
    auto reseller = addReseller(rlogin);
    auto clogin = addUser("customer");
    auto customer = addCustomer(clogin, reseller.ID);
    // Made by the customer before anyone acts as them. It is the control that must outlive the
    // impersonation.
    auto ownKey = callAs(tokenFor(clogin), "POST", "/api/v1/auth/api-keys", R"({"name":"own"})");
    ASSERT_EQ(ownKey.status, 201) << ownKey.raw;
    // The actor is whoever started and the target is whoever is acted as. When an administrator
    // acts as the reseller's login, rlogin is the target and not the actor.
    const auto& actor = tc.byAdmin ? admin : rlogin;
    const auto& target = tc.actAsReseller ? rlogin : clogin;
    auto start = tc.byAdmin ? callAs(tokenFor(admin), "POST", fmt::format("/api/v1/admin/impersonate/{}", target.ID))
                            : callAs(tokenFor(rlogin), "POST", fmt::format("/api/v1/reseller/impersonate/{}", customer.ID));
    ASSERT_EQ(start.status, 200) << start.raw;
    std::string token(start.data().at("token").as_string());
    auto made = callAs(token, "POST", "/api/v1/auth/api-keys", R"({"name":"made while acting"})");
    ASSERT_EQ(made.status, 201) << made.raw;
    std::string key(made.data().at("key").as_string());
    // A key made with the first key must inherit the limits of the impersonation; otherwise one
    // extra step would turn a temporary right into a lasting one.
    auto madeByKey = keyCall(key, "POST", "/api/v1/auth/api-keys", R"({"name":"made by that key"})");
    ASSERT_EQ(madeByKey.status, 201) << madeByKey.raw;
    std::string keysKey(madeByKey.data().at("key").as_string());

    // Copied into a string so that the comparisons below look at the text and not at pointers.
    std::string change = tc.change;
    if (change == "transfer") {
      // The reseller stays active and keeps its role here; what ends is the customer's tie to it.
      ASSERT_TRUE(db().updateFields<models::Customer>(customer.ID, {{"reseller_id", other.ID}}));
    } else if (change == "suspend") {
      // Suspended through the administrators' route and not by a column update, so the test covers
      // whatever that route itself changes.
      auto s = callAs(tokenFor(admin), "POST", fmt::format("/api/v1/admin/resellers/{}/suspend", reseller.ID));
      ASSERT_EQ(s.status, 200) << s.raw;
    } else if (change == "password") {
      ASSERT_TRUE(db().updateColumns<models::User>(actor.ID, {{"password_version", db::Expr("password_version + 1")}}));
    } else if (change == "demote") {
      ASSERT_TRUE(db().updateFields<models::User>(actor.ID, {{"role", tc.byAdmin ? "reseller" : "customer"}}));
    } else if (change == "promote") {
      // The new role is one the start would refuse for this actor. An administrator may act as a
      // reseller but not as another administrator, while a reseller may act as customers alone.
      ASSERT_TRUE(db().updateFields<models::User>(target.ID, {{"role", tc.byAdmin ? "admin" : "reseller"}}));
    }

    // The elements of a braced list are evaluated from left to right, so the requests run in the
    // order written, and all of them after the change.
    std::vector<std::pair<std::string, Answer>> answers = {
        {"token /auth/me", callAs(token, "GET", "/api/v1/auth/me")},
        {"token new key", callAs(token, "POST", "/api/v1/auth/api-keys", R"({"name":"later"})")},
        {"token sites", callAs(token, "GET", "/api/v1/sites")},
        {"key /auth/me", keyCall(key, "GET", "/api/v1/auth/me")},
        {"key databases", keyCall(key, "GET", "/api/v1/databases")},
        {"key's key /auth/me", keyCall(keysKey, "GET", "/api/v1/auth/me")},
        {"key 2fa setup", keyCall(key, "POST", "/api/v1/auth/2fa/setup")},
        {"key return", keyCall(key, "POST", "/api/v1/auth/return")},
    };
    // Sent in this case alone because the key then belongs to a reseller and the customer is its
    // own. A customer's key would be stopped by the role check before the nesting is looked at.
    if (tc.actAsReseller)
      answers.emplace_back("key impersonates",
                           keyCall(key, "POST", fmt::format("/api/v1/reseller/impersonate/{}", customer.ID).c_str()));
    for (const auto& [what, a] : answers) {
      if (tc.status == 200) {
        // The special cases come before the general ones. Even with the right intact, a key made
        // while acting may not set up a second factor, since that would outlast the impersonation
        // on the customer's login.
        if (what == "key 2fa setup") {
          EXPECT_EQ(a.status, 403) << what << ": " << a.raw;
          EXPECT_EQ(a.error(), "forbidden_while_impersonating");
        } else if (what == "key return") {
          // A key is no impersonation token, so it cannot be traded for a token of the actor,
          // although it stays bound to that actor.
          EXPECT_EQ(a.status, 400) << what << ": " << a.raw;
          EXPECT_EQ(a.error(), "not impersonating");
        } else if (what == "key impersonates") {
          EXPECT_EQ(a.status, 403) << what << ": " << a.raw;
          EXPECT_EQ(a.error(), "nested_impersonation");
        } else if (what.find("/auth") != std::string::npos || what == "token new key") {
          // Reading the account gives 200 and making a key gives 201, so both count as success.
          EXPECT_TRUE(a.status == 200 || a.status == 201) << what << ": " << a.raw;
        } else {
          // The customer routes answer as they would for the customer (no package here).
          EXPECT_NE(a.status, 401) << what << ": " << a.raw;
        }
      } else {
        const bool byToken = what.starts_with("token");
        // Once the right is gone, even the calls refused with 400 or 403 above give 401, as the
        // check on the right comes before their own rules.
        EXPECT_EQ(a.status, tc.status) << what << ": " << a.raw;
        // In the promoted cases the entries whose names start with token expect token_invalidated,
        // and the keys expect actor_invalid.
        EXPECT_EQ(a.error(), byToken && tc.tokenError ? tc.tokenError : tc.error) << what;
      }
    }
    // The customer's own key does not depend on the actor, so moves, suspensions and password
    // changes of the actor leave it working. Promotion is left out because it alters the target's
    // own login.
    if (change != "promote") {
      auto own = keyCall(std::string(ownKey.data().at("key").as_string()), "GET", "/api/v1/auth/me");
      EXPECT_EQ(own.status, 200) << own.raw;
    }
    if (change == "password") {
      // The shared administrator's object was read once before the loop. Its stored version goes
      // back to 0 so that tokens made from that object are accepted in later cases.
      ASSERT_TRUE(db().updateColumns<models::User>(actor.ID, {{"password_version", 0}}));
    }
    if (tc.byAdmin) {
      // Undoes a demotion, since the next administrator case starts with this same user.
      ASSERT_TRUE(db().updateFields<models::User>(admin.ID, {{"role", "admin"}}));
    }
  }
  // Updates still running apart from their requests have to finish before the fixture is torn
  // down.
  waitForDetachedUpdates();
}

}  // namespace
}  // namespace hd::test::access
