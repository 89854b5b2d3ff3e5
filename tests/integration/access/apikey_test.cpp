// Personal API keys through the route table: creation, listing, deletion, and use of a key
// through the authentication guard.
#include <gtest/gtest.h>

#include <chrono>

#include "core/crypto.hpp"
#include "core/rfc3339.hpp"
#include "integration/access/access_fixture.hpp"

namespace hd::test::access {
namespace {

using namespace std::chrono_literals;

// Adds the creation request as a shorthand. It returns the whole Answer without checking it, so
// tests use it for refused bodies as well as accepted ones.
class AccessApiKeys : public AccessTest {
 protected:
  Answer create(const std::string& token, const std::string& body) {
    return callAs(token, "POST", "/api/v1/auth/api-keys", body);
  }
};

// True for empty text too, so the caller checks the key's length first.
bool isLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Follows one key through its whole life. The order matters: the stored row is checked before the
// key's first use, and the audit rows are read after all the requests.
TEST_F(AccessApiKeys, CreateListUseAndDelete) {
  auto user = addUser("customer");
  auto token = tokenFor(user);

  auto made = create(token, R"({"name": "deploy"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.error(), "<null>");
  EXPECT_EQ(made.message(), "API key created");
  const auto& d = made.data().as_object();
  std::string key(d.at("key").as_string());
  // 4 characters of "vhd_" plus 64 hex digits. Fatal on mismatch, because the substr calls below
  // rely on the length.
  ASSERT_EQ(key.size(), 68u);
  EXPECT_TRUE(key.starts_with("vhd_"));
  EXPECT_TRUE(isLowerHex(key.substr(4)));
  // The visible prefix is "vhd_" and the first 16 hex digits.
  EXPECT_EQ(d.at("key_prefix").as_string(), key.substr(0, 20));
  EXPECT_TRUE(d.at("expires_at").is_null());
  EXPECT_EQ(d.at("name"), "deploy");

  auto row = db().first<models::ApiKey>(db::where("id = $1", d.at("id").to_number<std::uint64_t>()));
  ASSERT_TRUE(row);
  // The row is read directly because the API does not return the digest. Last use is still unset
  // here since the key has not authenticated a request yet.
  EXPECT_EQ(row->KeyHash, crypto::sha256Hex(key));
  EXPECT_EQ(row->UserID, user.ID);
  EXPECT_FALSE(row->LastUsedAt);

  create(token, R"({"name": "deploy"})");  // same name again: both kept
  // The key acts as its owner through the guard; the list never shows key or digest.
  auto list = call("GET", "/api/v1/auth/api-keys", {}, {{"X-API-Key", key}});
  ASSERT_EQ(list.status, 200) << list.raw;
  const auto& items = list.data().as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_GE(items[0].at("id").to_number<std::uint64_t>(), items[1].at("id").to_number<std::uint64_t>());  // newest first
  for (const auto& it : items) {
    const auto& o = it.as_object();
    // Exactly six members, with the six names below all present, leaves no room for a key or
    // digest field.
    EXPECT_EQ(o.size(), 6u);
    for (auto k : {"id", "name", "key_prefix", "last_used_at", "expires_at", "created_at"}) EXPECT_TRUE(o.contains(k)) << k;
  }

  // The digest is taken over the text as sent: the key in upper case is another key.
  std::string upper = "vhd_";
  // The prefix stays in lower case so that only the hex part differs. The cast is needed because
  // toupper is undefined for negative char values.
  for (char ch : key.substr(4)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(call("GET", "/api/v1/auth/api-keys", {}, {{"X-API-Key", upper}}).status, 401);

  auto id = d.at("id").to_number<std::uint64_t>();
  // Deletion uses the session token, so the repeated request still authenticates and reaches the
  // handler, which answers 404. The deleted key itself then gets 401 from the guard.
  auto del = callAs(token, "DELETE", fmt::format("/api/v1/auth/api-keys/{}", id));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.message(), "API key deleted");
  EXPECT_TRUE(del.data().is_null());
  auto again = callAs(token, "DELETE", fmt::format("/api/v1/auth/api-keys/{}", id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "not found");
  EXPECT_EQ(again.message(), fmt::format("API key {} not found", id));
  EXPECT_EQ(call("GET", "/api/v1/auth/api-keys", {}, {{"X-API-Key", key}}).status, 401);

  auto audit = db().list<models::AuditLog>(db::where("resource_type = $1", "api_key").orderBy("id"));
  ASSERT_TRUE(audit);
  // Two creations and one successful deletion. The repeated deletion and the refused keys left no
  // row, and SetUp's truncate of audit_logs is what makes an exact count possible.
  ASSERT_EQ(audit->size(), 3u);
  EXPECT_EQ((*audit)[0].Action, "create");
  EXPECT_EQ((*audit)[0].ResourceName, "deploy");
  EXPECT_EQ((*audit)[0].UserID, user.ID);
  EXPECT_EQ((*audit)[2].Action, "delete");
  EXPECT_EQ((*audit)[2].ResourceID, id);
}

// Each case is a request body with its expected answer. Names are accepted at 100 characters and
// refused at 101, and an empty or null expires_at counts as no expiry. The past date is one second
// back and then rounded down, so it lies up to two seconds behind.
TEST_F(AccessApiKeys, CreationRules) {
  auto token = tokenFor(addUser("admin"));
  auto now = std::chrono::system_clock::now();
  auto future = formatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(now + 48h));
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for success
    std::string message;
  } cases[] = {
      {R"({"name": ""})", 400, "*", "Invalid request"},
      {R"({})", 400, "*", "Invalid request"},
      {"[1]", 400, "*", "Invalid request"},
      {fmt::format(R"({{"name": "{}"}})", std::string(100, 'n')), 201, "", "API key created"},
      {fmt::format(R"({{"name": "{}"}})", std::string(101, 'n')), 400, "*", "Invalid request"},
      {R"({"name": "k", "expires_at": ""})", 201, "", "API key created"},
      {R"({"name": "k", "expires_at": null})", 201, "", "API key created"},
      {R"({"name": "k", "expires_at": "2031-05-01"})", 400, "invalid expires_at format", "expires_at must be RFC 3339"},
      {R"({"name": "k", "expires_at": "2031-05-01 10:00:00Z"})", 400, "invalid expires_at format",
       "expires_at must be RFC 3339"},
      {fmt::format(R"({{"name": "k", "expires_at": "{}"}})",
                   formatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(now - 1s))),
       400, "expires_at in past", "Expiry date must be in the future"},
      {fmt::format(R"({{"name": "k", "expires_at": "{}"}})", future), 201, "", "API key created"},
  };
  for (const auto& tc : cases) {
    // Adds the request body to any failure message, since all cases share the same assertions.
    SCOPED_TRACE(tc.body);
    auto a = create(token, tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.message(), tc.message);
    // "*" accepts whatever error text comes back as long as it is not null; the other refusals
    // must match their text exactly.
    if (tc.error == "*") {
      EXPECT_NE(a.error(), "<null>");
    } else if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    if (tc.status != 201) {
      EXPECT_TRUE(a.data().is_null());
    }
  }

  // An offset is kept as the moment it names; the answer gives it in UTC.
  auto a = create(token, R"({"name": "tz", "expires_at": "2040-01-01T12:00:00.5+02:00"})");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.data().at("expires_at"), "2040-01-01T10:00:00.5Z");
  // Reads the moment back from the database, so the half second and the two-hour shift are checked
  // in storage as well as in the answer.
  auto row = db().first<models::ApiKey>(db::where("name = $1", "tz"));
  // Checks the row before its optional expiry, and both before the dereference below.
  ASSERT_TRUE(row && row->ExpiresAt);
  EXPECT_EQ(formatRFC3339UTC(*row->ExpiresAt), "2040-01-01T10:00:00.5Z");
}

// Bob tries to delete Alice's key. The answer must not reveal that the key exists, and the key
// must still work afterwards.
TEST_F(AccessApiKeys, KeysAreTheirOwnersOnly) {
  auto alice = addUser("customer");
  auto bob = addUser("reseller");
  auto made = create(tokenFor(alice), R"({"name": "alice"})");
  ASSERT_EQ(made.status, 201);
  auto id = made.data().at("id").to_number<std::uint64_t>();
  std::string key(made.data().at("key").as_string());

  // Another user's key looks exactly like one that does not exist, and stays usable.
  auto other = callAs(tokenFor(bob), "DELETE", fmt::format("/api/v1/auth/api-keys/{}", id));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.message(), fmt::format("API key {} not found", id));
  auto missing = callAs(tokenFor(bob), "DELETE", "/api/v1/auth/api-keys/987654");
  EXPECT_EQ(missing.status, 404);
  // Together with the equal status, this shows that a foreign key and an unknown id get the same
  // error.
  EXPECT_EQ(missing.error(), other.error());
  // Beyond the database's id range: still "not found", not a failed statement.
  auto huge = callAs(tokenFor(bob), "DELETE", "/api/v1/auth/api-keys/18446744073709551615");
  EXPECT_EQ(huge.status, 404) << huge.raw;
  EXPECT_EQ(huge.message(), "API key 18446744073709551615 not found");
  EXPECT_TRUE(callAs(tokenFor(bob), "GET", "/api/v1/auth/api-keys").data().as_array().empty());
  EXPECT_EQ(call("GET", "/api/v1/auth/api-keys", {}, {{"X-API-Key", key}}).status, 200);

  // Texts that do not parse as an id get 400 instead of 404. The last one is 2^64, one more than
  // the largest id that parses above.
  for (std::string bad : {"abc", "-1", "1.5", "18446744073709551616"}) {
    auto a = callAs(tokenFor(bob), "DELETE", "/api/v1/auth/api-keys/" + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.error(), "invalid id");
    EXPECT_EQ(a.message(), "Invalid API key ID");
  }
  EXPECT_EQ(call("GET", "/api/v1/auth/api-keys").status, 401);
}

TEST_F(AccessApiKeys, AnExpiredKeyStaysListedButIsRefused) {
  auto user = addUser("customer");
  auto made = create(tokenFor(user), R"({"name": "short", "expires_at": "2099-01-01T00:00:00Z"})");
  ASSERT_EQ(made.status, 201);
  std::string key(made.data().at("key").as_string());
  // Creation refuses past dates, so the key is made with a distant expiry and then moved back one
  // minute directly in the database. The assertion is fatal because without the change the 401
  // below would prove nothing.
  ASSERT_TRUE(db().updateColumns<models::ApiKey>(made.data().at("id").to_number<std::uint64_t>(),
                                                 {{"expires_at", hd::now() - std::chrono::minutes(1)}}));
  EXPECT_EQ(call("GET", "/api/v1/auth/api-keys", {}, {{"X-API-Key", key}}).status, 401);
  // Lists with a session token, because the expired key can no longer authenticate. The row is
  // still there: expiry blocks use but does not delete.
  auto list = callAs(tokenFor(user), "GET", "/api/v1/auth/api-keys");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data().as_array().size(), 1u);
}

}  // namespace
}  // namespace hd::test::access
