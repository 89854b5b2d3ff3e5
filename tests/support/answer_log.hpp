// The answers tests receive from the router, kept for the conformance check against the API
// description (the ctest entry APIConformance): when HOSTDECK_API_ANSWERS names a directory,
// each answer of a described route (below "/api/v1", and "/health") is appended to a file of
// the process there as one JSON line of method, route pattern, status, Content-Type and, for
// JSON, the body. Without the variable nothing is written.
#pragma once
#include <string_view>

#include "http/exchange.hpp"
#include "http/router.hpp"

namespace hd::test {

void recordAnswer(const http::Engine& engine, const http::Request& request, int status, const http::Headers& headers,
                  std::string_view body, bool cut = false);

// While one lives, nothing is recorded: for tests that put stand-in handlers on real routes,
// whose answers say nothing about the description.
class UnrecordedAnswers {
 public:
  UnrecordedAnswers();
  ~UnrecordedAnswers();
  UnrecordedAnswers(const UnrecordedAnswers&) = delete;
  UnrecordedAnswers& operator=(const UnrecordedAnswers&) = delete;
};

// `engine` serves `request` through `w`, the answer recorded as above: the handler of a
// test's loopback server.
void serveRecorded(const http::Engine& engine, http::Request& request, http::ResponseWriter& w);

}  // namespace hd::test
