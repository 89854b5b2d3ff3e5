// The brute-force lock by client address. Attempts are rows of "login_attempts"; the
// limits are the panel settings "login_max_attempts" (1-100, default 5) and
// "login_lockout_minutes" (1-1440, default 15), read at every call. Nothing is kept in
// memory, so a settings change applies at the next check.
//
// An address is locked while at least MaxAttempts of its failures (success false) are
// strictly younger than LockoutMinutes; the lock lifts when the oldest of them leaves that
// window. Callers check before looking at credentials and record after deciding:
//
//   auto [locked, secs] = CheckBruteForce(db, ip);
//   if (locked) return c.AbortWithStatusJSON(429, BruteForceEnvelope(secs));
//   ... RecordLoginAttempt(db, ip, email, ok);
//
// Database failures are never reported: an unreadable setting is its default, a failed
// count is zero (not locked), failed writes are dropped. Times come from hd::now().
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "db/db.hpp"

namespace hd::services {

struct LoginProtectionSettings {
  std::int64_t MaxAttempts = 5;
  std::int64_t LockoutMinutes = 15;

  // {"max_attempts", "lockout_minutes"}
  boost::json::object ToJSON() const;
};

LoginProtectionSettings LoadLoginProtection(db::DB& db);

struct BruteForceStatus {
  bool locked = false;
  std::int64_t remainingSeconds = 0;  // rounded up; 0 when not locked
};

BruteForceStatus CheckBruteForce(db::DB& db, std::string_view ip);

// Stores one attempt. A success also deletes every failure of the address (any e-mail,
// any age): used by the password login and the completed two-factor login.
void RecordLoginAttempt(db::DB& db, std::string_view ip, std::string_view email, bool success);

// Stores the success of an API-key request without deleting the address's failures: one
// valid key must not reset the lock between password guesses from the same address.
void RecordAPIKeySuccess(db::DB& db, std::string_view ip);

// "Too many login attempts. Please wait 1 minute." or "... wait %d minutes." with the
// seconds rounded up to whole minutes.
std::string BruteForceMessage(std::int64_t seconds);

// The 429 answer: {"data": {"remaining_seconds": n}, "error": "too_many_attempts",
// "message": BruteForceMessage(n)}.
boost::json::object BruteForceEnvelope(std::int64_t remainingSeconds);

}  // namespace hd::services
