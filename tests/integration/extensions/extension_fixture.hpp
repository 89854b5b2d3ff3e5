// Extensions installed into a temporary extension root and started by a registry with
// short waits, each one the test-extension program of this build.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "extensions/registry.hpp"
#include "models/panel.hpp"
#include "services/http_client.hpp"
#include "support/db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace hd::test {

namespace fs = std::filesystem;

// A pid that is running (neither gone nor a zombie).
inline bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline bool portOpen(int port) {
  services::HTTPCallOptions o;
  o.timeout = std::chrono::milliseconds(500);
  return services::HTTPClient(o).Do({.method = "GET", .url = fmt::format("http://127.0.0.1:{}/health", port), .headers = {}, .body = {}}).has_value();
}

class ExtensionTest : public DBTest {
 protected:
  static constexpr const char* kSecret = "ext-test-secret";

  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    ::signal(SIGPIPE, SIG_IGN);  // as the server does; children must not inherit it
    char tmpl[] = "/tmp/hdext.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/ext");
    fs::create_directories(root_ + "/run");
    (void)db().removeWhere<models::ExtensionSetting>(db::where("id > 0"));
    (void)db().removeWhere<models::Extension>(db::where("id <> ''"));
  }
  void TearDown() override {
    extensions::SetDefaultRegistry(nullptr);
    registry_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The first of `n` consecutive free ports below the kernel's ephemeral range, so the
  // ports the registry hands out after the first cannot be taken by other tests' sockets.
  // Runs are aligned blocks, each claimed by an flock held until the process ends: tests
  // running at once in other processes never draw the same block (a foreign extension on our
  // port could otherwise pass our health probe).
  static unsigned short freePortRun(int n) {
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
    const unsigned blocks = 12000u / static_cast<unsigned>(n);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const unsigned block = rng() % blocks;
      auto base = static_cast<unsigned short>(20000 + block * static_cast<unsigned>(n));
      const std::string lockPath = "/tmp/hostdeck-test-ports." + std::to_string(n) + "." + std::to_string(block);
      int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      bool free = true;
      for (int i = 0; i < n && free; ++i) free = portBindable(static_cast<unsigned short>(base + i));
      if (free) return base;  // fd stays open: the claim lasts as long as this process
      ::close(fd);
    }
    return freePort();
  }
  static bool portBindable(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  static std::string program() { return (fs::path(serverBinary()).parent_path() / "test-extension").string(); }
  crypto::Key key() const { return crypto::DeriveKey(kSecret); }

  extensions::RegistryOptions options() {
    extensions::RegistryOptions o;
    o.extensionRoot = root_ + "/ext";
    o.runtimeRoot = root_ + "/run";
    o.firstPort = freePortRun(8);
    o.healthTimeout = std::chrono::milliseconds(3000);
    o.probeTimeout = std::chrono::milliseconds(500);
    o.probeInterval = std::chrono::milliseconds(50);
    o.stopGrace = std::chrono::milliseconds(1000);
    o.hookTimeout = std::chrono::milliseconds(1000);
    return o;
  }
  extensions::Registry& registry(extensions::RegistryOptions o) {
    registry_ = extensions::NewRegistry(db(), key(), std::move(o));
    return *registry_;
  }
  extensions::Registry& registry() { return registry(options()); }

  std::string extDir(const std::string& id) const { return root_ + "/ext/" + id; }
  std::string socketPath(const std::string& id) const { return root_ + "/" + id + ".sock"; }

  // An installed extension: its directory with manifest.json and bin/ext (the test
  // program), its row and its settings (sealed as the store keeps them).
  void install(const std::string& id, const std::string& type, const std::map<std::string, std::string>& settings = {},
               const std::string& hooks = "null", bool enabled = true, std::string entrypoint = "./bin/ext") {
    fs::create_directories(extDir(id) + "/bin");
    fs::create_symlink(program(), extDir(id) + "/bin/ext");
    std::string backend = type == "native"
                              ? R"({"binary":"bin/ext","socket":")" + socketPath(id) + R"(","health_check":"/health"})"
                              : R"({"entrypoint":")" + entrypoint + R"(","health_check":"/health"})";
    std::ofstream(extDir(id) + "/manifest.json")
        << R"({"id":")" << id << R"(","name":{"en":"x"},"version":"1","type":")" << type << R"(","backend":)" << backend
        << R"(,"hooks":)" << hooks << "}";
    models::Extension row;
    row.ID = id;
    row.Name = R"({"en":"x"})";
    row.Version = "1";
    row.Type = type;
    row.Enabled = enabled;
    ASSERT_TRUE(db().insert(row));
    for (const auto& [k, v] : settings) {
      models::ExtensionSetting s;
      s.ExtensionID = id;
      s.Key = k;
      auto sealed = crypto::Encrypt(key(), v);
      ASSERT_TRUE(sealed);
      s.Value = *sealed;
      ASSERT_TRUE(db().insert(s));
    }
  }

  // GET `path` of a running extension, as JSON.
  boost::json::value get(const std::string& id, const std::string& path) {
    auto e = registry_->GetRunning(id);
    if (!e) return nullptr;
    services::HTTPCallOptions o;
    o.timeout = std::chrono::seconds(5);
    std::string url = e->Extension.Type == "http" ? fmt::format("http://127.0.0.1:{}{}", e->Port, path) : "http://unix" + path;
    if (e->Extension.Type == "native") o.unixSocket = e->Manifest.Backend.Socket;
    auto r = services::HTTPClient(o).Do({.method = "GET", .url = url, .headers = {}, .body = {}});
    if (!r || r->status != 200) return nullptr;
    return boost::json::parse(r->body);
  }
  std::vector<std::string> strings(const boost::json::value& v, const char* key) {
    std::vector<std::string> out;
    for (const auto& s : v.at(key).as_array()) out.emplace_back(s.as_string());
    return out;
  }
  // The hook requests an extension received, polled until there are `n`.
  boost::json::array hookRequests(const std::string& id, std::size_t n) {
    boost::json::array got;
    eventually([&] {
      auto v = get(id, "/requests");
      if (v.is_array()) got = v.as_array();
      return got.size() >= n;
    });
    return got;
  }

  std::string root_;
  std::shared_ptr<extensions::Registry> registry_;
};

}  // namespace hd::test
