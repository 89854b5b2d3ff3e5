// Request binding: decoding by key, strict types and ranges, and the validation rules.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "http/binding.hpp"

namespace hd::http {
namespace {

struct bindUser {
  std::string Username;
  std::string Password;
};
// Each entry ties a member to its JSON key and its rules. Rule failures name the member
// ("Password"), while type errors name the key ("port").
HD_BINDING(bindUser, (Username, "username", "required"), (Password, "password", "required,min=8"))

struct bindSample {
  // The members cover the kinds of target the binder decodes: text, integers of several widths,
  // optionals, lists, nested records, times, maps and free JSON.
  std::string Email;
  std::string Role;
  // The type alone sets the range: 300 and -1 are refused although the field has no rules.
  std::uint8_t Port = 0;
  // Here the range comes from the rules. 101 fits an int32, so it decodes and then fails on lte.
  std::int32_t Count = 0;
  // "required" treats zero as missing, so an id of 0 is refused.
  std::uint64_t ID = 0;
  // The optional keeps a sent false apart from an absent key.
  std::optional<bool> Active;
  std::vector<std::string> Tags;
  std::vector<bindUser> Users;
  std::optional<bindUser> Owner;
  std::string Code;
  TimePoint At{};
  std::map<std::string, std::string> Labels;
  double Ratio = 0;
  boost::json::value Extra;
};
// Rules before "dive" apply to the list and those after it to each element: for tags, max=3 limits
// the number of entries and min=2 the length of each one. "omitempty" lets an empty value skip the
// rules that follow. An empty rule string adds no check of its own, yet the record in Owner is
// still validated when it is set.
HD_BINDING(bindSample,
           (Email, "email", "required,email"),
           (Role, "role", "omitempty,oneof=admin reseller customer"),
           (Port, "port", ""),
           (Count, "count", "gte=0,lte=100"),
           (ID, "id", "required"),
           (Active, "active", ""),
           (Tags, "tags", "required,max=3,dive,min=2"),
           (Users, "users", "dive"),
           (Owner, "owner", ""),
           (Code, "code", "omitempty,len=4"),
           (At, "at", ""),
           (Labels, "labels", ""),
           (Ratio, "ratio", ""),
           (Extra, "extra", ""))

// A valid body with `patch` merged over it (a null in the patch removes the key).
std::string body(const boost::json::object& patch) {
  boost::json::object o{{"email", "a@example.com"}, {"id", 1}, {"tags", boost::json::array{"ab"}}};
  for (const auto& kv : patch) {
    // The text "<absent>" removes a key, while a null is written into the body. The tests need
    // both, since a missing key and a null are different input.
    if (kv.value().is_string() && kv.value().get_string() == "<absent>") o.erase(kv.key());
    else o[kv.key()] = kv.value();
  }
  return boost::json::serialize(o);
}

// Builds the expected message for a failed rule; `path` is needed only when the failing member
// lies deeper than the top level. rule("Password", "min", "Owner.Password") gives "Key:
// 'bindSample.Owner.Password' Error:Field validation for 'Password' failed on the 'min' tag".
std::string rule(const std::string& field, const std::string& tag, const std::string& path = {}) {
  return "Key: 'bindSample." + (path.empty() ? field : path) + "' Error:Field validation for '" + field +
         "' failed on the '" + tag + "' tag";
}

// Each row changes little in a valid body, so the error can be traced to that change. An absent or
// null list fails "required", but an empty one passes. len=4 counts characters: the accepted code
// has four letters in eight bytes. The id one above the uint64 maximum is reported as
// 1.8446744073709552e+19, the form of a double. Several rule failures are joined by newlines in
// member order.
TEST(Binding, RuleAndTypeTable) {
  struct Case {
    std::string name, body, error;  // error empty: binds
  } cases[] = {
      {"minimal", body({}), ""},
      {"keys matched case-insensitively", R"({"EMAIL":"a@example.com","Id":1,"TAGS":["ab"]})", ""},
      {"unknown keys ignored", body({{"whatever", 1}}), ""},
      {"email missing", body({{"email", "<absent>"}}), rule("Email", "required")},
      {"email empty", body({{"email", ""}}), rule("Email", "required")},
      {"email malformed", body({{"email", "a@localhost"}}), rule("Email", "email")},
      {"email two @", body({{"email", "a@b@example.com"}}), rule("Email", "email")},
      {"oneof", body({{"role", "root"}}), rule("Role", "oneof")},
      {"oneof passes", body({{"role", "reseller"}}), ""},
      {"id zero fails required", body({{"id", 0}}), rule("ID", "required")},
      {"id at uint64 max", R"({"email":"a@example.com","id":18446744073709551615,"tags":["ab"]})", ""},
      {"id above uint64", R"({"email":"a@example.com","id":18446744073709551616,"tags":["ab"]})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field bindSample.id of type uint64"},
      {"port out of range", body({{"port", 300}}), "json: cannot unmarshal number 300 into field bindSample.port of type uint8"},
      {"port negative", body({{"port", -1}}), "json: cannot unmarshal number -1 into field bindSample.port of type uint8"},
      {"port fraction", body({{"port", 1.5}}), "json: cannot unmarshal number 1.5 into field bindSample.port of type uint8"},
      {"count as text", body({{"count", "5"}}), "json: cannot unmarshal string into field bindSample.count of type int32"},
      {"count above lte", body({{"count", 101}}), rule("Count", "lte")},
      {"count below gte", body({{"count", -1}}), rule("Count", "gte")},
      {"flag as number", body({{"active", 1}}), "json: cannot unmarshal number 1 into field bindSample.active of type bool"},
      {"tags absent", body({{"tags", "<absent>"}}), rule("Tags", "required")},
      {"tags null", body({{"tags", nullptr}}), rule("Tags", "required")},
      {"tags empty list passes", body({{"tags", boost::json::array{}}}), ""},
      {"tags too many", body({{"tags", boost::json::array{"aa", "bb", "cc", "dd"}}}), rule("Tags", "max")},
      {"tag too short", body({{"tags", boost::json::array{"aa", "b"}}}), rule("Tags[1]", "min", "Tags[1]")},
      {"tag wrong type", body({{"tags", boost::json::array{"aa", 2}}}),
       "json: cannot unmarshal number 2 into field bindSample.tags[1] of type string"},
      {"list entries checked after dive", body({{"users", boost::json::array{boost::json::object{{"username", "u"}}}}}),
       rule("Password", "required", "Users[0].Password")},
      {"optional record checked when set", body({{"owner", boost::json::object{{"username", "u"}, {"password", "short"}}}}),
       rule("Password", "min", "Owner.Password")},
      {"optional record null", body({{"owner", nullptr}}), ""},
      {"length in characters", body({{"code", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"}}), ""},
      {"length wrong", body({{"code", "abc"}}), rule("Code", "len")},
      {"time with offset", body({{"at", "2024-05-01T10:00:00.5+02:00"}}), ""},
      {"bare date refused", body({{"at", "2024-05-01"}}),
       "json: cannot unmarshal string into field bindSample.at of type RFC 3339 time"},
      {"impossible date", body({{"at", "2024-02-30T10:00:00Z"}}),
       "json: cannot unmarshal string into field bindSample.at of type RFC 3339 time"},
      {"year 1 is no time", body({{"at", "0001-01-01T00:00:00Z"}}), ""},
      {"year beyond range", body({{"at", "9999-01-01T00:00:00Z"}}),
       "json: cannot unmarshal string into field bindSample.at of type RFC 3339 time"},
      {"map values typed", body({{"labels", boost::json::object{{"a", 1}}}}),
       "json: cannot unmarshal number 1 into field bindSample.labels[a] of type string"},
      {"record as array", body({{"owner", boost::json::array{}}}),
       "json: cannot unmarshal array into field bindSample.owner of type bindUser"},
      {"two failures, one line each", body({{"email", ""}, {"count", 500}}),
       rule("Email", "required") + "\n" + rule("Count", "lte")},
      {"empty body", "", "request body is empty"},
      {"blank body", " \n", "request body is empty"},
      {"array body", "[]", "json: cannot unmarshal array into value of type bindSample"},
      {"truncated JSON", R"({"email":)", "invalid JSON in request body"},
      {"invalid UTF-8", "{\"email\":\"\xff\"}", "invalid JSON in request body"},
      {"trailing garbage", body({}) + "x", "invalid JSON in request body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new record for each row keeps values bound by one body from satisfying a rule in the next.
    bindSample s;
    auto st = bindJSONText(tc.body, s);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
    } else {
      ASSERT_FALSE(st);
      // Only the start of the message is compared, so text may follow the expected part, such as
      // detail after "invalid JSON in request body".
      EXPECT_EQ(st.error().msg.substr(0, tc.error.size()), tc.error);
    }
  }
}

// The table above checks mostly errors; this test checks what is stored after a successful bind.
TEST(Binding, DecodedValues) {
  bindSample s;
  auto st = bindJSONText(
      R"({"email":"x@example.com","id":9,"tags":["ab"],"active":false,"at":"2024-05-01T10:00:00.5+02:00",
          "ratio":2,"extra":{"k":[1]},"labels":{"a":"b"},"Email":"y@example.com"})",
      s);
  ASSERT_TRUE(st) << st.error().msg;
  // "email" and "Email" both match the member, because keys are compared without regard to case.
  EXPECT_EQ(s.Email, "y@example.com");  // the later key wins
  EXPECT_EQ(s.Active, std::optional<bool>(false));
  // The offset is subtracted: 10:00:00.5 at +02:00 is stored as 08:00:00.5 UTC.
  EXPECT_EQ(s.At, TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(8) +
                            std::chrono::milliseconds(500)));
  // A whole number is accepted for a double, whereas a fraction is refused for an integer member.
  EXPECT_EQ(s.Ratio, 2.0);
  EXPECT_EQ(boost::json::serialize(s.Extra), R"({"k":[1]})");
  EXPECT_EQ(s.Labels.at("a"), "b");
}

TEST(Binding, ArbitraryKeysAndRuleErrors) {
  // A map can be the target itself, for bodies whose keys are not known beforehand. Its values
  // stay strictly typed, so 587 without quotes is refused.
  std::map<std::string, std::string> settings;
  EXPECT_TRUE(bindJSONText(R"({"smtp_host":"mail","smtp_port":"587"})", settings));
  EXPECT_EQ(settings.at("smtp_port"), "587");
  EXPECT_FALSE(bindJSONText(R"({"smtp_port":587})", settings));

  // A plain JSON object takes any nesting, but the top level still has to be an object.
  boost::json::object any;
  EXPECT_TRUE(bindJSONText(R"({"a":[1,{"b":null}]})", any));
  EXPECT_FALSE(bindJSONText("[1]", any));

  // An unknown rule, a limit that is no number and an empty choice list throw instead of returning
  // an error, because rule text comes from the program and not from a request.
  EXPECT_THROW(binding::parseRules("required,uuid"), std::logic_error);
  EXPECT_THROW(binding::parseRules("min=abc"), std::logic_error);
  EXPECT_THROW(binding::parseRules("oneof="), std::logic_error);
}

}  // namespace
}  // namespace hd::http
