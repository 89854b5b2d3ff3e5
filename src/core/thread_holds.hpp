// What the current thread holds that other threads may need: its pooled database
// connections, and with each an open transaction and the row and advisory locks it took.
// A call to a managed server can last minutes, so nothing of the kind may be held across
// one (the shape every create and change keeps: short transaction, commit, the call with
// nothing held, short transaction). The agent client asks before it sends
// (`noteHeldAcrossCall`): a thread that still holds something is the caller's fault, logged
// as a warning naming the call (the call itself goes on, so production keeps working) and
// counted process-wide, so the tests' runner fails the test that made it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hd::holds {

// One thing held by the thread that made it, counted until it ends (on whatever thread).
class Held {
 public:
  Held();
  Held(Held&&) noexcept = default;
  Held& operator=(Held&& o) noexcept;
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// How many things the current thread holds now.
int onThisThread();

// Before a call that can wait long: when this thread holds anything, logs "agent call while
// holding a database connection" with `operation`, counts it, and answers true.
bool noteHeldAcrossCall(std::string_view operation);

// Calls sent while their thread held something, since start; the last one's operation.
std::uint64_t crossings();
std::string lastCrossing();

}  // namespace hd::holds
