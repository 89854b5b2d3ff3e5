/*
 * Runs a create on an agent through the caller's callbacks and takes back what an unanswered one
 * may have left. createRecoverably sorts failures with the two predicates and passes them to
 * undoIfReached; undoForLostRow is for a create that succeeded. A failed undo is logged and
 * reported as false.
 */
#include "agent/recoverable.hpp"

#include "agent/client.hpp"
#include "agent/refusal.hpp"
#include "agent/server_bound.hpp"
#include "core/log.hpp"

namespace hd::agent {

// A value refused at the client was never sent, nor a call its server's bound turned away.
bool mayHaveReached(const Error& e) {
  // An HTTP refusal is itself an answer, so a 409 gives false here, while a time-out gives true.
  return !e.is(kBuildFailed) && !e.is(kValueRefused) && !e.is(kServerBusy) && !refusalOf(e);
}

bool refusedAsExisting(const Error& e) {
  auto r = refusalOf(e);
  return r && r->status == 409;
}

bool undoIfReached(const Error& failure, const RecoverableCreate& op) {
  if (!mayHaveReached(failure)) return true;
  auto undo = CancelToken::none().withTimeout(kShortTimeout);
  if (auto st = op.remove(undo); !st) {
    log::error("agent undo after an unanswered create failed", {{"object", op.what}, {"error", st.error()}});
    return false;
  }
  log::warn("agent create unanswered: undone", {{"object", op.what}, {"error", failure}});
  return true;
}

bool undoForLostRow(const Error& cause, const RecoverableCreate& op) {
  auto undo = CancelToken::none().withTimeout(kShortTimeout);
  if (auto st = op.remove(undo); !st) {
    log::error("agent undo after a lost row failed", {{"object", op.what}, {"error", st.error()}});
    return false;
  }
  log::warn("agent create undone: its row was not kept", {{"object", op.what}, {"error", cause}});
  return true;
}

Status createRecoverably(const CancelToken& cancel, const RecoverableCreate& op) {
  if (op.mayRemain) *op.mayRemain = false;
  auto st = op.create(cancel);
  if (!st && refusedAsExisting(st.error())) {
    log::warn("agent holds a leftover of an earlier create: replacing it", {{"object", op.what}});
    if (auto removed = op.remove(cancel); !removed) {
      if (op.mayRemain) *op.mayRemain = true;  // the leftover stays
      return removed;
    }
    // Replaces the 409 in st, so a second failure is judged below like a first one; there is no
    // third try.
    st = op.create(cancel);
  }
  if (!st) {
    // With no undo sent here, a time-out leaves mayRemain true, and the settle has to remove the
    // object.
    const bool gone = op.undoUnanswered ? undoIfReached(st.error(), op) : !mayHaveReached(st.error());
    if (op.mayRemain) *op.mayRemain = !gone;
  }
  return st;
}

}  // namespace hd::agent
