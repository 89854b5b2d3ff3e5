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
#include <functional>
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

LoginProtectionSettings LoadLoginProtection(db::Session& db);

struct BruteForceStatus {
  bool locked = false;
  std::int64_t remainingSeconds = 0;  // rounded up; 0 when not locked
};

BruteForceStatus CheckBruteForce(db::Session& db, std::string_view ip);

// Stores one attempt. A success also deletes every failure of the address (any e-mail,
// any age): used by the password login and the completed two-factor login. The failure
// that brings the address's count exactly to MaxAttempts raises "failed_logins" (email,
// ip_address) through a short-lived emitter over the process notifier, when that is set.
void RecordLoginAttempt(db::Session& db, std::string_view ip, std::string_view email, bool success);

// Runs `fn` while no other password or code check of `ip` runs, in this process or in any
// other server process on the same database, so that a parallel burst cannot pass the
// check before the earlier failures are recorded. Waiting requests hold no pooled
// connection (an in-process lock comes first); the holder keeps one connection with a
// PostgreSQL advisory transaction lock keyed by the address. `fn` gets that connection and
// must make its statements there: taking a second pooled connection while holding the
// lock could wait forever on a pool the other holders exhaust. Its writes commit when it
// returns. When the lock cannot be taken (database down), `fn` runs unlocked on `db`.
void WithLoginLock(db::DB& db, std::string_view ip, const std::function<void(db::Session&)>& fn);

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
