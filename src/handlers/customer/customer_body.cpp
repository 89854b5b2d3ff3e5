/*
 * Parses a body into a JSON object, then tests it for keys without looking at their values.
 */
#include "handlers/customer/customer_body.hpp"

#include <boost/json/parse.hpp>

#include "http/binding.hpp"

namespace hd::handlers {

boost::json::object customerBodyObject(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // Malformed text sets ec instead of throwing; like a non-object such as [1], it makes every key
  // count as absent.
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

bool customerBodyHas(const boost::json::object& body, std::string_view key) {
  if (body.contains(key)) return true;
  for (const auto& kv : body)
    if (http::binding::keyMatches(key, std::string_view(kv.key().data(), kv.key().size()))) return true;
  return false;
}

}  // namespace hd::handlers
