#include "agent/recoverable.hpp"

#include "agent/client.hpp"
#include "agent/refusal.hpp"
#include "core/log.hpp"

namespace hd::agent {

bool mayHaveReached(const Error& e) { return !e.is(kBuildFailed) && !refusalOf(e); }

bool refusedAsExisting(const Error& e) {
  auto r = refusalOf(e);
  return r && r->status == 409;
}

void undoIfReached(const Error& failure, const RecoverableCreate& op) {
  if (!mayHaveReached(failure)) return;
  auto undo = CancelToken::none().withTimeout(kShortTimeout);
  if (auto st = op.remove(undo); !st)
    log::error("agent undo after an unanswered create failed", {{"object", op.what}, {"error", st.error()}});
  else
    log::warn("agent create unanswered: undone", {{"object", op.what}, {"error", failure}});
}

void undoForLostRow(const Error& cause, const RecoverableCreate& op) {
  auto undo = CancelToken::none().withTimeout(kShortTimeout);
  if (auto st = op.remove(undo); !st)
    log::error("agent undo after a lost row failed", {{"object", op.what}, {"error", st.error()}});
  else
    log::warn("agent create undone: its row was not kept", {{"object", op.what}, {"error", cause}});
}

Status createRecoverably(const CancelToken& cancel, const RecoverableCreate& op) {
  auto st = op.create(cancel);
  if (!st && refusedAsExisting(st.error())) {
    log::warn("agent holds a leftover of an earlier create: replacing it", {{"object", op.what}});
    if (auto removed = op.remove(cancel); !removed) return removed;
    st = op.create(cancel);
  }
  if (!st) undoIfReached(st.error(), op);
  return st;
}

}  // namespace hd::agent
