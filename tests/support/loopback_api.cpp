/*
 * Assembles wiring, route table and body rules into a real HTTP server on a loopback port and runs
 * it on a thread of its own. start() builds the parts in order and returns the first error; stop()
 * shuts the server down and then joins the thread.
 */
#include "support/loopback_api.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/guard_chains.hpp"
#include "app/route_table.hpp"
#include "app/wiring.hpp"
#include "support/answer_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace hd::test {

Result<std::unique_ptr<LoopbackAPI>> LoopbackAPI::start(const Config& cfg, const db::DB& database) {
  std::unique_ptr<LoopbackAPI> api(new LoopbackAPI());
  auto wired = app::buildWiring(cfg, database);
  if (!wired) return std::unexpected(wired.error());
  api->wiring_ = *wired;
  auto engine = std::make_shared<http::Engine>();
  app::RouteTable table(engine->Group("/api/v1"), app::guardChains(cfg.JWTSecret, database));
  app::registerRouteTable(table, *api->wiring_);
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  http::useBodyRules(o, engine);
  api->server_ =
      std::make_unique<http::Server>(o, [engine](http::Request& q, http::ResponseWriter& w) { test::serveRecorded(*engine, q, w); });
  // Listening comes before the thread starts, so a failure reaches the caller and there is no
  // thread to stop.
  if (auto st = api->server_->listen(); !st) return std::unexpected(st.error());
  api->serving_ = std::thread([s = api->server_.get()] { (void)s->serve(); });
  return api;
}

LoopbackAPI::~LoopbackAPI() { stop(); }

unsigned short LoopbackAPI::port() const { return server_->port(); }

Result<services::HTTPResponse> LoopbackAPI::post(std::string_view target, std::string_view token,
                                                 std::string_view contentType, std::string body) const {
  return services::HTTPClient().Do({.method = "POST",
                                    .url = fmt::format("http://127.0.0.1:{}{}", port(), target),
                                    .headers = {{"Authorization", fmt::format("Bearer {}", token)},
                                                {"Content-Type", std::string(contentType)}},
                                    .body = std::move(body)});
}

void LoopbackAPI::stop() {
  // Covers an object whose start() failed and a second call after the thread was joined.
  if (!serving_.joinable()) return;
  (void)server_->shutdown(std::chrono::seconds(2));
  serving_.join();
}

}  // namespace hd::test
