// What one request holds between its own steps, given back before any wait that can last
// long. The request dispatch opens a scope around the handler chain; the database layer
// parks the request's pooled connection in it, so the statements of one request share one
// connection. Calls that can wait long (agent calls, outgoing HTTP, mail, DNS, sleeps,
// locks other requests hold for long) call RequestScope::release() first, and the answer
// releases it before it is written: a slow agent or client never holds a pool slot. The
// server runs only a few handlers at once; release() also lets a waiting one start, so a
// handler that waits long without it holds back other requests.
//
//   { hd::RequestScope scope; chain(); }   // the dispatch
//   hd::RequestScope::release();           // before a long wait; a no-op without a scope
//
// A bounded wait that ran out (a claimed name or quota, the pool's connections or hold
// tickets) notes its shortage here: an answer of 500 written after it is sent as the
// shortage's answer instead (http::Context), so no caller turns a busy key or a full pool
// into a server fault. Likewise an agent request refused for one of its values before it
// was sent (agent/value_kinds.hpp): a failure answered after it is the caller's 400 naming
// the field.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hd {

class RequestScope {
 public:
  // A resource kept in a scope; its destructor gives it back.
  struct Held {
    virtual ~Held() = default;
    // False while it must stay (a transaction is running on the connection).
    virtual bool releasable() const { return true; }
  };

  // Becomes this thread's scope until it ends; an enclosing scope comes back then.
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // This thread's scope, or nullptr.
  static RequestScope* current();
  // Gives back what this thread's scope holds, unless it must stay, before a wait that can
  // last long; the first such call also runs the thread's wait hook.
  static void release();
  // Gives back what the scope holds at the end of a request (the answer is queued, nothing
  // waits), without the wait hook.
  static void releaseAtEnd();
  // Called once, at the first release() on this thread until cleared with nullptr: the
  // request dispatch lets another request start when this one begins a long wait.
  static void setWaitHook(void (*fn)(void*), void* arg);

  // What a wait that ran out lacked (`Server`: a place among a managed server's calls in
  // flight), or what went away under the request (the database's connection: `Database`),
  // with what it concerns (`subject`: the server's name); the first noted stays.
  enum class Shortage { None, Busy, Pool, Database, Server };
  static void noteShortage(Shortage s, std::string_view subject = {});
  Shortage shortage() const { return shortage_; }
  const std::string& shortageSubject() const { return subject_; }
  // The distinct texts of what the database refused during this request (the first few and
  // always the latest, the one a route most likely quotes): an answer of 500 or more never
  // passes them on (http::Context).
  static void noteDatabaseError(std::string_view text);
  const std::vector<std::string>& databaseErrors() const { return databaseErrors_; }
  // Work a request waits for on a thread without a scope (an installer task) notes its
  // shortages in a relay there; the request notes them itself once the work has ended.
  class ShortageRelay {
   public:
    ShortageRelay();
    ~ShortageRelay();
    ShortageRelay(const ShortageRelay&) = delete;
    ShortageRelay& operator=(const ShortageRelay&) = delete;
    Shortage noted() const { return noted_; }
    const std::string& subject() const { return subject_; }
    // Whether this thread runs work a request waits for: its waits hold that request's worker.
    static bool active();

   private:
    friend class RequestScope;
    ShortageRelay* outer_;
    Shortage noted_ = Shortage::None;
    std::string subject_;
  };

  // Whom the request runs for (the caller its requests at once are bounded by:
  // middleware::CallerLimit), so that what it holds of shared pools past its own bounds (its
  // agent answers' parse memory, agent/answer_bound.hpp; a held answer's bytes of the spool,
  // core/spool_disk.hpp) is shared out by it.
  static void noteCaller(std::string_view caller);
  // This thread's request's caller; empty without a scope or a noted caller.
  static std::string_view currentCaller();
  // The caller's family (a reseller with its customers), when it has one: its held answers'
  // bytes of the spool are shared out by the family, so many customers of one reseller hold
  // as one (core/spool_disk.hpp).
  static void noteCallerFamily(std::string_view family);
  static std::string_view currentCallerFamily();

  // The field of an agent request refused for its value; the first noted stays.
  static void noteRefusedValue(std::string_view field);
  const std::string& refusedValue() const { return refusedValue_; }

  Held* held() const { return held_.get(); }
  void hold(std::unique_ptr<Held> h) { held_ = std::move(h); }
  // Gives back what the scope holds, releasable or not (the holder knows it is safe).
  void drop() { held_.reset(); }

 private:
  RequestScope* outer_;
  std::unique_ptr<Held> held_;
  Shortage shortage_ = Shortage::None;
  std::string refusedValue_;
  std::string subject_;
  std::string caller_;
  std::string callerFamily_;
  std::vector<std::string> databaseErrors_;
};

}  // namespace hd
