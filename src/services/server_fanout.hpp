// The periodic workers' calls to many managed servers: the items of one server one after
// the other (each agent is asked one thing at a time), different servers side by side on a
// small fixed number of threads, so one slow or unreachable server no longer holds up the
// rest of a run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace hd::services {

// Servers whose items a run handles at once.
inline constexpr std::size_t kServersAtOnce = 4;

// Runs `fn(i)` for every i below `groups`, at most `width` at once: this thread and up to
// width - 1 more, started for the call and joined before it returns.
void sideBySide(std::size_t groups, std::size_t width, const std::function<void(std::size_t)>& fn);

// The indexes of `items` grouped by the server `serverOf` names, each group in the items'
// order.
template <class Item, class ServerOf>
std::vector<std::vector<std::size_t>> groupByServer(const std::vector<Item>& items, ServerOf serverOf) {
  std::map<std::uint64_t, std::vector<std::size_t>> by;
  for (std::size_t i = 0; i < items.size(); ++i) by[serverOf(items[i])].push_back(i);
  std::vector<std::vector<std::size_t>> out;
  out.reserve(by.size());
  for (auto& [server, group] : by) out.push_back(std::move(group));
  return out;
}

}  // namespace hd::services
