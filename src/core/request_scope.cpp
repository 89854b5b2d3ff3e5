#include "core/request_scope.hpp"

namespace hd {

namespace {
thread_local RequestScope* currentRequestScope = nullptr;
thread_local void (*waitHook)(void*) = nullptr;
thread_local void* waitHookArg = nullptr;
}

RequestScope::RequestScope() : outer_(currentRequestScope) { currentRequestScope = this; }

RequestScope::~RequestScope() {
  // Given back before the enclosing scope is current again.
  held_.reset();
  currentRequestScope = outer_;
}

RequestScope* RequestScope::current() { return currentRequestScope; }

void RequestScope::release() {
  if (auto fn = waitHook) {
    waitHook = nullptr;
    fn(waitHookArg);
  }
  releaseAtEnd();
}

void RequestScope::noteShortage(Shortage s) {
  if (auto* scope = currentRequestScope; scope && scope->shortage_ == Shortage::None) scope->shortage_ = s;
}

void RequestScope::setWaitHook(void (*fn)(void*), void* arg) {
  waitHook = fn;
  waitHookArg = arg;
}

void RequestScope::releaseAtEnd() {
  auto* s = currentRequestScope;
  if (s && s->held_ && s->held_->releasable()) s->held_.reset();
}

}  // namespace hd
