/*
 * Serialises work on one name within the process, through a lock per key that exists while someone
 * holds or awaits it. The constructor registers in a shared table, then waits for a limited time,
 * and held_ records whether it got the lock. The destructor unlocks and drops the slot after its
 * last user.
 */
#include "services/name_lock.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "core/request_scope.hpp"
#include "services/claim.hpp"

namespace hd::services {

struct DatabaseNameLock::Slot {
  std::timed_mutex m;
  int users = 0;  // holders and waiters; guarded by the table's lock
};

namespace {

struct nameLockTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<DatabaseNameLock::Slot>, std::less<>> slots;
};

nameLockTable& nameLocks() {
  static nameLockTable t;
  return t;
}

std::string lowerASCIIKey(std::string_view prefix, std::string_view s) {
  std::string out(prefix);
  for (char ch : s) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  return out;
}

}  // namespace

DatabaseNameLock::DatabaseNameLock(std::string name) : name_(std::move(name)) {
  auto& t = nameLocks();
  {
    std::lock_guard lock(t.mu);
    auto& s = t.slots[name_];
    if (!s) s = std::make_unique<Slot>();
    // Counted under the table's lock before any waiting, so the slot cannot be erased while slot_
    // points to it.
    ++s->users;
    slot_ = s.get();
  }
  if (slot_->m.try_lock()) {
    held_ = true;
    return;
  }
  RequestScope::release();  // the holder may be in an agent call
  held_ = slot_->m.try_lock_for(claimWait());
  if (!held_) RequestScope::noteShortage(RequestScope::Shortage::Busy);
}

DatabaseNameLock::~DatabaseNameLock() {
  // Unlocking comes first because the erase below may destroy the mutex.
  if (held_) slot_->m.unlock();
  auto& t = nameLocks();
  std::lock_guard lock(t.mu);
  if (--slot_->users == 0) t.slots.erase(name_);
}

int DatabaseNameLock::users(std::string_view name) {
  auto& t = nameLocks();
  std::lock_guard lock(t.mu);
  auto it = t.slots.find(name);
  return it == t.slots.end() ? 0 : it->second->users;
}

std::string mailboxLockKey(std::string_view address) { return lowerASCIIKey("mailbox:", address); }
std::string forwarderLockKey(std::string_view source) { return lowerASCIIKey("forwarder:", source); }
std::string ftpLockKey(std::string_view username) { return lowerASCIIKey("ftp\n", username); }
// Unlike the other keys, this one keeps its case: "App" and "app" are locked separately.
std::string databaseLockKey(std::string_view name) { return "database:" + std::string(name); }
std::string stagingHostLockKey(std::string_view host) { return lowerASCIIKey("staging-host:", host); }

}  // namespace hd::services
