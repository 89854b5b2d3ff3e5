// Small pieces the benchmark programs share: an answer sink for requests served in-process,
// latency arithmetic and chunked seeding.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "http/exchange.hpp"

namespace hd::bench {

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

}  // namespace hd::bench
