/*
 * Keeps short-lived state in process memory: single-use sign-on tokens, PHP install jobs and
 * install statuses. Each registry is one function-local static reached through its accessor, and
 * RegistrySweeper runs a thread that clears out old entries. Nothing here is written to the
 * database.
 */
#include "handlers/common/registries.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/rfc3339.hpp"

namespace hd::handlers {

// Twenty random bytes become a token of 40 hex characters. Only its SHA-256 is kept as the key, so
// the returned text is the sole copy of the token. The random and hash work is done before the
// lock is taken.
template <class Entry>
Result<std::string> SignOnTokenRegistry<Entry>::issue(Entry entry) {
  auto bytes = crypto::randomBytes(20);
  if (!bytes) return failWrap("generate token", bytes.error());
  std::string token = crypto::hexEncode(*bytes);
  auto key = crypto::sha256(token);
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(key, std::move(entry));
  return token;
}

// The entry is removed before its expiry is looked at, so an expired token is used up too. Finding
// and erasing under one lock lets just one of two simultaneous callers succeed. A token is still
// good at exactly expiresAt, and sweep keeps to the same boundary.
template <class Entry>
std::optional<Entry> SignOnTokenRegistry<Entry>::consume(std::string_view token) {
  auto key = crypto::sha256(token);
  TimePoint t = now();
  std::lock_guard lock(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  tokens_.erase(it);
  if (t > e.expiresAt) return std::nullopt;
  return e;
}

template <class Entry>
std::size_t SignOnTokenRegistry<Entry>::sweep() {
  TimePoint t = now();
  std::lock_guard lock(mu_);
  return std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expiresAt < t; });
}

template <class Entry>
std::size_t SignOnTokenRegistry<Entry>::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

// The member bodies live in this source file, so a registry for another entry type needs its own
// line here to link.
template class SignOnTokenRegistry<webmailSSOEntry>;
template class SignOnTokenRegistry<ssoEntry>;

boost::json::object phpInstallJob::ToJSON() const {
  boost::json::object o;
  o.reserve(8);
  o.emplace("id", ID);
  o.emplace("version", Version);
  o.emplace("status", Status);
  o.emplace("total_servers", TotalServers);
  o.emplace("completed", Completed);
  o.emplace("current_server", CurrentServer);
  // The key is absent, not an empty array, while no server has failed.
  if (!Errors.empty()) {
    boost::json::array errs;
    for (const auto& e : Errors) errs.emplace_back(e);
    o.emplace("errors", std::move(errs));
  }
  o.emplace("started_at", formatRFC3339UTC(StartedAt));
  return o;
}

std::string PHPInstallJobRegistry::add(std::string_view version, std::int64_t totalServers) {
  TimePoint t = now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  phpInstallJob job;
  job.ID = fmt::format("php-{}-{}", version, ms);
  job.Version = std::string(version);
  job.TotalServers = totalServers;
  job.StartedAt = t;
  // Copied out first, because the job is moved into the registry on the next line.
  std::string id = job.ID;
  jobs_.put(id, std::move(job));
  return id;
}

bool PHPInstallJobRegistry::update(std::string_view id, const std::function<void(phpInstallJob&)>& change) {
  return jobs_.update(std::string(id), change);
}

void PHPInstallJobRegistry::finish(std::string_view id, std::string_view status) {
  jobs_.finish(std::string(id), [&](phpInstallJob& j) { j.Status = std::string(status); });
}

std::optional<phpInstallJob> PHPInstallJobRegistry::get(std::string_view id) const { return jobs_.get(std::string(id)); }

WebmailTokenRegistry& webmailTokens() {
  static WebmailTokenRegistry r;
  return r;
}

PhpMyAdminTokenRegistry& phpMyAdminTokens() {
  static PhpMyAdminTokenRegistry r;
  return r;
}

PHPInstallJobRegistry& phpInstallJobs() {
  static PHPInstallJobRegistry r;
  return r;
}

PSInstallStatusRegistry& psInstallStatus() {
  static PSInstallStatusRegistry r{kPSInstallRetention};
  return r;
}

Result<std::string> issueWebmailToken(std::uint64_t mailboxID, std::string mailboxEmail, std::string rcURL,
                                      TimePoint expiresAt) {
  return webmailTokens().issue({mailboxID, std::move(mailboxEmail), std::move(rcURL), expiresAt});
}

std::optional<webmailSSOEntry> consumeWebmailToken(std::string_view token) { return webmailTokens().consume(token); }

// Sweeps every registry once per interval, the first time after one full interval.
RegistrySweeper::RegistrySweeper(std::chrono::milliseconds interval) {
  // Touch both registries here so their statics outlive this thread.
  webmailTokens();
  phpMyAdminTokens();
  phpInstallJobs();
  psInstallStatus();
  thread_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    // Gives false on a timeout, which runs a sweep, and true once stop_ is set, which ends the
    // thread. Spurious wake-ups are absorbed by the predicate.
    while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
      // Released during the sweeps so that the destructor can set stop_ without waiting for them.
      lock.unlock();
      webmailTokens().sweep();
      phpMyAdminTokens().sweep();
      phpInstallJobs().sweep();
      psInstallStatus().sweep();
      lock.lock();
    }
  });
}

RegistrySweeper::~RegistrySweeper() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the change cannot fall between the thread's check and its wait and
    // be missed until the next interval.
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a sweep in progress, as the thread still uses this object's members.
  if (thread_.joinable()) thread_.join();
}

}  // namespace hd::handlers
