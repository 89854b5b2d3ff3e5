#include "services/http_pull.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/request_scope.hpp"

namespace hd::services {

namespace {

// What a wait ended by its token answers.
Error pullCancelled(const CancelToken& c) {
  if (auto d = c.deadline(); d && std::chrono::steady_clock::now() >= *d) return Error("context deadline exceeded");
  return Error("context canceled");
}

}  // namespace

struct HTTPBodyReader::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::deque<std::string> queue;  // received, not yet read
  std::size_t queued = 0;         // bytes in `queue`
  std::vector<std::string> spare;  // emptied buffers for reuse
  bool running = false;            // the exchange is on a pool thread
  bool done = false;               // the exchange ended (or never started)
  bool producerWaiting = false;    // the client waits for room
  bool aborted = false;            // the reader is gone
  std::optional<Error> failure;

  bool onHead(int code, const std::vector<std::pair<std::string, std::string>>& h) {
    std::lock_guard lk(mu);
    status = code;
    headers = h;
    cv.notify_all();
    return !aborted;
  }

  bool onBody(std::string_view chunk) {
    std::unique_lock lk(mu);
    if (queued >= kAhead) {
      // Wait until the reader has taken half, not for every chunk it takes.
      producerWaiting = true;
      cv.wait(lk, [&] { return aborted || queued <= kAhead / 2; });
      producerWaiting = false;
    }
    if (aborted) return false;
    std::string buf;
    if (!spare.empty()) {
      buf = std::move(spare.back());
      spare.pop_back();
    }
    buf.assign(chunk);
    queued += buf.size();
    queue.push_back(std::move(buf));
    cv.notify_all();
    return true;
  }

  void finish(std::optional<Error> e) {
    std::lock_guard lk(mu);
    running = false;
    done = true;
    failure = std::move(e);
    cv.notify_all();
  }
};

WorkerPool& httpPullPool() {
  static WorkerPool* pool = new WorkerPool(kHTTPPullWorkers, std::chrono::seconds(30));  // lives until exit
  return *pool;
}

std::unique_ptr<HTTPBodyReader> HTTPBodyReader::start(const HTTPClient& client, HTTPRequest req, HTTPCallOptions opts) {
  std::unique_ptr<HTTPBodyReader> r(new HTTPBodyReader());
  auto st = std::make_shared<State>();
  r->st_ = st;
  r->cancel_ = opts.cancel.child();
  if (opts.timeout.count() > 0) {
    r->deadline_ = std::chrono::steady_clock::now() + opts.timeout;
    r->hasDeadline_ = true;
  }
  opts.cancel = r->cancel_;
  // A request whose client has gone sends nothing and waits for no thread.
  if (r->cancel_.cancelled()) {
    st->done = true;
    st->failure = pullCancelled(r->cancel_);
    return r;
  }
  // The reader's waits wake when the token fires (registered outside the state's lock: a
  // fired token runs it at once).
  r->wake_ = r->cancel_.onCancel([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  opts.onHead = [st](int status, const std::vector<std::pair<std::string, std::string>>& h) { return st->onHead(status, h); };
  opts.onBody = [st](std::string_view chunk) { return st->onBody(chunk); };
  bool queued = httpPullPool().submit([st, client, req = std::move(req), opts = std::move(opts)] {
    {
      std::lock_guard lk(st->mu);
      if (st->aborted) {
        st->done = true;
        return;
      }
      st->running = true;
    }
    auto res = client.Do(req, opts);
    st->finish(res ? std::nullopt : std::optional<Error>(res.error()));
  });
  if (!queued) st->finish(Error("no thread for the download: shutting down"));
  return r;
}

HTTPBodyReader::~HTTPBodyReader() {
  {
    std::lock_guard lk(st_->mu);
    st_->aborted = true;
    st_->cv.notify_all();
  }
  cancel_.cancel();  // also ends a client that waits on the network
  // A running exchange still calls into the reader's callbacks' state and copies: let it end.
  // One still queued ends at its start.
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->running; });
  lk.unlock();
  cancel_.removeCallback(wake_);
}

const std::vector<std::pair<std::string, std::string>>& HTTPBodyReader::headers() const { return st_->headers; }

namespace {
namespace hpull {

template <class Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, bool hasDeadline,
               std::chrono::steady_clock::time_point deadline, Pred ready) {
  if (!ready()) RequestScope::release();
  if (!hasDeadline) {
    cv.wait(lk, ready);
    return true;
  }
  // A little past the client's own limit, so that its own failure text normally comes first.
  return cv.wait_until(lk, deadline + std::chrono::milliseconds(500), ready);
}

}  // namespace hpull
}  // namespace

Result<int> HTTPBodyReader::head() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!hpull::waitUntil(s.cv, lk, hasDeadline_, deadline_,
                        [&] { return s.status.has_value() || s.done || cancel_.cancelled(); }))
    return fail("context deadline exceeded");
  if (s.status) return *s.status;
  if (s.failure) return std::unexpected(*s.failure);
  if (!s.done) return std::unexpected(pullCancelled(cancel_));
  return fail("no answer");
}

Result<std::string_view> HTTPBodyReader::next() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!current_.empty() && s.spare.size() < 8) s.spare.push_back(std::move(current_));
  current_.clear();
  if (!hpull::waitUntil(s.cv, lk, hasDeadline_, deadline_,
                        [&] { return !s.queue.empty() || s.done || cancel_.cancelled(); })) {
    lk.unlock();
    cancel_.cancel();
    return fail("context deadline exceeded");
  }
  if (!s.queue.empty()) {
    current_ = std::move(s.queue.front());
    s.queue.pop_front();
    s.queued -= current_.size();
    if (s.producerWaiting && s.queued <= kAhead / 2) s.cv.notify_all();
    return std::string_view(current_);
  }
  if (s.failure) return std::unexpected(*s.failure);
  if (!s.done) return std::unexpected(pullCancelled(cancel_));  // not the end: its token fired
  return std::string_view();
}

}  // namespace hd::services
