// The in-memory registries of the handlers: the one-time sign-on tokens of webmail and
// phpMyAdmin and the PHP installation jobs. Each has its own lock (never held together
// with another's), reads the time through hd::now(), and forgets its entries when the
// process ends.
//
//   auto token = webmailTokens().issue({mailboxID, email, rcURL, hd::now() + kWebmailTokenTTL});
//   auto entry = webmailTokens().consume(token);     // once; nullopt when unknown or expired
//   auto pma = phpMyAdminTokens().issue({dbID, dbName, customerID, serverID, pmaURL, hd::now() + kSSOTokenTTL});
//
//   auto id = phpInstallJobs().add("8.3", servers);  // "php-8.3-<unix ms>", status "running"
//   phpInstallJobs().update(id, [](phpInstallJob& j) { ++j.Completed; });
//   phpInstallJobs().finish(id, "done");             // or "error"; gone 5 minutes later
//
//   psInstallStatus().finish(siteID, [&](std::string& s) { s = "done:" + folder; });
//
// RegistrySweeper (owned by the wiring) removes expired entries every 30 seconds.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace hd::handlers {

inline constexpr std::chrono::seconds kWebmailTokenTTL{60};
inline constexpr std::chrono::seconds kSSOTokenTTL{60};
inline constexpr std::chrono::minutes kPHPJobRetention{5};
inline constexpr std::chrono::seconds kRegistrySweepInterval{30};

struct webmailSSOEntry {
  std::uint64_t mailboxID = 0;
  std::string mailboxEmail;
  std::string rcURL;
  TimePoint expiresAt;
};

// A phpMyAdmin sign-on: the database, the server where the temporary login is made and
// the phpMyAdmin address, all fixed when the token is issued.
struct ssoEntry {
  std::uint64_t dbID = 0;
  std::string dbName;
  std::uint64_t customerID = 0;  // the caller's customer at issue; 0 for an administrator
  std::uint64_t serverID = 0;
  std::string pmaURL;
  TimePoint expiresAt;
};

// One-time sign-on tokens. A token is 20 random bytes as 40 lower-case hex characters; the
// table keeps only its SHA-256, so the time a lookup takes says nothing about the tokens
// it holds.
template <class Entry>
class SignOnTokenRegistry {
 public:
  // Stores `entry` under a new token. Fails only when the random source fails:
  // "generate token: <cause>", nothing stored.
  Result<std::string> issue(Entry entry);
  // Removes the token whatever it finds; the entry only when it existed and now is not
  // after its expiry.
  std::optional<Entry> consume(std::string_view token);
  // Removes every entry whose expiry lies before now; returns how many.
  std::size_t sweep();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::array<std::uint8_t, 32>, Entry> tokens_;
};

using WebmailTokenRegistry = SignOnTokenRegistry<webmailSSOEntry>;
using PhpMyAdminTokenRegistry = SignOnTokenRegistry<ssoEntry>;
extern template class SignOnTokenRegistry<webmailSSOEntry>;
extern template class SignOnTokenRegistry<ssoEntry>;

// Jobs of background tasks by key: an entry lives while its task runs and `retention`
// after the task's end (finish), then reads as gone; sweep() removes such entries. A put
// while the entry is still kept replaces it and takes its retention away, so the end of an
// earlier task never removes the entry of a later one.
template <class Key, class Job>
class JobRegistry {
 public:
  explicit JobRegistry(std::chrono::seconds retention) : retention_(retention) {}

  // Adds or replaces the running entry of `key`.
  void put(const Key& key, Job job) {
    std::lock_guard lock(mu_);
    slots_.insert_or_assign(key, Slot{std::move(job), std::nullopt});
  }
  // Adds or replaces it only when `admit` accepts the live entry there (nullptr: none);
  // false, nothing changed, when it refuses.
  bool putIf(const Key& key, Job job, const std::function<bool(const Job*)>& admit) {
    TimePoint t = now();
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    const Job* live = it != slots_.end() && !expired(it->second, t) ? &it->second.job : nullptr;
    if (!admit(live)) return false;
    slots_.insert_or_assign(key, Slot{std::move(job), std::nullopt});
    return true;
  }
  // Changes a live entry under the lock; false when it is gone.
  bool update(const Key& key, const std::function<void(Job&)>& change) {
    TimePoint t = now();
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || expired(it->second, t)) return false;
    change(it->second.job);
    return true;
  }
  // The task ended: `change` is applied and the entry goes `retention` from now.
  void finish(const Key& key, const std::function<void(Job&)>& change) {
    TimePoint removeAt = now() + retention_;
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    change(it->second.job);
    it->second.removeAt = removeAt;
  }
  // Removes the live entry when `match` accepts it; false otherwise.
  bool eraseIf(const Key& key, const std::function<bool(const Job&)>& match) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || !match(it->second.job)) return false;
    slots_.erase(it);
    return true;
  }
  // A copy of the live entry, taken under the lock; an entry past its retention counts as
  // removed even before the sweeper reaches it.
  std::optional<Job> get(const Key& key) const {
    TimePoint t = now();
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || expired(it->second, t)) return std::nullopt;
    return it->second.job;
  }
  std::size_t sweep() {
    TimePoint t = now();
    std::lock_guard lock(mu_);
    return std::erase_if(slots_, [&](const auto& kv) { return expired(kv.second, t); });
  }

 private:
  struct Slot {
    Job job;
    std::optional<TimePoint> removeAt;  // set when the task ended
  };
  static bool expired(const Slot& s, TimePoint t) { return s.removeAt && t >= *s.removeAt; }

  const std::chrono::seconds retention_;
  mutable std::mutex mu_;
  std::map<Key, Slot, std::less<>> slots_;
};

struct phpInstallJob {
  std::string ID;
  std::string Version;
  std::string Status = "running";
  std::int64_t TotalServers = 0;
  std::int64_t Completed = 0;
  std::string CurrentServer;
  std::vector<std::string> Errors;
  TimePoint StartedAt;

  // "id", "version", "status", "total_servers", "completed", "current_server",
  // "errors" (left out when empty), "started_at".
  boost::json::object ToJSON() const;
};

class PHPInstallJobRegistry {
 public:
  // Adds a running job "php-<version>-<start in Unix ms>" and returns its id.
  std::string add(std::string_view version, std::int64_t totalServers);
  // Changes a job's fields under the lock; false when the job is gone.
  bool update(std::string_view id, const std::function<void(phpInstallJob&)>& change);
  // The installation task ended: sets the final status; the job is removed 5 minutes later.
  void finish(std::string_view id, std::string_view status);
  // A copy of the job, taken under the lock.
  std::optional<phpInstallJob> get(std::string_view id) const;
  std::size_t sweep() { return jobs_.sweep(); }

 private:
  JobRegistry<std::string, phpInstallJob> jobs_{kPHPJobRetention};
};

// The PrestaShop install states by site id: "queued" (waiting for an installer thread),
// "installing", "done:<admin folder>" or "error: <text>"; an entry goes 5 minutes after its
// install ended.
inline constexpr std::chrono::minutes kPSInstallRetention{5};
using PSInstallStatusRegistry = JobRegistry<std::uint64_t, std::string>;

// The process-wide registries.
WebmailTokenRegistry& webmailTokens();
PhpMyAdminTokenRegistry& phpMyAdminTokens();
PHPInstallJobRegistry& phpInstallJobs();
PSInstallStatusRegistry& psInstallStatus();

// Sign-on helpers over the process-wide table.
Result<std::string> issueWebmailToken(std::uint64_t mailboxID, std::string mailboxEmail, std::string rcURL,
                                      TimePoint expiresAt);
std::optional<webmailSSOEntry> consumeWebmailToken(std::string_view token);

// Sweeps the process-wide registries every `interval` (the first time one interval after
// start) until destroyed.
class RegistrySweeper {
 public:
  explicit RegistrySweeper(std::chrono::milliseconds interval = kRegistrySweepInterval);
  ~RegistrySweeper();
  RegistrySweeper(const RegistrySweeper&) = delete;
  RegistrySweeper& operator=(const RegistrySweeper&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hd::handlers
