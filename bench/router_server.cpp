// Benchmark server: the HTTP engine with either a bare handler ("bare": every request gets
// the health answer, no router, no layers) or the frame ("router": the four global layers
// with the request log on, "/health" and a route with two path parameters).
// Usage: hostdeck-bench-router bare|router PORT   (serves until SIGINT or SIGTERM)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "http/envelope.hpp"
#include "http/health.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  using namespace hd;
  if (argc != 3 || (std::string(argv[1]) != "bare" && std::string(argv[1]) != "router")) {
    std::fprintf(stderr, "usage: %s bare|router PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  http::Handler handler;
  if (std::string(argv[1]) == "bare") {
    handler = [](http::Request&, http::ResponseWriter& w) {
      w.send(200, {{"Content-Type", "application/json; charset=utf-8"}}, http::healthBody());
    };
  } else {
    auto engine = std::make_shared<http::Engine>();
    if (auto s = http::installGlobalLayers(*engine, {"http://localhost:3000"}); !s) return 1;
    engine->GET("/health", http::healthHandler);
    auto api = engine->Group("/api/v1");
    api.GET("/users/:user_id/keys/:id", [](http::Context& c) {
      auto user = http::parseIDParam(c, "user_id");
      if (!user) return;
      auto id = http::parseIDParam(c, "id");
      if (!id) return;
      http::Success(c, 200, boost::json::object{{"user_id", *user}, {"id", *id}}, "OK");
    });
    handler = [engine](http::Request& r, http::ResponseWriter& w) { engine->Serve(r, w); };
  }

  http::ServerOptions opts;
  opts.addr = std::string("127.0.0.1:") + argv[2];
  http::Server server(opts, handler);
  if (auto s = server.listen(); !s) {
    std::fprintf(stderr, "%s\n", s.error().msg.c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  (void)server.shutdown(std::chrono::seconds(5));
  serving.join();
  return 0;
}
