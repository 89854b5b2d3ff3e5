// The calls in flight to one managed server, bounded, so a slow or hung server holds only its
// own share of the request workers and every other server's customers see no change.
//
// A call takes a place of its class before it is sent (long: a call of the 4-hour or the
// idle time-out class, whatever its method, so installs, backups and transfers that last
// hours never leave a server without places for the short calls; reads: other GET and HEAD
// calls; writes: every other method) and gives it back when its answer is closed (a
// streamed answer keeps it while it is read). Without a free place it waits in line, first come first served, at most
// `ServerLimits::wait`; the line holds at most `ServerLimits::waiting` calls of the server.
// Calls made on a request's thread (one with a RequestScope: each holds a request worker; or
// on an installer thread for a request that waits on it, core/request_scope.hpp's relay),
// in flight and waiting together, are bounded twice: the calls of all servers together hold
// at most `ServerLimits::requestBudget` (half the workers), and each server's share comes
// out of that budget: at most `ServerLimits::requestCalls` (a quarter), less while other
// servers hold calls too (the budget over one more than the servers holding calls, at least
// one). The budget's last eighth takes only a server's first call. One caller (the request's
// caller, RequestScope::currentCaller: a reseller's customers as their family) holds at most
// half of `ServerLimits::requestCalls` of one server's calls, in flight and waiting; past it
// its call is refused at once, so the server's other customers keep the rest.
// Slow servers' calls together hold at most `ServerLimits::slowCalls` of the budget, however
// many they are, so healthy servers always keep the rest and a healthy server's first call
// never waits behind hung ones. A server is slow while it has not answered a call since the
// process started, its last call ended unanswered after `slowAfter`, or a short call of its
// is outstanding past `slowAfter` while it answered no call within the last `slowAfter` (a
// server that keeps answering is busy, not hung); calls of any thread tell (a short call is answered once
// its answer arrived whole, a long one once its headers did). A call of a server that is not
// slow but holds calls none of which it has answered since the newest began (a server may
// have just hung) counts as slow too, or waits for an answer. A slow server's call past its
// part is refused at once and never waits; its calls held while it turned slow count in the
// part, so a server that answered and then hangs brings at most its one unbacked call into
// the rest. A server not tried yet (it has neither answered nor hung since the start) whose
// slow part is taken may still send one call, in the budget's last eighth (at most that many
// such calls of all servers together), so a healthy server first asked after a restart is
// heard however many hung servers hold the slow part; once the call passes `slowAfter`
// unanswered its server is slow, and the call is cut when another untried server needs its
// place of the last eighth (the reserve serves servers that may answer). A call past its server's share is refused at once; a healthy call within it that
// finds the budget spent waits for a place of the budget, at most `ServerLimits::wait` (at
// most a quarter of the budget's places of calls wait so, more are refused at once).
// A call for the customer of another server (agent/call_origin.hpp: the DNS server a
// domain's zone goes to) is charged to that origin's share of the budget and holds at most
// the origin's share of the server's places of its class (OriginShares); past it or past the
// origins' part it waits in line while its origin holds fewer calls than another origin,
// else it is refused at once. It counts as slow while either server is slow, and is taken as
// unbacked while the called server's calls of any thread are outstanding, none answered
// since the newest began.
// Once a server serves others (a call for another server's customer came since the start,
// or the panel's configuration makes it the shared server: noteServesOthers), its own calls
// hold at most all but a quarter of a class's places and every call but a healthy origin's
// first leaves the newcomers' places free (OriginShares has the sums). A freed place passes
// to the first caller in line who may take it, so a caller whose party holds its part does
// not hold back those behind it; where that is an origin's call, to the waiting call of the
// origin with the fewest calls in flight (ties: the one served longest ago). Each party, its
// own calls and the origins', fills at most all but a quarter of the line; an origin holding
// no call that finds the line full takes the place of the newest waiting call of the origin
// holding the most (two or more), which is refused as a full line refuses. A server that
// serves no one uses every place.
// Such calls taken while the called server answered count in the slow servers' part once it
// may have hung, and a server whose calls all sit in that part shares it, not the rest, so
// forty healthy servers' zone calls to a hung DNS server hold the slow part, not the budget.
// Calls held while their server looked healthy stay held once it turns slow (forty servers
// that answered, then hang, take a first call each): when a healthy call finds the budget
// spent while slow servers' short calls hold more than their part, the newest of those are
// cut (their token fires; the call fails as one timed out, 502) until the part holds again,
// and their places go to the calls waiting, so a server's customers wait on its hang for
// at most `slowAfter` beyond the part, however many servers hang at once.
// A full line or a wait that runs out fails with kind kServerBusy and notes the request's
// shortage (core/request_scope.hpp), so the route answers 503 "busy" naming the server, with
// Retry-After. The pool (agent/pool.hpp) keeps one bound per server id, across new clients.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/call_origin.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/error.hpp"

namespace hd::agent {

// The request workers one server's calls may hold: a quarter, at least two.
constexpr std::size_t serverRequestShare(std::size_t workers) { return workers / 4 < 2 ? 2 : workers / 4; }
// The request workers all servers' calls together may hold: half, at least two.
constexpr std::size_t serverRequestBudget(std::size_t workers) { return workers / 2 < 2 ? 2 : workers / 2; }
// Of that budget, what slow servers' calls hold together: half, at least one.
constexpr std::size_t serverSlowCalls(std::size_t workers) {
  return serverRequestBudget(workers) / 2 < 1 ? 1 : serverRequestBudget(workers) / 2;
}

struct ServerLimits {
  std::size_t writes = 8;
  std::size_t reads = 16;
  std::size_t longCalls = 16;  // mostly on background and installer threads, not request workers
  // Calls waiting for a place, of every class together: as many as the short calls' places,
  // so a hung server's requests hold at most twice those places in workers.
  std::size_t waiting = 24;
  // A place frees within one short call's time unless the server holds long calls.
  std::chrono::milliseconds wait{30'000};
  // Calls on request threads, in flight and waiting: one server's at most (main:
  // serverRequestShare of its workers), and all servers' together (serverRequestBudget).
  std::size_t requestCalls = serverRequestShare(kDefaultHTTPWorkers);
  std::size_t requestBudget = serverRequestBudget(kDefaultHTTPWorkers);
  // Of that budget, what slow servers' calls hold together: half.
  std::size_t slowCalls = serverSlowCalls(kDefaultHTTPWorkers);
  // A short call outstanding this long marks its server slow.
  std::chrono::milliseconds slowAfter{5'000};
};

// Process-wide; tests shorten them and put them back.
ServerLimits serverLimits();
void setServerLimits(ServerLimits limits);

inline constexpr std::string_view kServerBusy = "server busy";

class ServerBound : public std::enable_shared_from_this<ServerBound> {
 public:
  // `name` names the server in errors and answers.
  explicit ServerBound(std::string name) : name_(std::move(name)) {}

  enum class Kind { Read, Write, Long };
  static Kind kindOf(std::string_view method, bool longCall);

  // A call on a request worker (its caller's count of the server's calls ends with it); a
  // short one, while it holds its place of the budget, the budget may cut once its server is
  // slow (its place given back under the budget's lock, its token fired once that is released).
  struct WorkerCall {
    CancelToken cancel;
    ServerBound* callee;  // the server called
    ServerBound* payer;   // whose share of the budget it holds
    bool slow;            // taken in the slow servers' part
    bool trial;           // an untried server's call in the last eighth
    TimePoint start;
    bool cut = false;
  };

  // A place held; its end gives it back (to the first caller in line, if any).
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept
        : bound_(std::move(o.bound_)), origin_(std::move(o.origin_)), call_(std::move(o.call_)), kind_(o.kind_),
          worker_(o.worker_), slow_(o.slow_), trial_(o.trial_), newcomer_(o.newcomer_), answered_(o.answered_),
          start_(o.start_) {}
    Place& operator=(Place&& o) noexcept;
    ~Place();
    // The server answered the call whole (a short call's body, an error answer's too, arrived
    // to its end): it is not hung.
    void answered();
    // The answer's headers arrived: a long call's answer counts as given (it streams for hours
    // by design); a short call's only once whole, so a server that sends headers at once and
    // its body slowly, or never, counts as slow past `slowAfter` and after the call ends.
    void headersArrived();
    // The budget cut the call (its token fired for that): its server turned slow while its
    // place was needed.
    bool cut() const;
    // What a cut call fails with: as a call that timed out.
    Error cutError() const;
    // The server called is slow now, not merely untried since the start (its first answer
    // may be arriving); its name ("" without a bound).
    bool serverSlow() const;
    std::string serverName() const { return bound_ ? bound_->name() : std::string(); }

   private:
    friend class ServerBound;
    Place(std::shared_ptr<ServerBound> b, std::shared_ptr<ServerBound> origin, Kind kind, bool worker, bool slow,
          bool trial, bool newcomer, TimePoint start)
        : bound_(std::move(b)), origin_(std::move(origin)), kind_(kind), worker_(worker), slow_(slow), trial_(trial),
          newcomer_(newcomer), start_(start) {}
    std::shared_ptr<ServerBound> bound_;
    std::shared_ptr<ServerBound> origin_;  // the server whose customer the call serves; none: its own
    std::shared_ptr<WorkerCall> call_;     // a short call on a request worker: the budget may cut it
    Kind kind_ = Kind::Read;
    bool worker_ = false;  // counted among the request workers' calls
    bool slow_ = false;    // counted in the slow servers' part
    bool trial_ = false;   // an untried server's call in the budget's last eighth
    bool newcomer_ = false;  // a healthy origin's first call (OriginShares)
    bool answered_ = false;
    TimePoint start_{};
  };

  // A place for a call of `kind`, waiting in line when none is free; kServerBusy when the
  // line is full or the wait ran out, the token's error when it fired first. A short call on
  // a request worker may be cut by firing `cancel`: the caller gives it a token of its own.
  Result<Place> enter(const CancelToken& cancel, Kind kind);

  const std::string& name() const { return name_; }

  struct Load {
    std::size_t writes = 0, reads = 0, longCalls = 0, waiting = 0;
    std::size_t requestCalls = 0;  // of request threads, in flight and waiting
    bool slow = false;             // counted in the slow servers' part now
    bool servesOthers = false;     // its own calls leave the origins their places
  };
  Load load() const;
  // The calls of `kind` made here for `origin`'s customers, in flight and waiting (whether a
  // further one waits its turn or is refused: OriginShares::behindOthers).
  std::size_t originCalls(const ServerBound& origin, Kind kind) const;
  // From now on the server counts as serving other servers' customers (the panel makes it
  // the server their zones go to), as after its first call for one of them.
  void noteServesOthers();
  // Request threads' calls to every server, in flight and waiting.
  static std::size_t allServersRequestCalls();
  // The request calls one server may hold now: its share of the budget while `others`
  // other servers hold request calls.
  static std::size_t shareOf(const ServerLimits& limits, std::size_t others);

 private:
  struct Waiter {
    Kind kind;
    const ServerBound* origin = nullptr;  // whose customer the call serves; none: its own
    bool newcomer = false;                // a healthy origin's first call
    bool granted = false;
    bool displaced = false;  // its place in line went to another origin's first call
    std::string refusal;     // why it waits, the answer when displaced
    std::condition_variable cv;
  };
  void leave(Kind kind, const ServerBound* origin, bool newcomer);
  // Whether a call of the party (`origin`, none: the own calls; `newcomer`) may take a free
  // place of `kind` now, of `places` (under mu_).
  bool mayTake(Kind kind, std::size_t places, const ServerBound* origin, bool newcomer) const;
  // Counts a place of `kind` taken by the party (under mu_).
  void takePlace(Kind kind, const ServerBound* origin, bool newcomer);
  // Gives free places of `kind` to the first callers in line who may take them, an origin's
  // to the fairest origin's call (under mu_).
  void serveLine(Kind kind, std::size_t places);
  // Room in the line for a call of the party (`origin`; none: its own), taking a displaced
  // origin's place where it may; why not when there is none (under mu_).
  std::string lineRoom(const ServerLimits& limits, Kind kind, const ServerBound* origin);
  bool slowNow(const ServerLimits& limits) const;
  // A place of the request workers' budget for a call of this server, waiting for one up to
  // `deadline`; released by leaveBudget. `slow`: taken in the slow servers' part; `trial`:
  // an untried server's call. `callee`: the server called (this one, or the shared server of
  // a call this one pays for).
  Status enterBudget(const CancelToken& cancel, const ServerLimits& limits,
                     std::chrono::steady_clock::time_point deadline, TimePoint start, bool& slow, bool& trial,
                     ServerBound& callee);
  // `callee`: the server called, for a call this one paid for another's.
  void leaveBudget(bool slow, bool trial, ServerBound* callee = nullptr);
  // Cuts the newest short calls of slow servers, at most `excess` (under the budget's lock);
  // how many were cut. Their tokens are fired by enterBudget once it releases the lock.
  static std::size_t cutSlowCalls(const ServerLimits& limits, std::size_t excess, TimePoint now);
  // A place of the budget outside the slow part, taken for another server's call to this
  // one, given back (under the budget's lock).
  void dropForeign();
  // Calls of this server outstanding, none answered since the newest began: it may have
  // just hung (under the budget's lock).
  bool unbacked() const;
  // What the server's calls tell of it (under the budget's lock).
  void started(Kind kind, TimePoint at);
  void ended(const Place& p);
  bool slowAt(const ServerLimits& limits, TimePoint now) const;
  // Neither answered nor hung since the start.
  bool untriedAt(const ServerLimits& limits, TimePoint now) const;
  Error busy(std::string_view why);
  std::size_t& taken(Kind kind) { return taken_[static_cast<int>(kind)]; }
  std::size_t& ownTaken(Kind kind) { return ownTaken_[static_cast<int>(kind)]; }
  std::size_t ownTaken(Kind kind) const { return ownTaken_[static_cast<int>(kind)]; }
  std::size_t taken(Kind kind) const { return taken_[static_cast<int>(kind)]; }

  std::string name_;
  mutable std::mutex mu_;
  std::size_t taken_[3] = {0, 0, 0};
  std::size_t ownTaken_[3] = {0, 0, 0};  // of them, the server's own calls'
  bool servesOthers_ = false;  // called for another server's customer since the start
  // Guarded by the budget's lock, not mu_:
  std::size_t requestCalls_ = 0;  // request calls in flight and waiting for the budget
  std::size_t held_ = 0;          // of them, places of the budget held
  std::size_t heldSlow_ = 0;      // of those, taken in the slow servers' part
  std::size_t heldTrial_ = 0;     // of those, an untried server's call in the last eighth
  std::size_t foreignFast_ = 0;   // places of the budget other servers' calls to this one
                                  // took outside the slow part
  std::optional<TimePoint> answeredAt_;  // the last answer of any call
  bool unanswered_ = false;              // the last call ended unanswered past slowAfter
  TimePoint lastRequestStart_{};
  std::multiset<TimePoint> shortStarts_;  // short calls outstanding, of any thread
  std::deque<Waiter*> line_;
  OriginShares origins_;  // calls for other servers' customers (under mu_)
};

using ServerBoundPtr = std::shared_ptr<ServerBound>;

}  // namespace hd::agent
