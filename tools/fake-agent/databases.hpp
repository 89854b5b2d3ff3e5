// Test knobs of the fake agent's database area (routes_databases.cpp).
#pragma once
#include <chrono>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

// POST /api/v1/databases makes the database at once and answers `delay` later, like an
// agent that is slow to report.
void setDatabaseCreateDelay(FakeAgent& agent, std::chrono::milliseconds delay);

}  // namespace hd::fake
