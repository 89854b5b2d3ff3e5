/*
 * Runs extensions as child processes and passes hooks to them over HTTP, by loopback port or unix
 * socket. A start reads the database row and the manifest, builds the environment, spawns the
 * process and probes it until it answers 200; after that the entry enters `running_`. The lock
 * `mu_` guards that table and the port counter, and the private start helpers rely on
 * StartExtension holding it. Fire picks subscribers under the shared lock and leaves the sending
 * to the background pool, where each delivery owns its entry and body.
 */
#include "extensions/registry.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/json/serialize.hpp>

#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "services/http_client.hpp"

extern char** environ;

namespace hd::extensions {

namespace {
namespace reg {

// Span text as "10s", "1.5s", "300ms".
std::string spanText(std::chrono::milliseconds d) {
  // Below one second the count is printed as it is. Above, the remainder is padded to three digits
  // and loses its trailing zeros: 1500 gives "500", then "5", so "1.5s"; 10000 gives "000", then
  // nothing, so "10s"; 1050 gives "1.05s".
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  std::string frac = fmt::format("{:03d}", d.count() % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}.{}s", d.count() / 1000, frac);
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// The server's own variables an extension may see; everything else (JWT_SECRET, DB_*,
// SMTP_*, ...) stays in the server.
bool passedThrough(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "TZ", "TMPDIR"};
  for (auto n : kNames)
    if (name == n) return true;
  return name.starts_with("LC_");
}

// "NAME=value" entries; a later entry for a name replaces the earlier one in place.
class EnvList {
 public:
  // `index_` maps a name to its position in `entries_`. Setting A=1, B=2, A=3 yields A=3, B=2: a
  // block never holds a name twice, and the last call decides its value.
  void set(std::string name, std::string value) {
    if (name.empty() || name.find_first_of("=") != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return;  // not representable in an environment block
    auto [it, fresh] = index_.try_emplace(name, entries_.size());
    if (fresh) entries_.push_back(name + "=" + value);
    else entries_[it->second] = name + "=" + value;
  }
  // Moves the entries out while `index_` keeps the old positions, so this must be the last call on
  // the list.
  std::vector<std::string> take() { return std::move(entries_); }

 private:
  std::vector<std::string> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Target of a probe or hook: URL and, for a native extension, the socket dialled.
struct Target {
  std::string url;
  std::string socket;
};

// The path is appended directly and must begin with "/": port 51001 and "/health" give port 51001
// on loopback with path /health. For native the host "unix" just fills the URL, since the
// connection goes to the socket. Other types have no target.
std::optional<Target> targetOf(const RunningExtension& e, std::string_view path) {
  if (e.Extension.Type == "http") return Target{fmt::format("http://127.0.0.1:{}{}", e.Port, path), {}};
  if (e.Extension.Type == "native") return Target{"http://unix" + std::string(path), e.Manifest.Backend.Socket};
  return std::nullopt;
}

// Runs on a pool thread after Fire has returned, so it takes shared ownership of entry and body.
// Nobody waits for a result: failures end in the log, and a delivery is not repeated.
void sendHook(std::shared_ptr<const RunningExtension> e, std::string hook, std::shared_ptr<const std::string> body,
              std::chrono::milliseconds limit) {
  const std::string& id = e->Extension.ID;
  auto target = targetOf(*e, "/hooks/" + hook);
  if (!target) return;
  // An empty socket option would not select a unix socket, so the delivery ends here with a dial
  // error.
  if (e->Extension.Type == "native" && target->socket.empty()) {
    log::warn("extensions: hook delivery failed", {{"ext", id}, {"hook", hook}, {"error", "dial unix: missing address"}});
    return;
  }
  services::HTTPCallOptions opts;
  opts.timeout = limit;
  opts.bodyCap = 0;  // the answer counts by its status only
  opts.maxRedirects = 10;
  opts.unixSocket = target->socket;
  services::HTTPRequest req{.method = "POST", .url = target->url, .headers = {{"Content-Type", "application/json"}},
                            .body = *body};
  auto resp = services::HTTPClient().Do(req, opts);
  if (!resp) {
    if (resp.error().is(services::kHTTPBuildFailed))
      log::error("extensions: create hook request", {{"ext", id}, {"hook", hook}, {"error", resp.error()}});
    else
      log::warn("extensions: hook delivery failed", {{"ext", id}, {"hook", hook}, {"error", resp.error()}});
    return;
  }
  if (resp->status >= 400) log::warn("extensions: hook returned error", {{"ext", id}, {"hook", hook}, {"status", resp->status}});
}

}  // namespace reg
}  // namespace

// `nextPort_` reads `opts_` rather than the moved-from parameter. This works because `opts_` is
// declared before it in the class, and members are initialised in declaration order.
Registry::Registry(db::DB db, crypto::Key encKey, RegistryOptions opts)
    : db_(std::move(db)), encKey_(std::move(encKey)), opts_(std::move(opts)), nextPort_(opts_.firstPort) {}

Registry::~Registry() { StopAll(); }

std::shared_ptr<Registry> NewRegistry(db::DB db, crypto::Key encKey, RegistryOptions opts) {
  return std::make_shared<Registry>(std::move(db), std::move(encKey), std::move(opts));
}

// Starts one extension after another, each including its health wait. A failed one is logged and
// the loop goes on, so it does not keep the rest from starting.
void Registry::LoadAll() {
  auto rows = db_.list<models::Extension>(db::where("enabled = $1", true));
  if (!rows) {
    log::error("extensions: failed to load enabled extensions", {{"error", rows.error()}});
    return;
  }
  for (const auto& row : *rows)
    if (auto s = StartExtension(row.ID); !s)
      log::error("extensions: failed to start extension", {{"id", row.ID}, {"error", s.error()}});
  log::info("extensions: loaded all enabled extensions", {{"count", rows->size()}});
}

// Starting an id that already runs succeeds without doing anything. The new entry is filled in
// privately and becomes visible to lookups at the last step, so a reader never sees one half
// started.
Status Registry::StartExtension(const std::string& id) {
  std::unique_lock lk(mu_);
  if (auto it = running_.find(id); it != running_.end()) {
    // An entry whose process ended by itself is replaced, so Enable never reports a start
    // while nothing runs.
    if (!it->second->Cmd || !it->second->Cmd->exited()) return ok();
    running_.erase(it);
  }
  auto row = db_.find<models::Extension>(id);
  if (!row) return failf("extension {} not found: {}", id, row.error().msg);
  auto manifest = ParseManifest(fmt::format("{}/{}/manifest.json", opts_.extensionRoot, id));
  if (!manifest) return failf("parse manifest for {}: {}", id, manifest.error().msg);

  auto entry = std::make_shared<RunningExtension>();
  entry->Extension = std::move(*row);
  entry->Manifest = std::move(*manifest);
  Status started;
  if (entry->Extension.Type == "http") started = startHTTP(*entry);
  else if (entry->Extension.Type == "native") started = startNative(*entry);
  else return failf("unknown extension type: {}", entry->Extension.Type);
  if (!started) return started;

  if (auto h = waitHealthy(*entry); !h) {
    // BeginStop does nothing if the child has already been reaped, and Wait then returns
    // immediately. Waiting here ensures the child is gone before the error is reported.
    entry->Cmd->BeginStop(SIGKILL);  // a failed start is killed at once
    entry->Cmd->Wait();
    return failf("health check failed for {}: {}", id, h.error().msg);
  }
  log::info("extensions: started", {{"id", id}, {"type", entry->Extension.Type}});
  // From here the entry is reachable as const, so changes to it belong above this line.
  running_[id] = std::move(entry);
  return ok();
}

// The order of the set calls is the precedence, because a later value replaces an earlier one:
// first PWD, then the server's permitted variables, the transport variable, the data directory and
// last the stored settings. `firstAdded` must have the form "NAME=value".
std::vector<std::string> Registry::environment(const std::string& id, std::string firstAdded) const {
  reg::EnvList env;
  // Set explicitly, since the server's own PWD is not passed on and would name a different
  // directory.
  env.set("PWD", fmt::format("{}/{}", opts_.extensionRoot, id));
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    if (reg::passedThrough(kv.substr(0, eq))) env.set(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  // Splits at the first "=", so further ones stay in the value: "EXT_SOCKET=/run/a=b" gives the
  // value "/run/a=b".
  auto eq = firstAdded.find('=');
  env.set(firstAdded.substr(0, eq), firstAdded.substr(eq + 1));
  env.set("EXT_DATA_DIR", fmt::format("{}/{}/data", opts_.runtimeRoot, id));
  // Names are upper-cased, so keys that differ by case meet in one variable. The map iterates in
  // byte order, "KEY" before "key", and the lower-case one therefore wins. If the settings cannot
  // be read, the environment is built without them.
  if (auto settings = GetSettings(db_, encKey_, id))
    for (const auto& [k, v] : *settings) env.set(reg::upper(k), v);
  return env.take();
}

Status Registry::startNative(RunningExtension& e) {
  const std::string& id = e.Extension.ID;
  Process::Launch launch;
  launch.dir = fmt::format("{}/{}", opts_.extensionRoot, id);
  launch.program = fmt::format("{}/{}", launch.dir, e.Manifest.Backend.Binary);
  launch.env = environment(id, "EXT_SOCKET=" + e.Manifest.Backend.Socket);
  // Captures a copy of the id, because the hook runs later on the waiter thread, when the entry
  // may be gone.
  auto p = Process::Start(launch, [id](int, const std::string& status) {
    log::warn("extensions: process exited", {{"id", id}, {"status", status}});
  });
  if (!p) return failf("start native binary: {}", p.error().msg);
  e.Cmd = std::move(*p);
  return ok();
}

// Called with the write lock held, which protects `nextPort_`. Ports are handed out in rising
// order and not returned: with 51001 as the first, the next start gets 51002, even after the first
// one stops.
Status Registry::startHTTP(RunningExtension& e) {
  const std::string& id = e.Extension.ID;
  e.Port = nextPort_++;  // taken before anything can fail: a failed start uses up its port
  std::vector<std::string> words;
  {
    std::string_view s = e.Manifest.Backend.Entrypoint;
    std::size_t i = 0;
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    // Splits at runs of whitespace, without a shell: quotes and backslashes have no special
    // meaning. "node  app.js -v" gives "node", "app.js" and "-v", and the port argument follows as
    // the last one. Leading and trailing blanks yield no word.
    while (i < s.size()) {
      while (i < s.size() && space(s[i])) ++i;
      std::size_t j = i;
      while (j < s.size() && !space(s[j])) ++j;
      if (j > i) words.emplace_back(s.substr(i, j - i));
      i = j;
    }
  }
  // Also reached when the entrypoint holds nothing but blanks; the front() below needs at least
  // one word.
  if (words.empty()) return fail("empty entrypoint");
  Process::Launch launch;
  launch.dir = fmt::format("{}/{}", opts_.extensionRoot, id);
  launch.program = words.front();
  launch.args.assign(words.begin() + 1, words.end());
  launch.args.push_back(fmt::format("--port={}", e.Port));
  launch.env = environment(id, fmt::format("PORT={}", e.Port));
  auto p = Process::Start(launch, [id](int, const std::string& status) {
    log::warn("extensions: process exited", {{"id", id}, {"status", status}});
  });
  if (!p) return failf("start http extension: {}", p.error().msg);
  e.Cmd = std::move(*p);
  return ok();
}

// Needs `e.Cmd` to be set, so it runs after a successful start. Any answer but 200, and a failed
// request, counts as not ready yet and leads to another probe.
Status Registry::waitHealthy(const RunningExtension& e) const {
  std::string path = e.Manifest.Backend.HealthCheck.empty() ? "/health" : e.Manifest.Backend.HealthCheck;
  auto target = reg::targetOf(e, path);
  services::HTTPCallOptions opts;
  opts.timeout = opts_.probeTimeout;
  opts.bodyCap = 0;
  opts.maxRedirects = 10;
  if (target) opts.unixSocket = target->socket;
  services::HTTPClient client(opts);
  // The deadline is checked before a probe, not during it. With 10 s in total and 2 s per probe,
  // one begun at 9.9 s may still run and succeed at up to about 11.9 s.
  auto deadline = std::chrono::steady_clock::now() + opts_.healthTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has ended cannot become healthy; a foreign listener on its port or
    // socket must not pass for it.
    if (e.Cmd->exited()) return fail("extension process exited");
    // A native extension without a socket cannot be probed, so the loop just watches its process
    // until the time is up.
    if (target && !(e.Extension.Type == "native" && target->socket.empty())) {
      auto resp = client.Do(services::HTTPRequest{.method = "GET", .url = target->url, .headers = {}, .body = {}});
      if (resp && resp->status == 200) {
        // The child may have ended while the probe was under way, in which case the 200 came from
        // something else.
        if (e.Cmd->exited()) return fail("extension process exited");
        return ok();
      }
    }
    // Serves as the pause between probes and returns early if the child is reaped, so a crash is
    // reported without sitting out the interval.
    if (e.Cmd->WaitUntil(std::chrono::steady_clock::now() + opts_.probeInterval)) return fail("extension process exited");
  }
  return failf("extension did not become healthy within {}", reg::spanText(opts_.healthTimeout));
}

// An unknown id is ignored. The write lock is held through the grace, so lookups and hooks for
// other extensions wait as well.
void Registry::StopExtension(const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return;
  if (it->second->Cmd) it->second->Cmd->Stop(opts_.stopGrace);
  running_.erase(it);
  log::info("extensions: stopped", {{"id", id}});
}

void Registry::StopAll() {
  std::unique_lock lk(mu_);
  // Signal all, wait once for the grace, then kill what is left.
  for (auto& [id, e] : running_)
    if (e->Cmd) e->Cmd->BeginStop(SIGTERM);
  // One deadline for the whole table: three extensions that ignore SIGTERM with a grace of 5 s
  // take about 5 s together, not 15. Once it has passed, the remaining WaitUntil calls return
  // without delay.
  auto deadline = std::chrono::steady_clock::now() + opts_.stopGrace;
  for (auto& [id, e] : running_)
    if (e->Cmd && !e->Cmd->WaitUntil(deadline)) e->Cmd->BeginStop(SIGKILL);
  // Entries are dropped only after their children are reaped, so none is still running when the
  // table is cleared.
  for (auto& [id, e] : running_) {
    if (e->Cmd) e->Cmd->Wait();
    log::info("extensions: stopped", {{"id", id}});
  }
  running_.clear();
}

// The returned pointer shares ownership, so it stays valid after the lock is released and the
// entry erased. Null means not in the table; an entry may still belong to a process that has since
// ended by itself.
std::shared_ptr<const RunningExtension> Registry::GetRunning(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

std::vector<ToolkitPackageSettings> Registry::ActiveToolkitPackageSettings() const {
  std::shared_lock lk(mu_);
  std::vector<ToolkitPackageSettings> out;
  for (const auto& [id, e] : running_) {
    const auto& ps = e->Manifest.UI.PackageSettings;
    // Without a permission that names a field there is nothing to offer, so such an extension is
    // left out.
    if (!ps || !ps->Permission || ps->Permission->Field.empty()) continue;
    out.push_back({id, ps->Title, ps->Description, *ps->Permission, ps->Limits});
  }
  return out;
}

void Registry::Fire(std::string_view hook, std::shared_ptr<const std::string> body) const {
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : running_) {
    if (!e->Manifest.subscribes(hook)) continue;
    // Submits under the lock but sends outside it, so a slow extension does not hold up a start or
    // stop. The hook name is copied into a string because the caller's view may not outlive this
    // call.
    bool queued = backgroundPool().submit(
        [e, h = std::string(hook), body, limit = opts_.hookTimeout] { reg::sendHook(e, h, body, limit); });
    if (!queued)
      log::warn("extensions: hook delivery failed", {{"ext", id}, {"hook", hook}, {"error", "background pool stopped"}});
  }
}

// Null removes the receiver. Otherwise the receiver owns a reference, which keeps the registry
// alive until the receiver itself is released.
void SetDefaultRegistry(std::shared_ptr<Registry> r) {
  if (!r) return services::SetHookReceiver(nullptr);
  services::SetHookReceiver(std::make_shared<const services::HookReceiver>(
      [r = std::move(r)](std::string_view hook, std::shared_ptr<const std::string> body) { r->Fire(hook, std::move(body)); }));
}

Result<std::map<std::string, std::string>> GetSettings(const db::DB& database, const crypto::Key& key, std::string_view id) {
  db::DB d = database;
  auto rows = d.list<models::ExtensionSetting>(db::where("extension_id = $1", std::string(id)));
  if (!rows) return failWrap("query extension settings", rows.error());
  std::map<std::string, std::string> out;
  for (auto& row : *rows) {
    auto plain = crypto::Decrypt(key, row.Value);
    if (plain) {
      // The result is keyed by name, so if a key occurred twice, the later row would win.
      out[row.Key] = std::move(*plain);
    } else {
      log::warn("extensions: setting value does not decrypt", {{"ext", std::string(id)}, {"key", row.Key}});
      out[row.Key] = std::move(row.Value);
    }
  }
  return out;
}

}  // namespace hd::extensions
