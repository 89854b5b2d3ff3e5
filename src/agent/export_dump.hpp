// A database dump from an agent's export-db endpoint, passed on chunk by chunk as it
// arrives instead of held whole (the installers spool it to a temporary file).
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {

class Client;

// Takes the next piece of the dump; an error ends the download with it.
using DumpSink = std::function<Status(std::string_view chunk)>;

// POSTs the JSON `body` to `path` on the 4-hour class. An answer below 400 streams its body
// into `sink` and yields its "Content-Disposition" ("" when none). Errors: "create
// request: ...", "agent export-db: ..." (not sent), "read export-db response: ...", and
// "agent export-db HTTP <status>: <body>" for an answer of 400 or above.
Result<std::string> exportDumpTo(const Client& cl, const CancelToken& c, std::string_view path,
                                 const boost::json::value& body, const DumpSink& sink);

}  // namespace hd::agent
