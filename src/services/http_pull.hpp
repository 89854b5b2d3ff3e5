// An answer body read by pulling, for consumers that ask for bytes (a decompressor, an
// archive reader) rather than being handed them. The exchange runs on a thread of its own
// through HTTPClient's streaming mode and runs ahead of the reader by at most `kAhead`
// bytes (copied chunks), so receiving and reading overlap while the body is never held whole.
// A failure of the exchange reaches the reader after the bytes received before it.
//
//   auto body = services::HTTPBodyReader::start(client, {.method = "GET", .url = url}, opts);
//   auto status = body->head();            // waits for the final answer's status
//   while (auto chunk = body->next()) {    // empty at the end; valid until the next call
//     if (chunk->empty()) break; ...
//   }
//   // destroying it ends the exchange (also mid-body) and joins its thread
//
// `opts.timeout` bounds the whole exchange, the reader's pauses included: a reader that
// waits for a chunk past it gets "context deadline exceeded" unless the client failed first.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "services/http_client.hpp"

namespace hd::services {

class HTTPBodyReader {
 public:
  static constexpr std::size_t kAhead = 4u << 20;

  // The client is copied. `opts.onHead`, `onBody` and `cancel` are the reader's own (a cancel of `opts` still ends it).
  static std::unique_ptr<HTTPBodyReader> start(const HTTPClient& client, HTTPRequest req, HTTPCallOptions opts);
  ~HTTPBodyReader();
  HTTPBodyReader(const HTTPBodyReader&) = delete;
  HTTPBodyReader& operator=(const HTTPBodyReader&) = delete;

  // The final answer's status; an error when the exchange failed before it.
  Result<int> head();
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The next piece of the body, valid until the next call; empty at its end.
  Result<std::string_view> next();

 private:
  HTTPBodyReader() = default;
  bool onHead(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  bool onBody(std::string_view chunk);

  std::mutex mu_;
  std::condition_variable cv_;
  CancelToken cancel_;
  std::chrono::steady_clock::time_point deadline_{};
  bool hasDeadline_ = false;
  std::optional<int> status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::deque<std::string> queue_;  // received, not yet read
  std::size_t queued_ = 0;         // bytes in `queue_`
  std::vector<std::string> spare_;  // emptied buffers for reuse
  std::string current_;            // what the reader was given last
  bool done_ = false;              // the exchange ended
  bool producerWaiting_ = false;   // the client waits for room
  bool aborted_ = false;  // the reader is gone
  std::optional<Error> failure_;
  std::thread thread_;
};

}  // namespace hd::services
