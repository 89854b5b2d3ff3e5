#include "core/request_scope.hpp"

namespace hd {

namespace {
thread_local RequestScope* currentRequestScope = nullptr;
}

RequestScope::RequestScope() : outer_(currentRequestScope) { currentRequestScope = this; }

RequestScope::~RequestScope() {
  // Given back before the enclosing scope is current again.
  held_.reset();
  currentRequestScope = outer_;
}

RequestScope* RequestScope::current() { return currentRequestScope; }

void RequestScope::release() {
  auto* s = currentRequestScope;
  if (s && s->held_ && s->held_->releasable()) s->held_.reset();
}

}  // namespace hd
