// The process-wide lock of one name while a row of it is created, for the kinds no claim
// covers (services/claim.hpp): an installation's path, a staging copy's host.
// The creation routes and the import hold it from the uniqueness lookup to the insert, so
// the loser of a race finds the winner's row and never calls the agent (whose create or
// clean-up would touch the winner's object). Where a claim takes the same key as an
// advisory lock (databases, mailboxes, FTP logins, forwarders) the claim alone serves: an in-process
// lock beside it would only add a second lock order. It is always taken before any claim,
// never inside one, and waits at most `claimWait()`: `held()` false then, the request's
// shortage noted, and the caller answers 409 "busy" (http::Busy).
#pragma once
#include <string>
#include <string_view>

namespace hd::services {

class DatabaseNameLock {
 public:
  explicit DatabaseNameLock(std::string name);
  ~DatabaseNameLock();
  DatabaseNameLock(const DatabaseNameLock&) = delete;
  DatabaseNameLock& operator=(const DatabaseNameLock&) = delete;

  struct Slot;

  bool held() const { return held_; }

  // Holders and waiters of `name` right now (tests wait on a caller reaching the lock).
  static int users(std::string_view name);

 private:
  std::string name_;
  Slot* slot_;
  bool held_ = false;
};

// A database name: the claim key of the database routes and of the installers' automatic
// databases (names compared as written).
std::string databaseLockKey(std::string_view name);
// Mail addresses and FTP logins are compared without regard to ASCII case.
std::string mailboxLockKey(std::string_view address);
std::string forwarderLockKey(std::string_view source);
std::string ftpLockKey(std::string_view username);
// A staging copy's host, held from its in-use check until the copy's row is written.
std::string stagingHostLockKey(std::string_view host);

}  // namespace hd::services
