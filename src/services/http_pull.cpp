#include "services/http_pull.hpp"

#include "core/request_scope.hpp"

namespace hd::services {

std::unique_ptr<HTTPBodyReader> HTTPBodyReader::start(const HTTPClient& client, HTTPRequest req, HTTPCallOptions opts) {
  std::unique_ptr<HTTPBodyReader> r(new HTTPBodyReader());
  r->cancel_ = opts.cancel.child();
  if (opts.timeout.count() > 0) {
    r->deadline_ = std::chrono::steady_clock::now() + opts.timeout;
    r->hasDeadline_ = true;
  }
  opts.cancel = r->cancel_;
  HTTPBodyReader* self = r.get();
  opts.onHead = [self](int status, const std::vector<std::pair<std::string, std::string>>& h) { return self->onHead(status, h); };
  opts.onBody = [self](std::string_view chunk) { return self->onBody(chunk); };
  r->thread_ = std::thread([self, client, req = std::move(req), opts = std::move(opts)] {
    auto res = client.Do(req, opts);
    std::lock_guard lk(self->mu_);
    self->done_ = true;
    if (!res) self->failure_ = res.error();
    self->cv_.notify_all();
  });
  return r;
}

HTTPBodyReader::~HTTPBodyReader() {
  {
    std::lock_guard lk(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  cancel_.cancel();  // also ends a client that waits on the network
  if (thread_.joinable()) thread_.join();
}

bool HTTPBodyReader::onHead(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::lock_guard lk(mu_);
  status_ = status;
  headers_ = headers;
  cv_.notify_all();
  return !aborted_;
}

bool HTTPBodyReader::onBody(std::string_view chunk) {
  std::unique_lock lk(mu_);
  if (queued_ >= kAhead) {
    // Wait until the reader has taken half, not for every chunk it takes.
    producerWaiting_ = true;
    cv_.wait(lk, [&] { return aborted_ || queued_ <= kAhead / 2; });
    producerWaiting_ = false;
  }
  if (aborted_) return false;
  std::string buf;
  if (!spare_.empty()) {
    buf = std::move(spare_.back());
    spare_.pop_back();
  }
  buf.assign(chunk);
  queued_ += buf.size();
  queue_.push_back(std::move(buf));
  cv_.notify_all();
  return true;
}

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
  std::unique_lock lk(mu_);
  if (!hpull::waitUntil(cv_, lk, hasDeadline_, deadline_, [&] { return status_.has_value() || done_; }))
    return fail("context deadline exceeded");
  if (status_) return *status_;
  if (failure_) return std::unexpected(*failure_);
  return fail("no answer");
}

Result<std::string_view> HTTPBodyReader::next() {
  std::unique_lock lk(mu_);
  if (!current_.empty() && spare_.size() < 8) spare_.push_back(std::move(current_));
  current_.clear();
  if (!hpull::waitUntil(cv_, lk, hasDeadline_, deadline_, [&] { return !queue_.empty() || done_; })) {
    lk.unlock();
    cancel_.cancel();
    return fail("context deadline exceeded");
  }
  if (!queue_.empty()) {
    current_ = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= current_.size();
    if (producerWaiting_ && queued_ <= kAhead / 2) cv_.notify_all();
    return std::string_view(current_);
  }
  if (failure_) return std::unexpected(*failure_);
  return std::string_view();
}

}  // namespace hd::services
