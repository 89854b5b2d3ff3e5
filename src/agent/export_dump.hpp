// A database dump from an agent's export-db endpoint, passed on chunk by chunk as it
// arrives instead of held whole (the installers spool it to a temporary file): the
// installations' `WPExportDBTo` and `JoomlaExportDBTo` hand each piece to a sink.
#pragma once
#include <functional>
#include <string_view>

#include "core/error.hpp"

namespace hd::agent {

// Takes the next piece of the dump; an error ends the download with it.
using DumpSink = std::function<Status(std::string_view chunk)>;

}  // namespace hd::agent
