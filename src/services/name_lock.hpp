// The process-wide lock of one name while a row of it is created: the creation routes and
// the import hold it from the uniqueness lookup to the insert, so the loser of a race
// finds the winner's row and never calls the agent (whose create or clean-up would touch
// the winner's object). Database names are their own keys; the other kinds use the keys
// below, so equal names of different kinds never wait on each other.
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

  // Holders and waiters of `name` right now (tests wait on a caller reaching the lock).
  static int users(std::string_view name);

 private:
  std::string name_;
  Slot* slot_;
};

// Mail addresses and FTP logins are compared without regard to ASCII case.
std::string mailboxLockKey(std::string_view address);
std::string forwarderLockKey(std::string_view source);
std::string ftpLockKey(std::string_view username);
// A staging copy's host, held from its in-use check until the copy's row is written.
std::string stagingHostLockKey(std::string_view host);

}  // namespace hd::services
