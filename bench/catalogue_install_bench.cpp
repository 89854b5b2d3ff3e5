// The install of an extension from the catalogue: an archive of 50,000 files (500 MiB
// unpacked by default) downloaded over loopback HTTPS and unpacked as a stream, through the
// handler. Prints how fast it unpacks and how much the panel's memory grows meanwhile.
// The catalogue runs in a child process (the fake agent's TLS listener), which builds the
// archive in its own memory, so none of it counts for the panel.
// Usage: hostdeck-bench-catalogue [files] [bytes per file] [random|text]   (database from DB_*)
// "random" content does not compress (the decompressor's slowest case, archive as large as
// its content); "text" is source-like lines that compress about fivefold.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "bench_util.hpp"
#include "extensions/registry.hpp"
#include "fake-agent/fake_agent.hpp"
#include "handlers/extension/extension.hpp"
#include "http/context.hpp"

using namespace hd;
using hd::bench::appendArchive;
using hd::bench::statusKiB;

namespace {

// The archive: ext-bench/manifest.json and `files` files of `size` bytes, 500 to a directory.
std::string buildArchive(long files, long size, bool text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(files * (size + 1024)));
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_open(a, &out, nullptr, appendArchive, nullptr);
  auto add = [&](const std::string& name, const std::string& data) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("ext-bench/manifest.json",
      R"({"id":"ext-bench","name":{"en":"Bench"},"version":"1","type":"http","backend":{"entrypoint":"./run","health_check":"/health"}})");
  std::string data(static_cast<std::size_t>(size), '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (long i = 0; i < files; ++i) {
    if (text) {
      std::string t;
      while (t.size() < data.size()) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        t += fmt::format("  const value{} = compute(input[{}], {{ limit: {}, name: \"item-{:x}\" }});\n", x % 1000, x % 97,
                         x % 4096, x >> 40);
      }
      std::memcpy(data.data(), t.data(), data.size());
    } else {
      for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(data.data() + j, &x, 8);
      }
    }
    add(fmt::format("ext-bench/data/d{:03}/f{:05}", i / 500, i), data);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

int die(const std::string& what, const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long files = argc > 1 ? std::atol(argv[1]) : 50'000;
  long size = argc > 2 ? std::atol(argv[2]) : (500l << 20) / 50'000;
  bool text = argc > 3 && std::string_view(argv[3]) == "text";
  auto cert = fake::generateCertificate("catalogue");
  if (!cert) return die("certificate", cert.error().msg);

  // The catalogue, in a child of its own.
  int ports[2];
  if (::pipe(ports) != 0) return die("pipe", std::strerror(errno));
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    auto body = std::make_shared<std::string>(buildArchive(files, size, text));
    std::fprintf(stderr, "archive: %.1f MiB compressed\n", static_cast<double>(body->size()) / (1 << 20));
    auto agent = fake::FakeAgent::start({.host = "127.0.0.1", .port = 0, .tls = true, .token = {}, .certPEM = cert->certPEM,
                                         .keyPEM = cert->keyPEM, .version = "catalogue", .threads = 1});
    if (!agent) _exit(1);
    (*agent)->addRoute("GET", "/ext-bench.tar.gz", [body](fake::Call&) {
      return fake::Reply::throttled(std::move(*body), 256 * 1024, std::chrono::milliseconds(0));  // served once
    }, true);
    unsigned short port = (*agent)->port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    ::pause();
    _exit(0);
  }
  ::close(ports[1]);
  unsigned short port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) return die("catalogue", "did not start");

  std::atomic<int> statements{0};
  db::DB database = bench::openCountingDB(statements, "TRUNCATE extensions, extension_settings");
  char tmpl[] = "/tmp/hostdeck-bench-catalogue.XXXXXX";
  if (!::mkdtemp(tmpl)) return die("mkdtemp", std::strerror(errno));
  extensions::RegistryOptions ro;
  ro.extensionRoot = std::string(tmpl) + "/ext";
  ro.runtimeRoot = std::string(tmpl) + "/run";
  auto key = crypto::DeriveKey("bench");
  auto registry = extensions::NewRegistry(database, key, ro);
  handlers::CatalogueOptions co;
  co.base = fmt::format("https://127.0.0.1:{}/", port);
  co.caBundlePEM = cert->certPEM;
  handlers::ExtensionHandler h(database, registry, key, co);

  http::Request req;
  req.method = "POST";
  req.target = req.path = "/api/v1/admin/extensions/install-from-url";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = boost::json::serialize(boost::json::object{{"url", co.base + "ext-bench.tar.gz"}});
  bench::AnswerSink sink;
  http::Context c(req, sink);

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  long rssBefore = statusKiB("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  h.AdminInstallFromURL(c);
  double secs = bench::ms(std::chrono::steady_clock::now() - t0) / 1000;
  long peak = statusKiB("VmHWM:");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::uintmax_t unpacked = 0;
  long count = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ro.extensionRoot))
    if (e.is_regular_file()) {
      unpacked += e.file_size();
      ++count;
    }
  std::filesystem::remove_all(tmpl);
  if (sink.status != 200) return die("install", fmt::format("answered {}: {}", sink.status, sink.body));

  double mibs = static_cast<double>(unpacked) / (1 << 20) / secs;
  double growth = static_cast<double>(peak - rssBefore) / 1024;
  std::printf("content: %s\n", text ? "text (compresses about fivefold)" : "random (does not compress)");
  std::printf("%-26s %10.0f MiB/s  (%ld files, %.0f MiB in %.2f s)   goal >= 150 MiB/s: %s\n", "unpacked", mibs, count,
              static_cast<double>(unpacked) / (1 << 20), secs, mibs >= 150 ? "met" : "MISSED");
  std::printf("%-26s %10.1f MiB   (peak %ld KiB, before %ld KiB)   goal < 32 MiB: %s\n", "memory growth", growth, peak,
              rssBefore, growth < 32 ? "met" : "MISSED");
  return 0;
}
