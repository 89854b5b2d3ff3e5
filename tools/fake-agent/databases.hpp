// Test knobs of the fake agent's database area (routes_databases.cpp).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

// POST /api/v1/databases makes the database at once and answers once `gate` opens, like an
// agent that is slow to report; null: at once.
void setDatabaseCreateGate(FakeAgent& agent, std::shared_ptr<ReplyGate> gate);

// The FTP logins the agent holds.
std::vector<std::string> ftpLogins(FakeAgent& agent);

}  // namespace hd::fake
