// The common road of a Joomla operation (private to src/handlers/joomla): the path's id,
// the installation under the customer filter, its site, the body where the operation reads
// it (before or after the agent lookup), the agent, the installation's address, then one
// agent call after RequestScope::release() under the request's token; a failed call is
// 502 with the call's text and the operation's failure message.
//
//   runJoomlaOp<toggleBody>(*this, c, customerID, kToggleOp, [](const JoomlaCall& j, const toggleBody& b)
//       -> Result<JoomlaAnswer> { ...; return JoomlaAnswer{.message = "OK"}; });
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/value.hpp>

#include "agent/client.hpp"
#include "core/request_scope.hpp"
#include "handlers/joomla/joomla.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

inline constexpr std::string_view kJoomlaBadRequest = "Ungültige Anfrage";

enum class BodyAt {
  None,
  BeforeAgent,          // a bad body is answered even when the server is unreachable
  AfterAgent,           // an unreachable server is answered before a bad body
  BeforeAgentLenient,   // read as far as it goes; errors ignored
};

// One operation's texts and where it reads its body.
struct JoomlaOpShape {
  std::string_view failure;  // message of a failed agent call
  BodyAt body = BodyAt::None;
  std::string_view badBody = kJoomlaBadRequest;
};

struct NoBody {};

// An installation reached through its site's agent.
struct JoomlaTarget {
  LoadedJoomla l;
  InstallSite site;
  agent::ClientPtr agent;
  agent::JoomlaDetailsRequest at() const {
    return {site.LinuxUsername, installDocumentRoot(l.rec, site), l.rec.JoomlaPath};
  }
};

// Steps up to the agent: nullopt once answered. `beforeAgent` runs after the site check and
// before the lookup (it answers itself and returns false to stop).
std::optional<JoomlaTarget> openJoomlaTarget(JoomlaHandler& h, http::Context& c, std::uint64_t customerID,
                                             const std::function<bool()>& beforeAgent = {});

// What one call gets.
struct JoomlaCall {
  const agent::Client& agent;
  agent::JoomlaDetailsRequest at;
  const CancelToken& cancel;
  JoomlaTarget& target;
};
struct JoomlaAnswer {
  int status = 200;
  boost::json::value data = nullptr;
  std::string message;
  std::string error;  // set: a refusal before the call ({data null, error, message} with `status`)
};
inline JoomlaAnswer joomlaAnswer(std::string message, boost::json::value data = nullptr, int status = 200) {
  return JoomlaAnswer{status, std::move(data), std::move(message), {}};
}
inline JoomlaAnswer joomlaRefusal(int status, std::string error, std::string message) {
  return JoomlaAnswer{status, nullptr, std::move(message), std::move(error)};
}

template <class Body>
bool bindJoomlaBody(http::Context& c, Body& body, const JoomlaOpShape& shape) {
  if constexpr (!std::is_same_v<Body, NoBody>) {
    auto st = http::bindJSON(c, body);
    if (!st && shape.body != BodyAt::BeforeAgentLenient) {
      http::Failure(c, 400, st.error().msg, shape.badBody);
      return false;
    }
  }
  return true;
}

template <class Body = NoBody, class Fn>
void runJoomlaOp(JoomlaHandler& h, http::Context& c, std::uint64_t customerID, const JoomlaOpShape& shape, Fn fn) {
  Body body{};
  const bool before = shape.body == BodyAt::BeforeAgent || shape.body == BodyAt::BeforeAgentLenient;
  auto t = openJoomlaTarget(h, c, customerID, [&] { return !before || bindJoomlaBody(c, body, shape); });
  if (!t) return;
  if (shape.body == BodyAt::AfterAgent && !bindJoomlaBody(c, body, shape)) return;
  RequestScope::release();
  Result<JoomlaAnswer> out = fn(JoomlaCall{*t->agent, t->at(), c.Request().cancel, *t}, std::as_const(body));
  if (!out) return http::Failure(c, 502, out.error().msg, shape.failure);
  if (!out->error.empty()) return http::Failure(c, out->status, out->error, out->message);
  http::Success(c, out->status, std::move(out->data), out->message);
}

}  // namespace hd::handlers
