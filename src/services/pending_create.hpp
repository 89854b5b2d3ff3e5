// Agent creates under way whose object could outlive a killed server (a provisioning's
// Linux user with its domain, a mailbox). The create's rows and its agent call share one
// transaction, so a server killed during the call leaves no row, only the object on the
// agent; the agent cannot list mailboxes nor tell which domains a Linux user serves. A
// record written and committed before the call, in a statement of its own, names that
// object:
//
//   auto pending = services::notePendingCreate(db, services::kPendingMailbox, serverID, email, domain);
//   ... claim.run(db, [&](db::Tx& tx) { insert row; agent create; }) ...
//   services::dropPendingCreate(db, *pending);   // the rows committed, or the undo ran
//
// A record that stays behind (a killed server, an undo that failed) is a leftover once no
// row holds its name: the next provisioning of the domain removes the Linux user, the
// administrators' mailbox repair removes the mailbox. A record younger than
// `pendingCreateSettle()` may still be a create under way and is never taken for one.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::agent {
class Client;
using ClientPtr = std::shared_ptr<Client>;
}  // namespace hd::agent

namespace hd::services {

inline constexpr std::string_view kPendingSite = "site";
inline constexpr std::string_view kPendingMailbox = "mailbox";

// How long after its record a create may still be under way: its call, the removal of a
// leftover of the name and the call once more, each in the agent's short class, and a margin.
std::chrono::milliseconds pendingCreateSettle();

// Writes the record and commits it at once; inside a claim's transaction the statement
// takes a connection of its own, so the record outlives the transaction's rollback.
Result<std::uint64_t> notePendingCreate(db::DB db, std::string_view kind, std::uint64_t serverID, std::string name,
                                        std::string domain);
// Drops one record (0: none); a failure is only logged: a record left behind names an
// object to check, never one to keep.
void dropPendingCreate(db::DB db, std::uint64_t id);
// Drops every record of `kind` and `name`: the agent's object of that name belongs to a row now.
void dropPendingCreates(db::DB db, std::string_view kind, std::string_view name);

// Under the claim of `domain` (services/claim.hpp), in its transaction `tx`: removes the
// Linux users that earlier site creates or provisionings of the domain left on their
// servers without a row (their records, kPendingSite; under the claim none of them is under
// way any more), with the FTP login of the same name, and drops their records, also those a
// row now bears. `agentFor` gives a server's agent (nullptr: unreachable). Error kind
// kLeftoverSiteRemains when one cannot be removed: the create must not add a second user.
inline constexpr std::string_view kLeftoverSiteRemains = "leftover site remains";
Status removeLeftoverSites(db::Tx& tx, db::DB db, const CancelToken& cancel, const std::string& domain,
                           const std::function<agent::ClientPtr(std::uint64_t)>& agentFor);

}  // namespace hd::services
