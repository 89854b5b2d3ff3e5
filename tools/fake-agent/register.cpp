/*
 * Overwrites the row's address, fingerprint and token with the agent's own, inserts it and returns
 * the first error met.
 */
#include "fake-agent/register.hpp"

namespace hd::fake {

Result<models::Server> registerServer(db::Session& db, const FakeAgent& agent, const crypto::Key& key,
                                      models::Server row) {
  if (row.Name.empty()) row.Name = "fake-agent";
  if (row.Hostname.empty()) row.Hostname = "localhost";
  row.AgentURL = agent.baseURL();
  row.AgentTLSFingerprint = agent.fingerprint();
  auto sealed = crypto::Encrypt(key, agent.token());
  if (!sealed) return std::unexpected(sealed.error());
  row.AgentToken = *sealed;
  // Taken before the insert, as the id may be filled in there. If a preset 7 is the highest id,
  // setval makes the next generated one 8.
  bool presetID = row.ID != 0;
  if (auto st = db.insert(row); !st) return std::unexpected(st.error());
  if (presetID) {
    auto moved = db.exec(
        "SELECT setval(pg_get_serial_sequence('servers', 'id'), GREATEST((SELECT max(id) FROM servers), 1))");
    if (!moved) return std::unexpected(moved.error());
  }
  return row;
}

}  // namespace hd::fake
