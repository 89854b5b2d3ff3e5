/*
 * Ties a thread to the request it runs through thread-local pointers to its innermost scope and
 * relay, which the static functions follow. Scopes and relays each nest as a stack: the
 * constructor saves the previous pointer and the destructor puts it back, so they must end in
 * reverse order on the thread that made them. Without a scope a note is dropped, except a
 * shortage, which goes to the thread's relay if it has one.
 */
#include "core/request_scope.hpp"

#include <algorithm>

namespace hd {

namespace {
// A request failing statement after statement keeps a bounded list; the last place goes to
// the latest text.
constexpr std::size_t kDatabaseErrorsKept = 8;
thread_local RequestScope* currentRequestScope = nullptr;
thread_local void (*waitHook)(void*) = nullptr;
thread_local void* waitHookArg = nullptr;
thread_local RequestScope::ShortageRelay* currentRelay = nullptr;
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
    // Cleared before the call, so a release() made from inside the hook cannot run it a second
    // time.
    waitHook = nullptr;
    fn(waitHookArg);
  }
  releaseAtEnd();
}

void RequestScope::noteShortage(Shortage s, std::string_view subject) {
  if (s == Shortage::None) return;
  if (auto* scope = currentRequestScope) {
    if (scope->shortage_ == Shortage::None) {
      scope->shortage_ = s;
      scope->subject_ = subject;
    }
  } else if (auto* relay = currentRelay; relay && relay->noted_ == Shortage::None) {
    relay->noted_ = s;
    relay->subject_ = subject;
  }
}

void RequestScope::noteRefusedValue(std::string_view field) {
  // An empty refusedValue_ means nothing was refused, so a refusal without a field name is kept as
  // "value".
  if (auto* scope = currentRequestScope; scope && scope->refusedValue_.empty())
    scope->refusedValue_ = field.empty() ? "value" : std::string(field);
}

void RequestScope::noteCaller(std::string_view caller) {
  if (auto* scope = currentRequestScope) scope->caller_ = caller;
}

// The view points into the scope's own string: it holds until the scope ends or another caller is
// noted.
std::string_view RequestScope::currentCaller() {
  auto* scope = currentRequestScope;
  return scope ? std::string_view(scope->caller_) : std::string_view();
}

void RequestScope::noteCallerFamily(std::string_view family) {
  if (auto* scope = currentRequestScope) scope->callerFamily_ = family;
}

std::string_view RequestScope::currentCallerFamily() {
  auto* scope = currentRequestScope;
  return scope ? std::string_view(scope->callerFamily_) : std::string_view();
}

void RequestScope::noteDatabaseError(std::string_view text) {
  auto* scope = currentRequestScope;
  if (!scope || text.empty()) return;
  auto& texts = scope->databaseErrors_;
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return;
  // With eight texts kept, a ninth distinct one overwrites the eighth, and the first seven stay.
  if (texts.size() >= kDatabaseErrorsKept) texts.back() = text;
  else texts.emplace_back(text);
}

RequestScope::ShortageRelay::ShortageRelay() : outer_(currentRelay) { currentRelay = this; }
RequestScope::ShortageRelay::~ShortageRelay() { currentRelay = outer_; }
bool RequestScope::ShortageRelay::active() { return currentRelay != nullptr; }

void RequestScope::setWaitHook(void (*fn)(void*), void* arg) {
  waitHook = fn;
  waitHookArg = arg;
}

void RequestScope::releaseAtEnd() {
  auto* s = currentRequestScope;
  if (s && s->held_ && s->held_->releasable()) s->held_.reset();
}

}  // namespace hd
