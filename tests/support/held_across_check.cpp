// A test fails when an agent call was sent while its thread held a pooled connection
// (core/thread_holds.hpp): the runner installs this listener in every test binary.
#include <cstdint>

#include <gtest/gtest.h>

#include "core/thread_holds.hpp"

namespace hd::test {

namespace {

class HeldAcrossCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = holds::crossings(); }
  // Listeners hear a test's end before its result is printed, while failures still count
  // for it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    const auto made = holds::crossings() - before_;
    if (made > 0)
      ADD_FAILURE() << made << " agent call(s) sent while the thread held a database connection; the last: "
                    << holds::lastCrossing();
  }
  std::uint64_t before_ = 0;
};

}  // namespace

void checkNothingHeldAcrossAgentCalls() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HeldAcrossCheck);
}

}  // namespace hd::test
