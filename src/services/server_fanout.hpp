// The periodic workers' calls to many managed servers: the items of one server one after
// the other (each agent is asked one thing at a time), different servers side by side on a
// small bounded number of threads, so one slow or unreachable server no longer holds up the
// rest of a run. A server whose items have been under way longer than `slowAfter` stops
// counting against the servers that answer: another thread takes the next server, up to
// `slow` more, so a few hung servers delay only their own items. Within one server, a call
// that gets no answer (a time-out, no connection, the server's places all taken) ends that
// server's part of the pass (`ServerPass`): its other items wait for the next run instead
// of each waiting out its own time limit.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::services {

// Servers whose items a run handles at once while they answer.
inline constexpr std::size_t kServersAtOnce = 4;

struct FanoutWidth {
  std::size_t answering = kServersAtOnce;
  // Threads beside them for servers under way longer than `slowAfter`.
  std::size_t slow = 3 * kServersAtOnce;
  std::chrono::milliseconds slowAfter = std::chrono::seconds(5);
};

// Runs `fn(i)` for every i below `groups` on threads started for the call and joined before
// it returns: at most `width.answering` groups under way for less than `slowAfter`, and at
// most `answering + slow` at once. An exception ends its thread's share and is thrown again
// once every thread has ended.
void sideBySide(std::size_t groups, const FanoutWidth& width, const std::function<void(std::size_t)>& fn);

// The indexes of `items` grouped by the server `serverOf` names (a server id, or a key that
// names one, such as a server and a role of it), each group in the items' order.
template <class Item, class ServerOf>
std::vector<std::vector<std::size_t>> groupByServer(const std::vector<Item>& items, ServerOf serverOf) {
  std::map<std::decay_t<std::invoke_result_t<ServerOf&, const Item&>>, std::vector<std::size_t>> by;
  for (std::size_t i = 0; i < items.size(); ++i) by[serverOf(items[i])].push_back(i);
  std::vector<std::vector<std::size_t>> out;
  out.reserve(by.size());
  for (auto& [server, group] : by) out.push_back(std::move(group));
  return out;
}

// One server's items in a pass of a worker.
//
//   ServerPass pass(cancel, "disk usage worker", serverID);
//   for (auto i : group) {
//     if (!pass.open()) return;
//     auto r = client->Call(cancel.withTimeout(limit), ...);
//     if (!r) { ...log...; pass.failed(r.error()); continue; }
//   }
class ServerPass {
 public:
  ServerPass(CancelToken run, std::string worker, std::uint64_t serverID)
      : run_(std::move(run)), worker_(std::move(worker)), serverID_(serverID) {}

  // Whether the next item is asked: the run goes on and the server has answered so far.
  bool open() const { return !unanswered_ && !run_.cancelled(); }
  // After a failed call: one without an answer of the server closes the pass (logged once).
  void failed(const Error& e);

 private:
  CancelToken run_;
  std::string worker_;
  std::uint64_t serverID_;
  bool unanswered_ = false;
};

}  // namespace hd::services
