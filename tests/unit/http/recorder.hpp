// In-process exchange for driving the router without sockets.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "http/router.hpp"
#include "support/answer_log.hpp"

namespace hd::http::testing {

// A status of 0 marks an exchange that nothing has answered yet, which is what answered() tests. A
// handler that never answers therefore leaves status 0 and an empty body for the test to see.
struct Recorder : ResponseWriter {
  int status = 0;
  Headers headers;
  std::string body;
  int answers = 0;
  bool began = false, ended = false;

  void send(int s, Headers h, std::string b) override {
    // Counted before the guard, so a second send still shows in answers while the first status,
    // headers and body stay as they were.
    ++answers;
    if (answered()) return;
    status = s;
    headers = std::move(h);
    body = std::move(b);
  }
  bool begin(int s, Headers h) override {
    ++answers;
    began = true;
    status = s;
    headers = std::move(h);
    return true;
  }
  bool write(std::string_view chunk) override {
    // Streamed chunks collect in the same field that send fills, so a test reads both kinds of
    // answer alike.
    body.append(chunk);
    return true;
  }
  bool end() override {
    ended = true;
    return true;
  }
  bool answered() const override { return status != 0; }

  std::optional<std::string> header(std::string_view name) const {
    auto v = findHeader(headers, name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
};

inline Request makeRequest(std::string method, std::string target, Headers headers = {}, std::string body = {},
                           std::string peer = "192.0.2.10") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target. "/a?x=1" splits into path "/a" and
  // query "x=1".
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remoteAddr = std::move(peer);
  return r;
}

inline Recorder serve(const Engine& e, Request r) {
  Recorder rec;
  e.Serve(r, rec);
  test::recordAnswer(e, r, rec.status, rec.headers, rec.body);
  return rec;
}

}  // namespace hd::http::testing
