// The agent client's short and idle classes shortened for one test, so a test of a call
// that outlasts them waits seconds instead of their 30; the previous bounds come back at
// the end of the scope.
#pragma once
#include "agent/client.hpp"

namespace hd::test {

class AgentTimeLimits {
 public:
  explicit AgentTimeLimits(agent::TimeLimits limits) : saved_(agent::timeLimits()) { agent::setTimeLimits(limits); }
  ~AgentTimeLimits() { agent::setTimeLimits(saved_); }
  AgentTimeLimits(const AgentTimeLimits&) = delete;
  AgentTimeLimits& operator=(const AgentTimeLimits&) = delete;

 private:
  agent::TimeLimits saved_;
};

}  // namespace hd::test
