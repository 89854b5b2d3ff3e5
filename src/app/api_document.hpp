// The API description as it is served: the document the program carries, with the answers
// the frame gives on a route added to the route's operation from the route table, so a new
// route lists them without anyone writing them: its guard chain (401, 403, 429, 503), its
// path parameters (400 for an id, 404) and its body binding (400); and the credentials its
// chain takes ("security"); and the body of each error answer the file lists without one.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/route_table.hpp"

namespace hd::app {

// A status the frame can answer on a route, and the shared response (components/responses)
// that describes it.
struct FrameAnswer {
  int status;
  std::string_view response;
};

// What the frame can answer on `row`; `takesBody` when its operation has a request body.
std::vector<FrameAnswer> frameAnswers(const TableRow& row, bool takesBody);

// The "security" of an operation behind `chain`, as a YAML flow sequence: none for the
// public and set-up chains, else a session token or an API key.
std::string_view securityOf(Chain chain);

// `carried` with each frame answer that an operation of a route in `rows` does not list
// added at the end of its "responses", the route's `securityOf` its chain as the
// operation's first key where it names none, and each of its answers of 400 or more that
// names no content (nor says it has none, "content: {}") given the frame's envelope
// (ApiResponse); every other byte stays as written. Path parameters match whatever their
// names.
std::string servedDocument(std::string_view carried, const std::vector<TableRow>& rows);

}  // namespace hd::app
