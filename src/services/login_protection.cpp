#include "services/login_protection.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include "core/clock.hpp"
#include "core/request_scope.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "services/events.hpp"
#include "services/notifier_slot.hpp"

namespace hd::services {
namespace {

constexpr std::string_view kMaxAttemptsKey = "login_max_attempts";
constexpr std::string_view kLockoutMinutesKey = "login_lockout_minutes";

std::int64_t limitSetting(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t def) {
  // Sentinel outside every range: a value that does not parse keeps the default.
  std::int64_t v = http::parseIntParam(text, lo - 1);
  return v >= lo && v <= hi ? v : def;
}

// The failures of `ip` that count: younger than the window start, which is cut to the
// database's microseconds so that a row exactly at the start is never counted.
db::Query countedFailures(std::string_view ip, TimePoint windowStart) {
  auto start = std::chrono::floor<std::chrono::microseconds>(windowStart);
  return db::where("ip = $1 AND success = false AND created_at > $2", ip, TimePoint(start));
}

}  // namespace

boost::json::object LoginProtectionSettings::ToJSON() const {
  return {{"max_attempts", MaxAttempts}, {"lockout_minutes", LockoutMinutes}};
}

LoginProtectionSettings LoadLoginProtection(db::Session& db) {
  LoginProtectionSettings s;
  auto rows = db.query("SELECT key, value FROM panel_settings WHERE key IN ($1, $2)",
                       {std::string(kMaxAttemptsKey), std::string(kLockoutMinutesKey)});
  if (!rows) return s;
  for (const auto& row : *rows) {
    std::string_view key = row[0].c_str();
    std::string_view value = row[1].is_null() ? std::string_view() : std::string_view(row[1].c_str());
    if (key == kMaxAttemptsKey) s.MaxAttempts = limitSetting(value, 1, 100, s.MaxAttempts);
    else if (key == kLockoutMinutesKey) s.LockoutMinutes = limitSetting(value, 1, 1440, s.LockoutMinutes);
  }
  return s;
}

BruteForceStatus CheckBruteForce(db::Session& db, std::string_view ip) {
  auto s = LoadLoginProtection(db);
  const std::chrono::minutes lockout(s.LockoutMinutes);
  TimePoint now = hd::now();
  auto n = db.count<models::LoginAttempt>(countedFailures(ip, now - lockout));
  if (!n || *n < s.MaxAttempts) return {};
  auto oldest = db.first<models::LoginAttempt>(countedFailures(ip, now - lockout).orderBy("created_at ASC, id ASC"));
  if (!oldest) return {};
  auto remaining = oldest->CreatedAt + lockout - now;
  if (remaining <= TimePoint::duration::zero()) return {};
  return {true, std::chrono::ceil<std::chrono::seconds>(remaining).count()};
}

void RecordLoginAttempt(db::Session& db, std::string_view ip, std::string_view email, bool success) {
  models::LoginAttempt a;
  a.IP = std::string(ip);
  a.Email = std::string(email);
  a.Success = success;
  (void)db.insert(a);
  if (success) {
    (void)db.removeWhere<models::LoginAttempt>(db::where("ip = $1 AND success = false", ip));
    return;
  }
  // The failure that brings the address exactly to the limit mails the administrator, once
  // the process notifier is set; the lock itself does not depend on it. `db` may be the
  // caller's transaction, which ends before the mail task runs: the task reads through the
  // notifier's own handle.
  auto notifier = currentNotifier();
  if (!notifier) return;
  auto s = LoadLoginProtection(db);
  auto n = db.count<models::LoginAttempt>(countedFailures(ip, hd::now() - std::chrono::minutes(s.LockoutMinutes)));
  if (!n || *n != s.MaxAttempts) return;
  EventEmitter(notifier->database(), nullptr, notifier)
      .Notify("failed_logins", 0, "de", {{"email", std::string(email)}, {"ip_address", std::string(ip)}});
}

void WithLoginLock(db::DB& db, std::string_view ip, const std::function<void(db::Session&)>& fn) {
  // A burst from one address queues here for seconds (a password comparison each): the
  // queued requests hold no connection meanwhile.
  RequestScope::release();
  static std::array<std::mutex, 64> stripes;
  std::lock_guard local(stripes[std::hash<std::string_view>{}(ip) % stripes.size()]);
  bool ran = false;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {std::string(ip)}); !r)
      return std::unexpected(r.error());
    ran = true;
    fn(tx);
    return ok();
  });
  if (!st && !ran) fn(db);
}

void RecordAPIKeySuccess(db::DB& db, std::string_view ip) {
  models::LoginAttempt a;
  a.IP = std::string(ip);
  a.Success = true;
  (void)db.insert(a);
}

std::string BruteForceMessage(std::int64_t seconds) {
  std::int64_t minutes = seconds <= 0 ? 0 : seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  if (minutes <= 1) return "Too many login attempts. Please wait 1 minute.";
  return fmt::format("Too many login attempts. Please wait {} minutes.", minutes);
}

boost::json::object BruteForceEnvelope(std::int64_t remainingSeconds) {
  return http::Envelope(boost::json::object{{"remaining_seconds", remainingSeconds}}, "too_many_attempts",
                        BruteForceMessage(remainingSeconds));
}

}  // namespace hd::services
