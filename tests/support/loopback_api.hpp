// The whole API served over loopback under a Config of the test's own: the wiring, the
// route table and the body rules as the server builds them, on 127.0.0.1 at a free port,
// for checks only the real engine makes (a body over a configured limit gets 413 before any
// handler reads it).
//
//   Config cfg = ...;
//   cfg.WPTransferLimitMB = 1;
//   auto api = LoopbackAPI::start(cfg, db());
//   ASSERT_TRUE(api) << api.error().msg;
//   auto over = (*api)->post("/api/v1/...", token, "multipart/form-data; boundary=b", body);
//   (*api)->stop();  // before assertions, so a failed one leaves no serving thread behind
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.hpp"
#include "core/error.hpp"
#include "services/http_client.hpp"

namespace hd::db {
class DB;
}
namespace hd::http {
class Server;
}
namespace hd::app {
struct Wiring;
}

namespace hd::test {

class LoopbackAPI {
 public:
  static Result<std::unique_ptr<LoopbackAPI>> start(const Config& cfg, const db::DB& database);
  ~LoopbackAPI();
  LoopbackAPI(const LoopbackAPI&) = delete;
  LoopbackAPI& operator=(const LoopbackAPI&) = delete;

  unsigned short port() const;
  app::Wiring& wiring() { return *wiring_; }
  // POSTs `body` to `target` ("/api/v1/...") with the bearer token and `contentType`.
  Result<services::HTTPResponse> post(std::string_view target, std::string_view token, std::string_view contentType,
                                      std::string body) const;
  // Shuts the server down (2 s grace) and joins its thread; the destructor does it too.
  void stop();

 private:
  LoopbackAPI() = default;
  std::shared_ptr<app::Wiring> wiring_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace hd::test
