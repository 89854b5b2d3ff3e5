// Small pieces the benchmark programs share: a migrated, statement-counting database, an
// answer sink for requests served in-process, latency arithmetic and chunked seeding.
#pragma once
#include <archive.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/allocator.hpp"
#include "core/config.hpp"
#include "db/connect.hpp"
#include "db/db.hpp"
#include "http/exchange.hpp"
#include "models/migrate.hpp"

namespace hd::bench {

// The configured database, migrated and emptied by `truncate`; every statement it sends adds
// one to `statements`. A failure ends the program. Handlers measured in-process then run
// under the server's allocator settings.
inline db::DB openCountingDB(std::atomic<int>& statements, const std::string& truncate) {
  keepFreedMemoryForReuse();
  auto die = [](const char* what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.msg.c_str());
    std::exit(1);
  };
  auto cfg = Load();
  if (!cfg) die("config", cfg.error());
  db::Options opts;
  opts.quiet = true;
  opts.onStatement = [&statements](std::string_view) { statements.fetch_add(1); };
  auto pool = db::connectDB(*cfg);
  if (!pool) die("connect", pool.error());
  db::DB database(*pool, opts);
  if (auto s = models::Migrate(database); !s) die("migrate", s.error());
  if (auto r = database.exec(truncate); !r) die("truncate", r.error());
  return database;
}

// Keeps the status and body of an answer served in-process.
struct AnswerSink : http::ResponseWriter {
  int status = 0;
  std::string body;
  void send(int s, http::Headers, std::string b) override {
    status = s;
    body = std::move(b);
  }
  bool begin(int s, http::Headers) override {
    status = s;
    return true;
  }
  bool write(std::string_view c) override {
    body.append(c);
    return true;
  }
  bool end() override { return true; }
  bool answered() const override { return status != 0; }
};

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The p-quantile (0..1) of `v` by nearest rank.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Inserts in chunks (a statement takes at most 65,535 values) and writes the ids back;
// a failed insert ends the program.
template <class R>
void insertChunked(db::DB& d, std::vector<R>& rows) {
  for (std::size_t i = 0; i < rows.size(); i += 500) {
    std::size_t end = std::min(rows.size(), i + 500);
    std::vector<R> chunk(rows.begin() + static_cast<long>(i), rows.begin() + static_cast<long>(end));
    if (auto s = d.insertAll(chunk); !s) {
      std::fprintf(stderr, "seed: %s\n", s.error().msg.c_str());
      std::exit(1);
    }
    std::copy(chunk.begin(), chunk.end(), rows.begin() + static_cast<long>(i));
  }
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
inline long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// libarchive's write callback that appends to the std::string given as its user data.
inline la_ssize_t appendArchive(struct archive*, void* ud, const void* buf, std::size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace hd::bench
