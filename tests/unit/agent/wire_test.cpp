#include <gtest/gtest.h>

#include "agent/client.hpp"
#include "agent/wire.hpp"

namespace hd::agent {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto wireFields() { return wire::fields(wire::field("name", &Inner::Name)); }
};

struct Sample {
  std::string Text;
  std::string OptText;
  int OptInt = 0;
  bool OptBool = false;
  std::vector<std::string> List;
  std::vector<std::string> OptList;
  std::optional<bool> MaybeBool;
  std::optional<int> MaybeIntPlain;
  std::map<std::string, std::string> OptMap;
  wire::Bytes Data;
  wire::Time At{};
  Inner Nested;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("text", &Sample::Text), field("opt_text", &Sample::OptText, omitEmpty),
                  field("opt_int", &Sample::OptInt, omitEmpty), field("opt_bool", &Sample::OptBool, omitEmpty),
                  field("list", &Sample::List), field("opt_list", &Sample::OptList, omitEmpty),
                  field("maybe_bool", &Sample::MaybeBool, omitEmpty), field("maybe_int", &Sample::MaybeIntPlain),
                  field("opt_map", &Sample::OptMap, omitEmpty), field("data", &Sample::Data, omitEmpty),
                  field("at", &Sample::At), field("nested", &Sample::Nested));
  }
};

TEST(AgentWire, EncodesOmittedMembersBytesAndTimes) {
  using namespace std::chrono;
  Sample empty;
  EXPECT_EQ(*wire::encodeText(empty),
            R"({"text":"","list":[],"maybe_int":null,"at":"0001-01-01T00:00:00Z","nested":{"name":""}})");

  Sample full;
  full.Text = "a\"b";
  full.OptText = "x";
  full.OptInt = 3;
  full.OptBool = true;
  full.OptList = {"p"};
  full.MaybeBool = false;  // present: sent although false
  full.MaybeIntPlain = 0;
  full.OptMap = {{"b", "2"}, {"a", "1"}};
  full.Data = {0xff, 0x00, 0x41};
  full.At = system_clock::time_point(sys_days(2024y / 2 / 29).time_since_epoch() + hours(13) + nanoseconds(120000));
  full.Nested.Name = "n";
  EXPECT_EQ(*wire::encodeText(full),
            R"({"text":"a\"b","opt_text":"x","opt_int":3,"opt_bool":true,"list":[],"opt_list":["p"],)"
            R"("maybe_bool":false,"maybe_int":0,"opt_map":{"a":"1","b":"2"},"data":"/wBB",)"
            R"("at":"2024-02-29T13:00:00.00012Z","nested":{"name":"n"}})");
}

TEST(AgentWire, EncodingFixesInvalidUTF8AndRefusesNaN) {
  std::map<std::string, std::string> m{{"k", std::string("a\xff") + "b"}};
  EXPECT_EQ(*wire::encodeText(m), "{\"k\":\"a\xef\xbf\xbd" "b\"}");
  std::map<std::string, double> bad{{"x", std::nan("")}};
  auto r = wire::encodeText(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "json: unsupported value: nan");
}

struct Result1 {
  std::int64_t Bytes = 0;
  std::uint32_t Mode = 0;
  double Pct = 0;
  std::vector<Inner> Items;
  std::optional<std::string> Maybe;
  wire::Time When{};
  boost::json::value Any;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("bytes", &Result1::Bytes), field("mode", &Result1::Mode), field("pct", &Result1::Pct),
                  field("items", &Result1::Items), field("maybe", &Result1::Maybe), field("when", &Result1::When),
                  field("any", &Result1::Any));
  }
};

TEST(AgentWire, DecodesAndReportsTheFailingPath) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"data":{"bytes":5,"mode":420,"pct":1,"items":[{"name":"a"},null],"maybe":"m",)"
       R"("when":"2024-01-02T03:04:05.5+01:00","any":{"n":12345678901234,"f":1.5},"extra":true}})",
       nullptr},
      {R"({"data":null})", nullptr},
      {R"({"other":1})", nullptr},
      {R"({"data":{"bytes":null,"maybe":null}})", nullptr},
      {R"({"data":{"bytes":"5"}})", "json: cannot unmarshal string into data.bytes of type integer"},
      {R"({"data":{"bytes":1.5}})", "json: cannot unmarshal number 1.5 into data.bytes of type integer"},
      {R"({"data":{"mode":-1}})", "json: cannot unmarshal number -1 into data.mode of type unsigned integer in range"},
      {R"({"data":{"mode":4294967296}})",
       "json: cannot unmarshal number 4294967296 into data.mode of type unsigned integer in range"},
      {R"({"data":{"items":[{"name":3}]}})", "json: cannot unmarshal number 3 into data.items[0].name of type string"},
      {R"({"data":{"when":"yesterday"}})", "data.when: parsing time \"yesterday\": not an RFC 3339 time"},
      {R"({"data":[1]})", "json: cannot unmarshal array into data of type object"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    wire::Envelope<Result1> env;
    auto st = wire::decode(boost::json::parse(c.json), env);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().msg;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.error);
    }
  }

  wire::Envelope<Result1> env;
  ASSERT_TRUE(wire::decode(boost::json::parse(cases[0].json), env));
  const auto& d = env.data;
  EXPECT_EQ(d.Bytes, 5);
  EXPECT_EQ(d.Mode, 420u);
  EXPECT_EQ(d.Pct, 1.0);
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].Name, "a");
  EXPECT_EQ(d.Items[1].Name, "");
  EXPECT_EQ(d.Maybe, "m");
  EXPECT_EQ(wire::formatTime(d.When), "2024-01-02T02:04:05.5Z");
  EXPECT_EQ(wire::serialize(d.Any), R"({"n":12345678901234,"f":1.5})");
}

TEST(AgentWire, BytesRoundTripAndReject) {
  std::map<std::string, wire::Bytes> m;
  ASSERT_TRUE(wire::decode(boost::json::parse(R"({"k":"/wBB"})"), m));
  EXPECT_EQ(m["k"], (wire::Bytes{0xff, 0x00, 0x41}));
  EXPECT_FALSE(wire::decode(boost::json::parse(R"({"k":"not base64!"})"), m));
}

// A list written a value at a time gives the record's own text and the record's own refusal.
struct Names {
  std::vector<std::string> List;
  static constexpr auto wireFields() {
    return wire::fields(wire::field("names", &Names::List, kind::items(kind::login, 3)));
  }
};

TEST(AgentWire, ListTextMatchesTheRecordsTextAndRefusal) {
  const std::vector<std::string> rows[] = {
      {"web1", "App.2", "a+b"},        // control: accepted
      {},                              // an empty list is []
      {"web1", "bad name", "-lead"},   // the first value that does not fit is named
      {"a", "b", "c", "d"},            // one past the most entries
      {"bad name", "b", "c", "d"},     // the count is refused before any value
  };
  for (const auto& list : rows) {
    SCOPED_TRACE(::testing::PrintToString(list));
    auto text = wire::ListText(std::get<0>(Names::wireFields()));
    for (const auto& v : list) text.add(v);
    EXPECT_EQ(text.size(), list.size());
    auto got = std::move(text).finish();
    auto want = wire::refuseBody(Names{list});
    ASSERT_EQ(got.has_value(), !want.has_value());
    if (want) {
      EXPECT_EQ(got.error().field, want->field);
      EXPECT_EQ(got.error().why, want->why);
    } else {
      EXPECT_EQ(std::move(*got).take(), *wire::encodeText(Names{list}));
    }
  }
}

TEST(AgentTLS, ConfigFollowsHostAndFingerprint) {
  using M = TLSConfig::Mode;
  const std::string pin = "ab12cd34";
  struct Case {
    const char* url;
    const char* fingerprint;
    M mode;
    const char* pin;
  } cases[] = {
      {"https://localhost:50000", "", M::Unchecked, ""},
      {"https://127.0.0.1:50000", "AB:12", M::Unchecked, ""},
      {"https://[::1]:50000", "ab12", M::Unchecked, ""},
      {"https://localhost", "", M::Unchecked, ""},
      {"https://LOCALHOST:50000", "", M::Standard, ""},
      {"https://127.0.0.2:50000", "", M::Standard, ""},
      {"https://localhost.example:50000", "", M::Standard, ""},
      {"https://user@localhost:50000/x?y", "ab", M::Unchecked, ""},
      // Other spellings of a loopback address are checked like any host.
      {"https://127.1:50000", "", M::Standard, ""},
      {"https://0x7f.0.0.1:50000", "", M::Standard, ""},
      {"https://[0::1]:50000", "", M::Standard, ""},
      {"https://[::1%25lo]:50000", "", M::Standard, ""},
      {"https://%6cocalhost:50000", "", M::Standard, ""},
      {"https://agent.example:50000", "AB:12:CD:34", M::Pinned, "ab12cd34"},
      {"https://agent.example:50000", "ab12 cd34", M::Pinned, "ab12 cd34"},
      {"https://127.0.0.2:50000", "AB12CD34", M::Pinned, "ab12cd34"},
      {"not a url", "", M::Standard, ""},
      {"not a url", "ab", M::Pinned, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.fingerprint);
    auto cfg = buildTLSConfig(c.url, c.fingerprint);
    EXPECT_EQ(cfg.mode, c.mode);
    EXPECT_EQ(cfg.pin, c.pin);
  }
}

}  // namespace
}  // namespace hd::agent
