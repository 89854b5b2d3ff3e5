/*
 * Checks how Load turns environment variables into a Config: defaults, accepted ranges, the
 * production switch, error texts and the connection string. Each test takes the map from
 * required(), changes a few entries and passes it through loadFrom, which answers the lookups from
 * that map. The tables pair a variable's text with the expected outcome, and a refused value must
 * produce an error that names its variable. No test changes shared state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "core/config.hpp"

namespace hd {
namespace {

using Env = std::map<std::string, std::string>;

// The smallest set Load accepts; without one of these entries it fails. Returned by value, so each
// test can alter its own copy.
Env required() {
  return {{"DB_HOST", "db"}, {"DB_USER", "u"}, {"DB_PASSWORD", "p"}, {"DB_NAME", "n"}, {"JWT_SECRET", "s"}};
}

Result<Config> loadFrom(const Env& env) {
  return Load([&](const char* k) -> std::optional<std::string> {
    auto it = env.find(k);
    // Empty values become unset here, before Load sees them, so a table row can write "" to mean
    // that a variable is missing.
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

TEST(Config, DefaultsWithOnlyRequiredVariables) {
  auto c = loadFrom(required());
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->DBPort, "5432");
  EXPECT_EQ(c->DBSSLMode, "disable");
  EXPECT_EQ(c->ServerPort, "3000");
  EXPECT_EQ(c->AppEnv, "development");
  EXPECT_EQ(c->PhpMyAdminURL, "/phpmyadmin");
  EXPECT_EQ(c->RoundcubeURL, "/webmail");
  EXPECT_EQ(c->SMTPPort, "587");
  EXPECT_EQ(c->PanelBaseURL, "http://localhost:3000");
  // The SMTP login settings are optional but have no default: left out, they load as empty strings
  // and the load still succeeds.
  EXPECT_EQ(c->SMTPHost, "");
  EXPECT_EQ(c->SMTPUser, "");
  EXPECT_EQ(c->SMTPPassword, "");
  EXPECT_EQ(c->SMTPFrom, "");
  EXPECT_EQ(c->FileManagerUploadLimitMB, 1024u);
  EXPECT_FALSE(c->IsProduction());
}

TEST(Config, BodyLimitsInMiB) {
  EXPECT_EQ(loadFrom(required())->WPTransferLimitMB, 4096u);
  // The accepted range is 1 to 1048576 MiB (1 TiB), tested on both edges and one step beyond each.
  // The twenty-digit number does not even fit in 64 bits and has to be refused, not wrapped.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1}, {"2048", 2048}, {"1048576", 1048576}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"1.5", std::nullopt}, {"lots", std::nullopt}, {"1048577", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  // Pointers to members let the same table run against both fields, so the two limits are held to
  // the same range.
  const std::pair<const char*, std::uint64_t Config::*> vars[] = {
      {"FILEMANAGER_UPLOAD_LIMIT_MB", &Config::FileManagerUploadLimitMB},
      {"WP_TRANSFER_LIMIT_MB", &Config::WPTransferLimitMB},
  };
  for (const auto& [name, field] : vars) {
    for (const auto& [text, want] : cases) {
      auto env = required();
      env[name] = text;
      auto c = loadFrom(env);
      // An ASSERT, because the lines below read either the value or the error and may only do so
      // once it is known which of them the result holds.
      ASSERT_EQ(c.has_value(), want.has_value()) << name << "=" << text;
      if (want) {
        EXPECT_EQ((*c).*field, *want);
      } else {
        EXPECT_NE(c.error().msg.find(name), std::string::npos);
      }
    }
  }
}

TEST(Config, HTTPWorkers) {
  EXPECT_EQ(loadFrom(required())->HTTPWorkers, 256u);
  // The range is 8 to 4096, with 7 and 4097 just outside it. "16 " is refused although 16 is in
  // range: a trailing blank is not trimmed away.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"8", 8}, {"200", 200}, {"4096", 4096}, {"7", std::nullopt}, {"0", std::nullopt},
      {"4097", std::nullopt}, {"-1", std::nullopt}, {"16 ", std::nullopt}, {"many", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto env = required();
    env["HTTP_WORKERS"] = text;
    auto c = loadFrom(env);
    ASSERT_EQ(c.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(c->HTTPWorkers, *want);
    } else {
      EXPECT_NE(c.error().msg.find("HTTP_WORKERS"), std::string::npos);
    }
  }
}

TEST(Config, ServerPort) {
  // Only plain digits from 1 to 65535 pass. "+80" and "80 " matter because common number parsers
  // would read both as 80.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8080", true}, {"1", true}, {"65535", true}, {"0", false}, {"65536", false},
      {"-1", false}, {"+80", false}, {"80 ", false}, {"http", false}, {"99999999999999999999", false},
  };
  for (const auto& [text, accepted] : cases) {
    auto env = required();
    env["SERVER_PORT"] = text;
    auto c = loadFrom(env);
    ASSERT_EQ(c.has_value(), accepted) << text;
    if (accepted) {
      EXPECT_EQ(c->ServerPort, text);
    } else {
      EXPECT_NE(c.error().msg.find("SERVER_PORT"), std::string::npos);
    }
  }
}

TEST(Config, ProductionSwitchAndSSLMode) {
  // With DB_SSLMODE unset, the mode follows APP_ENV: "require" for production, "disable"
  // otherwise. A mode that is set wins in either case. The production test is exact, so a capital
  // letter or a leading blank makes it an ordinary environment.
  struct Case {
    std::string appEnv, sslmode, wantMode;
    bool production;
  } cases[] = {
      {"production", "", "require", true},
      {"production", "disable", "disable", true},
      {"Production", "", "disable", false},
      {" production", "", "disable", false},
      {"staging", "verify-full", "verify-full", false},
  };
  for (const auto& tc : cases) {
    auto env = required();
    env["APP_ENV"] = tc.appEnv;
    env["DB_SSLMODE"] = tc.sslmode;
    auto c = loadFrom(env);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->DBSSLMode, tc.wantMode) << tc.appEnv;
    EXPECT_EQ(c->IsProduction(), tc.production) << tc.appEnv;
    EXPECT_EQ(c->AppEnv, tc.appEnv);
  }
}

TEST(Config, EmptyMeansUnsetAndBlanksAreValues) {
  auto env = required();
  env["DB_PORT"] = "";
  // Only the empty string counts as unset; a single blank satisfies the required check and is kept
  // unchanged.
  env["JWT_SECRET"] = " ";
  auto c = loadFrom(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DBPort, "5432");
  EXPECT_EQ(c->JWTSecret, " ");
}

TEST(Config, EachRequiredVariableIsReported) {
  for (const char* name : {"DB_HOST", "DB_USER", "DB_PASSWORD", "DB_NAME", "JWT_SECRET"}) {
    auto env = required();
    env.erase(name);
    auto c = loadFrom(env);
    ASSERT_FALSE(c) << name;
    EXPECT_EQ(c.error().msg,
              std::string("config validation failed: required environment variable ") + name + " is not set");
  }
  auto env = required();
  env["DB_NAME"] = "";
  env["JWT_SECRET"] = "";
  auto c = loadFrom(env);
  ASSERT_FALSE(c);
  // With two variables missing, the test accepts either name, so the order of the checks inside
  // Load may change.
  EXPECT_TRUE(c.error().msg.ends_with("DB_NAME is not set") || c.error().msg.ends_with("JWT_SECRET is not set"));
}

TEST(Config, DSNKeepsValuesAsStored) {
  auto env = required();
  env["DB_PASSWORD"] = "p w'd";
  auto c = loadFrom(env);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DSN(), "host=db port=5432 user=u password=p w'd dbname=n sslmode=disable TimeZone=UTC");
}

}  // namespace
}  // namespace hd
