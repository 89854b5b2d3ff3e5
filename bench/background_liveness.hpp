// The server's background lanes under misbehaving peers, for bench/server_liveness.sh:
//  - manual backups beside scheduled ones: one customer starts 12 manual runs on a server
//    whose agent takes 120 s per run, while another customer's scheduled job on a healthy
//    server waits for the worker's next cycle: how long until it starts, quiet vs during
//    (goal: the same), and the manual runs' answers;
//  - 16 webhook owners whose endpoints hang (4 each, connections taken and never answered):
//    another owner's webhook from event to arrival and a background task (in the place of a
//    DKIM step) from submit to run, quiet vs during (goal: within a small multiple).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "http/server.hpp"
#include "live_server.hpp"
#include "models/panel.hpp"
#include "services/webhooks.hpp"

namespace hd::bench {

// One backup schedule of the tenant's subscription, daily.
inline std::uint64_t benchSchedule(db::DB& db, const BenchTenant& t) {
  models::BackupSchedule s;
  s.SubscriptionID = t.subscriptionID;
  s.CustomerID = t.customerID;
  s.Name = "bench";
  s.Scope = "full";
  s.Frequency = "daily";
  if (auto st = db.insert(s); !st) die("schedule", st.error());
  return s.ID;
}

// How long a pending scheduled job of `scheduleID` waits for the worker, its cycle run every
// 100 ms (at most 10 s).
inline Ms scheduledJobWait(db::DB& db, handlers::BackupWorker& worker, const BenchTenant& t, std::uint64_t scheduleID) {
  models::BackupJob j;
  j.ScheduleID = scheduleID;
  j.CustomerID = t.customerID;
  if (auto st = db.insert(j); !st) die("job", st.error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    worker.executePendingJobs();
    auto row = db.find<models::BackupJob>(j.ID);
    const auto waited = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    if ((row && row->Status != "pending") || waited > std::chrono::seconds(10)) return waited;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

inline void manualBackupsBesideScheduled(db::DB& db, const std::string& secret, LiveServer& server,
                                         const BenchTenant& manualCustomer, const BenchTenant& scheduledCustomer) {
  auto worker = std::make_shared<handlers::BackupWorker>(db, secret, CancelToken());
  const auto scheduled = benchSchedule(db, scheduledCustomer);
  const auto quiet = scheduledJobWait(db, *worker, scheduledCustomer, scheduled);
  std::map<int, int> manualStatuses;
  for (int i = 0; i < 12; ++i) {
    const auto id = benchSchedule(db, manualCustomer);
    ++manualStatuses[server.send(manualCustomer.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", id)).status];
  }
  const auto during = scheduledJobWait(db, *worker, scheduledCustomer, scheduled);
  std::printf("Manual backups: one customer's 12 manual backups on a server whose agent takes 120 s, a scheduled job of another customer:\n");
  std::printf("   scheduled job started after: quiet %lld ms, during %lld ms (10000: not started)\n",
              static_cast<long long>(quiet.count()), static_cast<long long>(during.count()));
  std::printf("   the manual runs' answers:%s\n", answers(manualStatuses).c_str());
}

// Loopback ports that take connections and never answer.
class SilentPorts {
 public:
  explicit SilentPorts(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("silent port", Error("socket"));
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
  }
  ~SilentPorts() {
    for (int fd : fds_) ::close(fd);
  }
  const std::vector<unsigned short>& ports() const { return ports_; }

 private:
  std::vector<int> fds_;
  std::vector<unsigned short> ports_;
};

// A webhook receiver that counts the deliveries that arrived.
class ArrivalReceiver {
 public:
  ArrivalReceiver() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::Request& r, http::ResponseWriter& w) {
      {
        std::lock_guard lk(mu_);
        arrived_.push_back(std::chrono::steady_clock::now());
      }
      w.send(204, {}, "");
    });
    if (auto s = server_->listen(); !s) die("receiver", s.error());
    thread_ = std::thread([s = server_.get()] { (void)s->serve(); });
  }
  ~ArrivalReceiver() {
    (void)server_->shutdown(std::chrono::seconds(2));
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/hook", server_->port()); }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return arrived_.size();
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> arrived_;
};

inline void hangingWebhookOwners(db::DB& db, const std::function<BenchTenant()>& tenant) {
  constexpr int kOwners = 16, kEndpoints = 4;
  SilentPorts silent(kOwners * kEndpoints);
  ArrivalReceiver rx;
  auto key = crypto::DeriveKey("bench-webhooks");
  auto svc = services::NewWebhookService(
      db, key, {.tenantAddresses = [](const http::IPAddr&) { return true; }});
  auto endpoint = [&](std::uint64_t userID, const std::string& url) {
    models::WebhookEndpoint ep;
    ep.UserID = userID;
    ep.URL = url;
    ep.Events = "*";
    ep.Active = true;
    if (auto s = db.insert(ep); !s) die("endpoint", s.error());
  };
  std::vector<std::uint64_t> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.push_back(tenant().userID);
    for (int e = 0; e < kEndpoints; ++e)
      endpoint(owners.back(), fmt::format("http://127.0.0.1:{}/h", silent.ports()[static_cast<std::size_t>(i * kEndpoints + e)]));
  }
  const auto quietOwner = tenant().userID;
  endpoint(quietOwner, rx.url());

  // One webhook of the quiet owner and one background task a second, `rounds` times.
  auto measure = [&](int rounds, std::vector<Ms>& hooks, std::vector<Ms>& tasks) {
    for (int r = 0; r < rounds; ++r) {
      const auto before = rx.count();
      const auto start = std::chrono::steady_clock::now();
      svc->Emit("domain.created", quietOwner, boost::json::object{{"n", r}});
      auto ran = std::make_shared<std::atomic<bool>>(false);
      auto ranAt = std::make_shared<std::atomic<long long>>(0);
      backgroundPool().submit([ran, ranAt, start] {
        *ranAt = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
        *ran = true;
      });
      while (rx.count() == before && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      hooks.push_back(std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start));
      while (!ran->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      tasks.push_back(Ms(ranAt->load()));
      std::this_thread::sleep_until(start + std::chrono::seconds(1));
    }
  };
  std::vector<Ms> quietHooks, quietTasks, hooks, tasks;
  measure(5, quietHooks, quietTasks);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int n = 0; !stop.load(); ++n) {
      for (auto o : owners) svc->Emit("domain.created", o, boost::json::object{{"n", n}});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  measure(30, hooks, tasks);
  stop = true;
  flood.join();
  std::printf("Webhook owners: 16 whose 4 endpoints each hang, another owner's webhook and a background task:\n");
  std::printf("   webhook p50 %lld ms worst %lld ms quiet;  p50 %lld ms worst %lld ms during (30 s)\n",
              static_cast<long long>(pct(quietHooks, 0.5).count()), static_cast<long long>(pct(quietHooks, 1).count()),
              static_cast<long long>(pct(hooks, 0.5).count()), static_cast<long long>(pct(hooks, 1).count()));
  std::printf("   background task p50 %lld ms worst %lld ms quiet;  p50 %lld ms worst %lld ms during\n",
              static_cast<long long>(pct(quietTasks, 0.5).count()), static_cast<long long>(pct(quietTasks, 1).count()),
              static_cast<long long>(pct(tasks, 0.5).count()), static_cast<long long>(pct(tasks, 1).count()));
}

}  // namespace hd::bench
