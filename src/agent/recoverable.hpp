// Creates on an agent that leave nothing behind whatever their outcome.
//
// A call that failed without the agent's answer (a time-out, a reset, a dropped connection,
// the caller's cancellation) may have done its work all the same: the agent may hold the
// object while no row will. And an agent that answers 409 to a create of a name no row owns
// holds the leftover of an earlier such create, which would refuse every retry.
//
//   auto st = agent::createRecoverably(cancel, {
//       .create = [&](const CancelToken& t) { return client->CreateDatabase(t, req); },
//       .remove = [&](const CancelToken& t) { return client->DeleteDatabase(t, name, name); },
//       .what = name});
//
// The caller asks only once it made sure, under its name lock, that no row owns the name.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {

// Whether a failed call may have reached the agent and done its work: no answer came back.
bool mayHaveReached(const Error& e);
// Whether the agent refused because the object already exists (409).
bool refusedAsExisting(const Error& e);

// How long the agent may go on with a call of the short class after its client gave up on
// it: an undo sent sooner may find nothing and the object appear after it.
inline constexpr std::chrono::milliseconds kAgentShortWork{5 * 60'000};

struct RecoverableCreate {
  std::function<Status(const CancelToken&)> create;
  std::function<Status(const CancelToken&)> remove;  // the undo, idempotent on the agent
  std::string what;                                  // names the object in log lines
  // Set by a failed create: whether the agent may still hold the object (the call went
  // unanswered and the undo failed too, or was not sent).
  bool* mayRemain = nullptr;
  // Whether an unanswered create is undone at once; a create whose row stays pending for the
  // settle leaves it to the settle instead, after the agent's own work limit.
  bool undoUnanswered = true;
};

// Creates; on 409 removes the leftover and creates once more; after a failure that may have
// reached the agent, sends the undo on a token of its own (the request's may be the cause)
// before returning the failure.
Status createRecoverably(const CancelToken& cancel, const RecoverableCreate& op);

// The undo of a create whose failure may have reached the agent; nothing otherwise. False
// when the agent may still hold the object.
bool undoIfReached(const Error& failure, const RecoverableCreate& op);

// The undo of a create the agent did for a row that was then not kept (its transaction
// failed to commit). False when the undo failed.
bool undoForLostRow(const Error& cause, const RecoverableCreate& op);

}  // namespace hd::agent
