// An answer body read by pulling, for consumers that ask for bytes (a decompressor, an
// archive reader) rather than being handed them. The exchange runs on a thread of the
// bounded pool of pulls (`httpPullPool()`, kHTTPPullWorkers threads; a pull beyond them waits
// for one) through HTTPClient's streaming mode and runs ahead of the reader by at most
// `kAhead` bytes (copied chunks), so receiving and reading overlap while the body is never
// held whole. A failure of the exchange reaches the reader after the bytes received before it.
//
//   auto body = services::HTTPBodyReader::start(client, {.method = "GET", .url = url}, opts);
//   auto status = body->head();            // waits for the final answer's status
//   while (auto chunk = body->next()) {    // empty at the end; valid until the next call
//     if (chunk->empty()) break; ...
//   }
//   // destroying it ends the exchange (also mid-body) and waits for its thread to let go
//
// `opts.timeout` bounds the whole exchange, the reader's pauses included: a reader that
// waits for a chunk past it gets "context deadline exceeded" unless the client failed first.
// Its waits (for a thread, the status, a chunk) end when `opts.cancel` fires ("context
// canceled"); a reader whose token fired before it started sends nothing.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/worker_pool.hpp"
#include "services/http_client.hpp"

namespace hd::services {

// The threads that run pulled exchanges, shared by every HTTPBodyReader.
inline constexpr std::size_t kHTTPPullWorkers = 16;
WorkerPool& httpPullPool();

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
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The next piece of the body, valid until the next call; empty at its end.
  Result<std::string_view> next();

  // What the reader and the exchange's pool task share: the task may start after the reader
  // is gone.
  struct State;

 private:
  HTTPBodyReader() = default;

  std::shared_ptr<State> st_;
  CancelToken cancel_;
  std::size_t wake_ = 0;  // the token's wake-up of the reader's waits
  std::chrono::steady_clock::time_point deadline_{};
  bool hasDeadline_ = false;
  std::string current_;  // what the reader was given last
};

}  // namespace hd::services
