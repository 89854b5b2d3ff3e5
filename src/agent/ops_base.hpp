// What every area of agent operations (agent/ops_<area>.hpp) shares: the types its
// declarations name before `Client` is complete.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "agent/wire.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {

// The time-out class of a call (see agent/client.hpp).
enum class TimeoutClass { Short, Long, Idle };

class Client;
class Response;

// Pulls the bytes of an upload: fills `buf`, returns the bytes written, 0 at the end, or
// an error that ends the request. Called on the calling thread while the request is sent.
using DataSource = std::function<Result<std::size_t>(char* buf, std::size_t cap)>;

// A database dump as an export-db endpoint answers it, with the answer's
// "Content-Disposition" header ("" when it sent none).
struct ExportedDump {
  std::string Dump{};
  std::string ContentDisposition{};
};

}  // namespace hd::agent
