// Registers a running fake agent as a server row, as the server registry would: the agent
// address, its bearer token sealed with the field encryption, its certificate fingerprint.
//
//   models::Server row;  row.ID = 1;  row.Roles = "web,dns";   // optional: any other column
//   auto server = fake::registerServer(db, *agent, key, row);    // row with its id
#pragma once
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "models/hosting.hpp"

namespace hd::fake {

// Name and host name default to "fake-agent" and "localhost". A preset id is kept, and the
// id sequence is moved past it so later inserts do not collide.
Result<models::Server> registerServer(db::Session& db, const FakeAgent& agent, const crypto::Key& key,
                                      models::Server row = {});

}  // namespace hd::fake
