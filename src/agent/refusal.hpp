// An agent's refusal read back from the client's error: the status of its answer and its
// own text. Every call that got an answer outside 2xx fails with "... returned HTTP
// <status>: <body>" (Client::jsonCall, doRaw, the streamed operations), so handlers can
// tell the caller's own mistakes (a path that does not exist, a record the DNS server
// refuses) from failures of the agent. Transport failures, time-outs and undecodable
// answers carry no refusal.
#pragma once
#include <optional>
#include <string>

#include "core/error.hpp"

namespace hd::agent {

struct Refusal {
  int status = 0;
  std::string body;  // the answer's body as received
  std::string text;  // its "error" (else "message") text when the body is a JSON object
                     // holding one, else the body trimmed; the whole error text when empty
};

std::optional<Refusal> refusalOf(const Error& err);

}  // namespace hd::agent
