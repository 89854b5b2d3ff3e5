// The extension proxy on loopback: 1 GiB downloaded and 1 GiB uploaded through it
// (throughput and how much the panel's memory grows), and what it adds to a small GET
// (p99, proxied minus direct).
// The extension is this program started by the registry with "--upstream".
// Usage: hostdeck-bench-ext-proxy [MiB] [small requests]   (database from DB_*)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "extensions/registry.hpp"
#include "handlers/extension/extension.hpp"
#include "handlers/extension/proxy.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "models/migrate.hpp"
#include "models/panel.hpp"
#include "services/http_client.hpp"
#include "bench_util.hpp"

using namespace hd;

namespace {

// One send may take only part of the data, so this loops until the view is empty. MSG_NOSIGNAL
// makes a closed peer show up as a false return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The declared Content-Length of a request head; 0 when none.
std::uint64_t declaredLength(const std::string& head) {
  // Header names are case-insensitive, so the search runs on a lower-cased copy.
  std::string lower = head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The leading CRLF ties the match to the start of a header line, so a longer name that merely
  // ends in "content-length" is not taken. The offset 17 is the 2 bytes of CRLF plus the 15 of
  // "content-length:", and strtoull skips the space after it.
  auto at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// The extension: keep-alive HTTP/1.1; GET /big?size=N streams N bytes, a body sent is read
// and dropped, anything else answers "ok".
void serveUpstream(int fd) {
  // Holds bytes received but not yet used. It outlives one request because a single recv can bring
  // the end of one request together with the start of the next.
  std::string in;
  char buf[65536];
  static const std::string block(256 * 1024, 'x');
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(fd);
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    // The body must be consumed before answering, or its bytes would be parsed as the head of the
    // next request on this connection.
    for (std::uint64_t left = declaredLength(head); left > 0;) {
      if (in.empty()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Takes no more than this request's share: with 100 bytes left and 150 buffered, 100 are
      // dropped and 50 stay for the next head.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
      in.erase(0, n);
      left -= n;
    }
    // Cuts the text between the first two spaces of the request line: "GET /big?size=5 HTTP/1.1"
    // gives "/big?size=5".
    std::string target = head.substr(head.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    if (target.starts_with("/big?size=")) {
      std::uint64_t size = std::strtoull(target.c_str() + 10, nullptr, 10);
      if (!sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n", size)))
        return (void)::close(fd);
      for (std::uint64_t sent = 0; sent < size;) {
        // The last piece is cut to fit the declared length: a size of 300 KiB goes out as 256 KiB
        // and then 44 KiB.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
        if (!sendAll(fd, std::string_view(block).substr(0, n))) return (void)::close(fd);
        sent += n;
      }
    } else if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")) {
      return (void)::close(fd);
    }
  }
}

// The child's side of the program: listens on loopback at the port given by "--port=" and serves
// each connection in its own thread. Returns 3 when the port cannot be bound; otherwise it loops
// until the process is ended.
int upstream(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  ::listen(lfd, 256);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    // The detached thread takes over the descriptor; serveUpstream closes it on each of its ways
    // out.
    if (fd >= 0) std::thread(serveUpstream, fd).detach();
  }
}

// Reads one line of the kernel's status text, such as "VmRSS:   1234 kB". `field` must include the
// colon; atol skips the blanks and stops before the unit. Gives 0 when the field is not found.
long rssKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.msg.c_str());
  return 1;
}

// Bytes of one GET, counted as they arrive.
Result<std::uint64_t> download(const std::string& url) {
  std::uint64_t bytes = 0;
  services::HTTPCallOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.reuseConnections = true;
  o.onHead = [](int status, const auto&) { return status == 200; };
  o.onBody = [&](std::string_view c) {
    // Chunks are counted and not kept, so the client adds little to the memory being measured.
    bytes += c.size();
    return true;
  };
  auto r = services::HTTPClient().Do({.method = "GET", .url = url, .headers = {}, .body = {}}, o);
  if (!r) return std::unexpected(r.error());
  return bytes;
}

// Sends `size` bytes as a PUT body; the answer's status.
Result<int> upload(const std::string& url, std::uint64_t size) {
  static const std::string block(256 * 1024, 'y');
  std::uint64_t sent = 0;
  services::HTTPCallOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.reuseConnections = true;
  o.bodySourceLength = size;
  // Fills at most `cap` bytes per call and returns 0 once `size` bytes have been handed out. With
  // a large `cap`, 600 KiB is delivered as 256, 256 and 88 KiB.
  o.bodySource = [&](char* buf, std::size_t cap) -> std::ptrdiff_t {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({cap, block.size(), size - sent}));
    std::memcpy(buf, block.data(), n);
    sent += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  auto r = services::HTTPClient().Do({.method = "PUT", .url = url, .headers = {}, .body = {}}, o);
  if (!r) return std::unexpected(r.error());
  return r->status;
}

// Starts a new peak of the resident set (VmHWM).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Times `n` GETs one after another on one client, in milliseconds. Failed calls and answers other
// than 200 leave no sample, so the result can be shorter than `n`; main prints both counts for
// that reason.
std::vector<double> smallGets(const std::string& url, int n) {
  services::HTTPCallOptions o;
  o.reuseConnections = true;
  services::HTTPClient client(o);
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.Do({.method = "GET", .url = url, .headers = {}, .body = {}});
    if (r && r->status == 200) out.push_back(bench::ms(std::chrono::steady_clock::now() - t0));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the other arguments are read: the registry starts this same executable, and
  // without this branch the child would run the benchmark itself.
  if (argc > 1 && std::string_view(argv[1]) == "--upstream") return upstream(argc, argv);
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int smalls = argc > 2 ? std::atoi(argv[2]) : 5000;

  auto cfg = Load();
  if (!cfg) return die("config", cfg.error());
  db::Options dbo;
  dbo.quiet = true;
  auto pool = db::connectDB(*cfg);
  if (!pool) return die("connect", pool.error());
  db::DB database(*pool, dbo);
  // The tables must exist before the "bench" row is touched. A row left by a run that ended early
  // is removed next, ahead of the insert below.
  if (auto s = models::Migrate(database); !s) return die("migrate", s.error());
  (void)database.removeWhere<models::Extension>(db::where("id = $1", std::string("bench")));

  namespace fs = std::filesystem;
  // The process id keeps the directories of simultaneous runs apart.
  std::string root = fs::temp_directory_path() / fmt::format("hostdeck-bench-ext.{}", ::getpid());
  fs::create_directories(root + "/ext/bench");
  // The link is resolved here because /proc/self/exe means a different file in each process that
  // opens it. The temporary stream is flushed and closed at the end of the statement, so the
  // manifest is complete before the extension starts.
  std::ofstream(root + "/ext/bench/manifest.json")
      << R"({"id":"bench","name":{"en":"Bench"},"version":"1","type":"http","backend":{"entrypoint":")"
      << fs::canonical("/proc/self/exe").string() << R"( --upstream","health_check":"/health"}})";
  models::Extension row;
  row.ID = "bench";
  row.Name = R"({"en":"Bench"})";
  row.Version = "1";
  row.Type = "http";
  row.Enabled = true;
  if (auto s = database.insert(row); !s) return die("extension row", s.error());

  extensions::RegistryOptions ro;
  ro.extensionRoot = root + "/ext";
  ro.runtimeRoot = root + "/run";
  // Spreads runs over ports 52000 to 52999: process id 12345 gives 52345.
  ro.firstPort = 52000 + ::getpid() % 1000;
  auto key = crypto::DeriveKey(cfg->JWTSecret);
  auto reg = extensions::NewRegistry(database, key, ro);
  if (auto s = reg->StartExtension("bench"); !s) return die("start extension", s.error());
  int extPort = reg->GetRunning("bench")->Port;

  auto ext = std::make_shared<handlers::ExtensionHandler>(database, reg, key);
  auto proxy = std::make_shared<handlers::ProxyHandler>(ext, reg);
  auto engine = std::make_shared<http::Engine>();
  // The route takes any method, since downloads use GET and uploads PUT. Its body is streamed and
  // unbounded so that a 1 GiB upload can pass.
  engine->Any("/api/v1/ext/:extensionId/*path", http::bind(&handlers::ProxyHandler::Proxy, proxy))
      .StreamBody()
      .MaxBody(http::kNoBodyLimit);
  http::ServerOptions so;
  // Port 0 lets the kernel choose, so the real port is known only after listen().
  so.addr = "127.0.0.1:0";
  http::useBodyRules(so, engine);
  http::Server server(so, [engine](http::Request& q, http::ResponseWriter& w) { engine->Serve(q, w); });
  if (auto s = server.listen(); !s) return die("listen", s.error());
  std::thread serving([&] { (void)server.serve(); });
  std::string proxied = fmt::format("http://127.0.0.1:{}/api/v1/ext/bench", server.port());
  std::string direct = fmt::format("http://127.0.0.1:{}", extPort);

  (void)smallGets(proxied + "/small", 200);  // warm-up: workers, connections
  // Resetting after the warm-up keeps start-up memory out of the peak. The extension is a separate
  // process, so its memory is not in these figures.
  resetPeak();
  long rssBefore = rssKiB("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  auto got = download(fmt::format("{}/big?size={}", proxied, mib << 20));
  double secs = bench::ms(std::chrono::steady_clock::now() - t0) / 1000;
  if (!got) return die("download", got.error());
  long peak = rssKiB("VmHWM:");
  std::printf("%-34s %10.0f MiB/s  (%llu MiB in %.2f s)\n", "download through the proxy",
              static_cast<double>(*got) / (1 << 20) / secs, static_cast<unsigned long long>(*got >> 20), secs);
  std::printf("%-34s %10.1f MiB   (peak %ld KiB, before %ld KiB; client in the same process)\n", "memory growth",
              static_cast<double>(peak - rssBefore) / 1024, peak, rssBefore);

  // A second reset, so that the download's peak does not count towards the upload.
  resetPeak();
  rssBefore = rssKiB("VmRSS:");
  t0 = std::chrono::steady_clock::now();
  auto up = upload(proxied + "/sink", mib << 20);
  secs = bench::ms(std::chrono::steady_clock::now() - t0) / 1000;
  if (!up) return die("upload", up.error());
  // upload() hands back whatever status came, so a refusal has to be caught here; download()
  // already accepts only a 200 head.
  if (*up != 200) return die("upload", Error(fmt::format("status {}", *up)));
  peak = rssKiB("VmHWM:");
  std::printf("%-34s %10.0f MiB/s  (%llu MiB in %.2f s)\n", "upload through the proxy",
              static_cast<double>(mib) / secs, static_cast<unsigned long long>(mib), secs);
  std::printf("%-34s %10.1f MiB   (peak %ld KiB, before %ld KiB; client in the same process)\n", "memory growth",
              static_cast<double>(peak - rssBefore) / 1024, peak, rssBefore);

  // The two series run one after the other so that they do not compete for the processor.
  auto viaProxy = smallGets(proxied + "/small", smalls);
  auto viaDirect = smallGets(direct + "/small", smalls);
  // This subtracts two separate percentiles, not paired requests: 0.400 ms proxied and 0.150 ms
  // direct print as 0.250 ms added.
  double p99p = bench::percentile(viaProxy, 0.99), p99d = bench::percentile(viaDirect, 0.99);
  std::printf("%-34s %10.3f ms  (proxied %.3f, direct %.3f, %zu/%zu answers)\n", "small GET p99 added", p99p - p99d, p99p,
              p99d, viaProxy.size(), viaDirect.size());
  std::printf("%-34s %10.3f ms  (proxied %.3f, direct %.3f)\n", "small GET p50 added",
              bench::percentile(viaProxy, 0.5) - bench::percentile(viaDirect, 0.5), bench::percentile(viaProxy, 0.5),
              bench::percentile(viaDirect, 0.5));

  (void)server.shutdown(std::chrono::seconds(2));
  // A std::thread that is still joinable when destroyed terminates the program, so the join has to
  // follow the shutdown. The extension is stopped only after the server that forwards to it.
  serving.join();
  reg->StopAll();
  (void)database.remove<models::Extension>(std::string("bench"));
  fs::remove_all(root);
  return 0;
}
