// Agent client burst: 1,000 sequential and 1,000 concurrent (16 threads) small calls to one
// fake agent over pinned HTTPS. Reports calls/s and the TLS handshakes the agent saw, which
// should stay at one per connection (1 sequential, about 16 concurrent), not one per call.
//
//   build/bin/agent-bench [calls] [threads]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/client.hpp"
#include "fake-agent/fake_agent.hpp"

namespace {

using namespace hd;

struct Version {
  std::string version;
  static constexpr auto wireFields() { return agent::wire::fields(agent::wire::field("version", &Version::version)); }
};

bool call(const agent::Client& c) {
  agent::wire::Envelope<Version> env;
  auto st = c.DoJSON(CancelToken::none(), "GET", "/health", nullptr, &env);
  if (!st) std::fprintf(stderr, "call failed: %s\n", st.error().msg.c_str());
  return st && !env.data.version.empty();
}

void report(const char* name, int calls, int threads, std::chrono::steady_clock::duration took, int failures,
            std::size_t handshakes, std::size_t connections) {
  double secs = std::chrono::duration<double>(took).count();
  std::printf("%-11s %6d %8d %9.3f %10.0f %15zu %12zu %9d\n", name, calls, threads, secs, calls / secs, handshakes,
              connections, failures);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 16;

  fake::Options o;
  o.host = "127.0.0.2";  // not a name that skips the checks: the pin is verified per handshake
  o.token = "bench-token";
  o.threads = 4;
  auto agent = fake::FakeAgent::start(o);
  if (!agent) {
    std::fprintf(stderr, "fake agent: %s\n", agent.error().msg.c_str());
    return 1;
  }
  auto& a = **agent;
  auto client = agent::NewClient(a.baseURL(), o.token, a.fingerprint());

  std::printf("%-11s %6s %8s %9s %10s %15s %12s %9s\n", "scenario", "calls", "threads", "seconds", "calls/s",
              "tls_handshakes", "connections", "failures");

  auto h0 = a.handshakes(), c0 = a.connections();
  int failures = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i)
    if (!call(*client)) ++failures;
  report("sequential", calls, 1, std::chrono::steady_clock::now() - t0, failures, a.handshakes() - h0,
         a.connections() - c0);

  h0 = a.handshakes();
  c0 = a.connections();
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> pool;
  t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (next.fetch_add(1) < calls)
        if (!call(*client)) ++failed;
    });
  for (auto& t : pool) t.join();
  report("concurrent", calls, threads, std::chrono::steady_clock::now() - t0, failed.load(), a.handshakes() - h0,
         a.connections() - c0);
  return failures + failed.load() == 0 ? 0 : 1;
}
