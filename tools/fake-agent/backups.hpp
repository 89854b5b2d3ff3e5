// Test knobs of the fake agent's restic repositories (routes_backup.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

// Puts a snapshot into the local repository of `customerID` (0: the server's), made under
// `password`.
void seedSnapshot(FakeAgent& agent, std::uint64_t customerID, std::string id, std::string password);
// The snapshot ids of that local repository, oldest first.
std::vector<std::string> snapshotIDs(FakeAgent& agent, std::uint64_t customerID);

}  // namespace hd::fake
