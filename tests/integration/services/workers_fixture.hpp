// The background workers against the test database and in-process fake agents: rows for
// servers, packages, subscriptions and sites, and the log lines the workers write.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "agent/resolver.hpp"
#include "fake-agent/fake_agent.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "support/db_fixture.hpp"

namespace hd::test::workers {

class WorkerTest : public DBTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The i-th fake agent, started on first use.
  fake::FakeAgent& agent(std::size_t i = 0);
  // A server row whose agent is agent(i).
  models::Server addServer(std::size_t agentIndex, std::string name, bool active = true);

  std::uint64_t addPackage(const std::function<void(models::Package&)>& edit = {});
  std::uint64_t addCustomer(std::optional<std::uint64_t> resellerID = std::nullopt, std::uint64_t userID = 0);
  models::Subscription addSubscription(std::uint64_t customerID, std::uint64_t packageID,
                                       std::optional<std::uint64_t> serverID, std::string_view status = "active");
  models::Site addSite(std::uint64_t subscriptionID, std::uint64_t serverID, bool active = true);

  // Log lines (parsed) with this "msg", in order.
  std::vector<boost::json::object> logs(std::string_view msg);
  // Waits (bounded) until `n` lines with this "msg" were written.
  bool awaitLogs(std::string_view msg, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void clearLogs();

  crypto::Key key = crypto::DeriveKey("workers-test-secret");
  agent::ResolverPtr resolver;

 private:
  std::vector<std::unique_ptr<fake::FakeAgent>> agents_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::json::object> lines_;
};

// Installs a manual clock as the process clock for the scope of a test.
struct ClockScope {
  explicit ClockScope(TimePoint start);
  ~ClockScope();
  std::shared_ptr<ManualClock> clock;
};

// {"data": v} as an agent answers.
fake::Reply agentData(boost::json::value v);

}  // namespace hd::test::workers
