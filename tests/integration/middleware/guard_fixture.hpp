// Users, API keys and tokens for the guard tests, on a migrated test database.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "http/claims.hpp"
#include "middleware/token.hpp"
#include "models/accounts.hpp"

namespace hd::test {

inline constexpr const char* kGuardSecret = "guard-test-secret";

inline models::User addUser(db::DB& db, const std::string& email, const std::string& role, bool active = true,
                            std::int64_t passwordVersion = 0) {
  models::User u;
  u.Email = email;
  u.Role = role;
  u.Active = active;
  u.PasswordVersion = passwordVersion;
  auto s = db.insert(u);
  EXPECT_TRUE(s) << (s ? "" : s.error().msg);
  return u;
}

inline models::ApiKey addKey(db::DB& db, std::uint64_t userID, const std::string& key,
                             std::optional<TimePoint> expiresAt = std::nullopt) {
  models::ApiKey k;
  k.UserID = userID;
  k.Name = "test";
  k.KeyHash = crypto::sha256Hex(key);
  k.KeyPrefix = key.substr(0, 8);
  k.ExpiresAt = expiresAt;
  auto s = db.insert(k);
  EXPECT_TRUE(s) << (s ? "" : s.error().msg);
  return k;
}

// A session token for `u` as the login issues it, valid for an hour from the clock.
inline http::Claims sessionClaims(const models::User& u) {
  http::Claims c;
  c.UserID = u.ID;
  c.Email = u.Email;
  c.Role = u.Role;
  c.PasswordVersion = static_cast<std::uint64_t>(u.PasswordVersion);
  c.Issuer = "tolvar";
  auto now = std::chrono::floor<std::chrono::seconds>(hd::now());
  c.IssuedAt = now;
  c.ExpiresAt = now + std::chrono::hours(1);
  return c;
}

inline std::string tokenFor(const http::Claims& c, const std::string& secret = kGuardSecret) {
  return *middleware::SignToken(c, secret);
}

inline std::string bearer(const http::Claims& c) { return "Bearer " + tokenFor(c); }

}  // namespace hd::test
