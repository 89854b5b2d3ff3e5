/*
 * Looks up plugin slugs in the WordPress directory over HTTP and attaches the answers to the
 * agent's entries. enrich() spreads the lookups over the background pool, each going through
 * fetchRisk() and decodePluginRisk(), and builds the array once the workers are done. A lookup
 * without a usable answer costs its entry the "risk" key and leaves the rest of the list as it is.
 */
#include "handlers/installer/plugin_directory.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/json/parse.hpp>

#include "agent/ops_escape.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "services/http_client.hpp"

namespace hd::handlers {

namespace {

// A text key: absent or null gives "", another type fails.
bool riskText(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  // `out` stays untouched here, so the defaults are the values decodePluginRisk() starts with.
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

// A whole number: absent or null gives 0; a fraction, another type or a value outside
// 64 bits fails.
bool riskWhole(const boost::json::object& o, std::string_view key, std::int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  // Boost.JSON parses 5000000 as int64, 4.5 as double and 9223372036854775808 as uint64, so the
  // last two fail.
  if (it->value().is_int64()) {
    out = it->value().as_int64();
    return true;
  }
  return false;
}

}  // namespace

std::optional<boost::json::object> decodePluginRisk(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  boost::json::object src;
  // A body of `null` leaves `src` empty and gives an object of defaults, while `[]` or a bare
  // number gives nullopt.
  if (v.is_object()) src = v.as_object();
  else if (!v.is_null()) return std::nullopt;
  std::string lastUpdated, tested;
  std::int64_t installs = 0, rating = 0;
  if (!riskText(src, "last_updated", lastUpdated) || !riskWhole(src, "active_installs", installs) ||
      !riskText(src, "tested", tested) || !riskWhole(src, "rating", rating))
    return std::nullopt;
  return boost::json::object{{"last_updated", lastUpdated},
                             {"active_installs", installs},
                             {"tested", tested},
                             {"rating", rating},
                             {"vulnerabilities", boost::json::array()}};
}

std::optional<boost::json::object> PluginDirectory::fetchRisk(std::string_view slug, const CancelToken& cancel) const {
  services::HTTPCallOptions call;
  call.timeout = opts_.timeout;
  call.bodyCap = opts_.bodyCap;
  call.caBundlePEM = opts_.caBundlePEM;
  call.cancel = cancel;
  services::HTTPRequest req;
  req.url = opts_.baseURL + "/plugins/info/1.2/?action=plugin_information&slug=" + agent::escapeQueryValue(slug) +
            "&fields=last_updated,active_installs,tested,rating";
  auto resp = services::HTTPClient().Do(req, call);
  if (!resp) {
    log::debug("plugin directory lookup failed", {{"slug", slug}, {"error", resp.error()}});
    return std::nullopt;
  }
  if (resp->status == 404) return std::nullopt;
  return decodePluginRisk(resp->body);
}

boost::json::array PluginDirectory::enrich(const std::vector<agent::WPPlugin>& entries,
                                           const CancelToken& cancel) const {
  // One slot per entry, written by the one worker that drew its index, so the slots need no lock
  // and the order of `entries` survives.
  std::vector<std::optional<boost::json::object>> risks(entries.size());
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
  } sh;
  // Each worker takes the next slug until none is left; the caller waits for all of them.
  auto worker = [&] {
    for (std::size_t i; (i = sh.next.fetch_add(1)) < entries.size();) risks[i] = fetchRisk(entries[i].Name, cancel);
    std::lock_guard lk(sh.mu);
    // Notified under the lock because `sh` is on the caller's stack: the caller cannot leave its
    // wait and destroy it until this worker lets go of the mutex.
    if (--sh.running == 0) sh.cv.notify_all();
  };
  // 20 entries with `parallel` 8 give 8 workers and 3 entries give 3; no entries give 0, and the
  // wait below ends at once. A `parallel` of 0 counts as 1.
  const std::size_t workers = std::min(entries.size(), std::max<std::size_t>(opts_.parallel, 1));
  for (std::size_t w = 0; w < workers; ++w) {
    {
      std::lock_guard lk(sh.mu);
      // Counted before the submit: a worker that finished first would otherwise take the unsigned
      // count below zero.
      ++sh.running;
    }
    if (!backgroundPool().submit(worker)) worker();  // pool stopping: do it here
  }
  {
    std::unique_lock lk(sh.mu);
    sh.cv.wait(lk, [&] { return sh.running == 0; });
  }
  boost::json::array out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    boost::json::object item{{"name", e.Name}, {"status", e.Status}, {"version", e.Version}, {"update", e.Update}};
    if (risks[i]) item["risk"] = std::move(*risks[i]);
    out.emplace_back(std::move(item));
  }
  return out;
}

}  // namespace hd::handlers
