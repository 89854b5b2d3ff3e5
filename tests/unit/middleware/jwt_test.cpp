// The HMAC-only JWT: a published HS256 vector, round trips over the three algorithms, every
// refusal kind with its text, the time edges, and the Claims form of session tokens.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/jwt.hpp"
#include "middleware/token.hpp"

namespace hd::jwt {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;  // the clock stands on a whole second
constexpr const char* kSecret = "test-secret";

std::string seg(std::string_view text) { return crypto::base64RawURLEncode(text); }

// A token with a hand-written header and payload, signed HS256 with `secret`.
std::string craft(std::string_view header, std::string_view payload, std::string_view secret = kSecret) {
  // The HMAC covers the two encoded segments and the dot between them, not the raw JSON. A token
  // crafted with kSecret thus has a matching HS256 signature whatever its header says, so its
  // refusal has to come from the header or the claims.
  std::string input = seg(header) + "." + seg(payload);
  return input + "." + seg(crypto::hmacSHA256(secret, input));
}

// Pins the clock for each test, so that exp and nbf can be tried to the exact second. setClock
// acts outside the fixture, so SetUp installs a fresh clock every time instead of relying on what
// an earlier test left.
class JWT : public ::testing::Test {
 protected:
  void SetUp() override { setClock(std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(kNow)))); }
  void TearDown() override { setClock(nullptr); }
};

TEST_F(JWT, PublishedHS256Vector) {
  // The example token of RFC 7519 tooling, signed with "your-256-bit-secret".
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  // The token carries iat but no exp, so it still verifies at kNow. Its claims are compared as
  // serialized text because that fixes the member order too, which equality of Boost.JSON objects
  // ignores.
  auto claims = verify(token, "your-256-bit-secret");
  ASSERT_TRUE(claims) << claims.error().text;
  EXPECT_EQ(json::serialize(*claims), R"({"sub":"1234567890","name":"John Doe","iat":1516239022})");
  // Signing with the default algorithm has to give the same bytes, so header order, claim order
  // and unpadded encoding must all match the published token.
  auto again = sign(*claims, "your-256-bit-secret");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, token);
}

TEST_F(JWT, RoundTripEveryHMACAlgorithm) {
  for (Alg a : {Alg::HS256, Alg::HS384, Alg::HS512}) {
    json::object payload{{"user_id", 7}, {"role", "admin"}, {"exp", kNow + 60}};
    auto token = sign(payload, kSecret, a);
    ASSERT_TRUE(token);
    // The header is what precedes the first dot; comparing its text pins alg before typ.
    auto header = json::parse(*crypto::base64RawURLDecode(token->substr(0, token->find('.'))));
    EXPECT_EQ(json::serialize(header), fmt::format(R"({{"alg":"{}","typ":"JWT"}})", algName(a)));
    auto back = verify(*token, kSecret);
    ASSERT_TRUE(back) << algName(a) << ": " << back.error().text;
    EXPECT_EQ(*back, payload);
  }
}

TEST_F(JWT, Refusals) {
  auto valid = *sign({{"user_id", 1}}, kSecret);
  // Cuts the HS512 token at the position of the HS256 token's last dot. Both headers and payloads
  // encode to equal lengths: 27 header bytes give 36 characters and 13 payload bytes give 18, so
  // that dot is at index 55 in both. The result keeps its leading dot.
  auto hs512Sig = sign({{"user_id", 1}}, kSecret, Alg::HS512)->substr(valid.rfind('.'));
  std::string payload = R"({"user_id":1})";
  // Both flags default to false, so only the rows about time set them, and the loop also checks
  // that other refusals leave them unset.
  struct Case {
    std::string name;
    std::string token;
    ErrorKind kind;
    std::string text;
    bool expired = false, early = false;
  };
  const std::string unexpected = "token is unverifiable: error while executing keyfunc: unexpected signing method: ";
  // A token is expired once exp equals the current second, while nbf may equal it. Fractions do
  // not count: exp kNow + 0.5 acts as kNow and is expired, nbf kNow + 1.5 acts as kNow + 1 and is
  // ahead. When both fail, both flags are set and the texts are joined. The alg none row ends in a
  // dot, so its empty signature still makes a third segment and the refusal is about the
  // algorithm.
  std::vector<Case> cases = {
      {"empty", "", ErrorKind::Malformed, "token is malformed: token contains an invalid number of segments"},
      {"two segments", "abc.def", ErrorKind::Malformed,
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", valid + ".x", ErrorKind::Malformed,
       "token is malformed: token contains an invalid number of segments"},
      {"leading blank", " " + valid, ErrorKind::Malformed, "token is malformed: could not decode header"},
      {"padded base64", seg(R"({"alg":"HS256"})") + "=." + seg(payload) + ".x", ErrorKind::Malformed,
       "token is malformed: could not decode header"},
      {"payload not an object", craft(R"({"alg":"HS256"})", "[1]"), ErrorKind::Malformed,
       "token is malformed: could not decode claims"},
      {"exp not a number", craft(R"({"alg":"HS256"})", R"({"exp":"soon"})"), ErrorKind::Malformed,
       "token is malformed: could not decode claims: a time claim is not a number"},
      {"alg none", seg(R"({"alg":"none","typ":"JWT"})") + "." + seg(payload) + ".", ErrorKind::Unverifiable,
       unexpected + "none"},
      {"alg RS256", craft(R"({"alg":"RS256","typ":"JWT"})", payload), ErrorKind::Unverifiable, unexpected + "RS256"},
      {"alg lower case", craft(R"({"alg":"hs256"})", payload), ErrorKind::Unverifiable, unexpected + "hs256"},
      {"alg missing", craft(R"({"typ":"JWT"})", payload), ErrorKind::Unverifiable, unexpected + "<nil>"},
      {"other key", craft(R"({"alg":"HS256"})", payload, "other-secret"), ErrorKind::SignatureInvalid,
       "token signature is invalid: signature is invalid"},
      {"payload swapped", valid.substr(0, valid.find('.') + 1) + seg(R"({"user_id":2})") + valid.substr(valid.rfind('.')),
       ErrorKind::SignatureInvalid, "token signature is invalid: signature is invalid"},
      {"HS512 signature under an HS256 header", valid.substr(0, valid.rfind('.')) + hs512Sig,
       ErrorKind::SignatureInvalid, "token signature is invalid: signature is invalid"},
      {"signature not base64", valid.substr(0, valid.rfind('.')) + ".***", ErrorKind::Malformed,
       "token is malformed: could not decode signature"},
      {"exp is now", *sign({{"exp", kNow}}, kSecret), ErrorKind::InvalidClaims,
       "token has invalid claims: token is expired", true},
      {"exp passed", *sign({{"exp", kNow - 3600}}, kSecret), ErrorKind::InvalidClaims,
       "token has invalid claims: token is expired", true},
      {"nbf ahead", *sign({{"nbf", kNow + 1}}, kSecret), ErrorKind::InvalidClaims,
       "token has invalid claims: token is not valid yet", false, true},
      {"fractional exp within the current second", *sign({{"exp", kNow + 0.5}}, kSecret), ErrorKind::InvalidClaims,
       "token has invalid claims: token is expired", true},
      {"fractional nbf in the next second", *sign({{"nbf", kNow + 1.5}}, kSecret), ErrorKind::InvalidClaims,
       "token has invalid claims: token is not valid yet", false, true},
      {"both times fail", *sign({{"exp", kNow - 1}, {"nbf", kNow + 1}}, kSecret), ErrorKind::InvalidClaims,
       "token has invalid claims: token is expired, token is not valid yet", true, true},
  };
  for (const auto& c : cases) {
    auto r = verify(c.token, kSecret);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(r.error().expired, c.expired) << c.name;
    EXPECT_EQ(r.error().notValidYet, c.early) << c.name;
  }
}

TEST_F(JWT, TimeClaimsAccepted) {
  struct Case {
    std::string name;
    json::object payload;
  };
  // The accepted side of the same edges: exp kNow + 1.5 acts as kNow + 1, nbf kNow + 0.5 as kNow.
  // 1e300 does not fit std::int64_t, so it must not go through a plain conversion to seconds. A
  // null exp is treated like an absent one.
  std::vector<Case> cases = {
      {"no exp", {{"user_id", 1}}},
      {"exp one second ahead", {{"exp", kNow + 1}}},
      {"fractional exp in the next second", {{"exp", kNow + 1.5}}},
      {"fractional nbf within the current second", {{"nbf", kNow + 0.5}}},
      {"nbf is now", {{"nbf", kNow}}},
      {"exp far beyond any clock", {{"exp", 1e300}}},
      {"null exp", {{"exp", nullptr}}},
  };
  for (const auto& c : cases) {
    auto r = verify(*sign(c.payload, kSecret), kSecret);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text);
  }
}

}  // namespace
}  // namespace hd::jwt

namespace hd::middleware {
namespace {

TEST(SessionToken, ClaimsInTheirKeyOrderAndBack) {
  http::Claims c;
  c.UserID = 42;
  c.Email = "a@example.com";
  c.Role = "customer";
  c.ImpersonatedBy = 1;
  c.OriginalRole = "admin";
  c.PasswordVersion = 3;
  c.ActorPasswordVersion = 2;
  c.Issuer = "tolvar";
  c.IssuedAt = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  // These tests do not use the JWT fixture and set no ManualClock, so the expiry lies far ahead,
  // in 2096, for the parse below to succeed.
  c.ExpiresAt = std::chrono::sys_seconds(std::chrono::seconds(4'000'000'000));
  // The text fixes the key order, in which exp precedes iat whatever the order of assignment, and
  // shows both times as whole seconds.
  EXPECT_EQ(boost::json::serialize(ClaimsToJSON(c)),
            R"({"user_id":42,"email":"a@example.com","role":"customer","impersonated_by":1,"original_role":"admin",)"
            R"("password_version":3,"actor_password_version":2,"iss":"tolvar","exp":4000000000,"iat":1700000000})");

  auto back = ParseToken(*SignToken(c, "s"), "s");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->UserID, 42u);
  EXPECT_EQ(back->Email, c.Email);
  EXPECT_EQ(back->Role, c.Role);
  EXPECT_EQ(back->ImpersonatedBy, c.ImpersonatedBy);
  EXPECT_EQ(back->OriginalRole, c.OriginalRole);
  EXPECT_EQ(back->PasswordVersion, 3u);
  EXPECT_EQ(back->ActorPasswordVersion, 2u);
  EXPECT_EQ(back->Issuer, c.Issuer);
  EXPECT_EQ(back->IssuedAt, c.IssuedAt);
  EXPECT_EQ(back->ExpiresAt, c.ExpiresAt);

  // Fields left at their defaults are omitted, except email and role, which are written even when
  // empty.
  http::Claims minimal;
  minimal.UserID = 1;
  EXPECT_EQ(boost::json::serialize(ClaimsToJSON(minimal)), R"({"user_id":1,"email":"","role":""})");
}

TEST(SessionToken, PayloadTypes) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // Unknown claims, nulls in optional fields and a missing email or role are accepted. A known
  // claim of the wrong type, or a negative or fractional number for an unsigned one, refuses the
  // whole token.
  std::vector<Case> cases = {
      {R"({"user_id":5,"email":"x","role":"admin","extra":[1,2],"aud":["a"]})", true},
      {R"({"user_id":5,"purpose":null,"impersonated_by":null})", true},
      {R"({"user_id":"5"})", false},
      {R"({"user_id":-5})", false},
      {R"({"user_id":5.5})", false},
      {R"({"user_id":5,"role":7})", false},
      {R"({"user_id":5,"password_version":"1"})", false},
      {R"({"user_id":5,"actor_password_version":-1})", false},
      {R"({"user_id":5,"impersonated_by":true})", false},
  };
  for (const auto& c : cases) {
    auto obj = boost::json::parse(c.payload).as_object();
    // Signs the raw object with jwt::sign instead of SignToken, since http::Claims could not carry
    // a value such as a string user_id.
    auto r = ParseToken(*jwt::sign(obj, "s"), "s");
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
    // An unexpected refusal has already failed the check above, so kind and text are compared only
    // where a refusal is due.
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().kind, jwt::ErrorKind::Malformed) << c.payload;
      EXPECT_TRUE(r.error().text.starts_with("token is malformed: could not JSON decode claim: ")) << r.error().text;
    }
  }
}

}  // namespace
}  // namespace hd::middleware
